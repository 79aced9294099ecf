#pragma once
// A thread-safe list of what happened, filled from connection threads and
// read by the test.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

struct EventLog
{
    std::mutex lock;
    std::vector<std::string> items;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> l(lock);
        items.push_back(s);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> l(lock);
        return items;
    }
    int count(const std::string &s)
    {
        std::lock_guard<std::mutex> l(lock);
        return int(std::count(items.begin(), items.end(), s));
    }
};
