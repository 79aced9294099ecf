#pragma once
// A loopback HTTP server for the request-queue tests: answers "echo:" + body,
// holds requests whose body starts with "HOLD" until released, and logs what
// it saw in order. The relay underneath injects faults and counts
// connections.

#include "support/HttpRelay.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class EchoServer
{
public:
    explicit EchoServer(const std::string &address = "127.0.0.1")
        : server([this](const testsupport::HttpRequestInfo &req,
                        testsupport::HttpRelay::Responder respond) { handle(req, std::move(respond)); },
                 address)
    {
    }

    uint16_t port() const { return server.port(); }

    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    // Waits until a held request is there (at most 10 s).
    bool waitHeld(size_t n = 1)
    {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, std::chrono::seconds(10), [&] { return held.size() >= n; });
    }
    void releaseAll()
    {
        std::vector<std::pair<QByteArray, testsupport::HttpRelay::Responder>> h;
        {
            std::lock_guard<std::mutex> l(lock);
            h.swap(held);
            for (auto &x : h)
                events.push_back("answer " + x.first.toStdString());
        }
        for (auto &x : h) {
            testsupport::HttpAnswer a;
            a.body = "echo:" + x.first;
            x.second(std::move(a));
        }
    }

private:
    void handle(const testsupport::HttpRequestInfo &req, testsupport::HttpRelay::Responder respond)
    {
        std::unique_lock<std::mutex> l(lock);
        events.push_back("recv " + req.body.toStdString());
        targets.push_back(req.target);
        if (req.body.startsWith("HOLD")) {
            held.emplace_back(req.body, std::move(respond));
            cond.notify_all();
            return;
        }
        events.push_back("answer " + req.body.toStdString());
        l.unlock();
        testsupport::HttpAnswer a;
        a.body = "echo:" + req.body;
        a.headers.emplace_back("Set-Cookie", "ID=S" + std::to_string(port()) + "; path=/");
        respond(std::move(a));
    }

public:
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::string> events;
    std::vector<std::string> targets;
    std::vector<std::pair<QByteArray, testsupport::HttpRelay::Responder>> held;
    // Declared last: its handler uses the members above.
    testsupport::HttpRelay server;
};
