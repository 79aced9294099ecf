#pragma once
// Slows down guessing of passwords: failed logins are counted per account
// name and per client address; past a few failures each further one makes
// that name or address wait, twice as long each time up to a limit, and a
// login during the wait is refused without looking at the password. A
// successful login clears its name and address. The table of both is bounded:
// the least recently seen entries give way.

#include <QHashFunctions>
#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace gateway::portal {

struct LoginThrottleLimits
{
    int freeFailuresPerName = 5;
    int freeFailuresPerAddress = 20;  // many customers may share an address
    int firstDelaySec = 1;
    int maxDelaySec = 300;
    size_t maxEntries = 10000;
    int forgetAfterSec = 3600;  // a quiet entry is dropped after this
};

class LoginThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(LoginThrottleLimits limits = {}, std::function<Clock::time_point()> now = Clock::now);

    // Seconds until name and address may try again (the longer wait of the
    // two); 0 when they may try now.
    int waitSec(const QString &name, const QString &address);
    // Counts a failure; returns the wait it imposes in seconds, 0 while
    // under the free counts.
    int failed(const QString &name, const QString &address);
    void succeeded(const QString &name, const QString &address);

    size_t entries() const;

private:
    struct Entry
    {
        int failures = 0;
        Clock::time_point until{};
        Clock::time_point seen{};
        std::list<QString>::iterator order;
    };
    int waitOf(const QString &key, Clock::time_point now);
    int fail(const QString &key, int free, Clock::time_point now);
    void drop(const QString &key);

    LoginThrottleLimits FLimits;
    std::function<Clock::time_point()> FNow;
    mutable std::mutex FLock;
    struct Hash
    {
        size_t operator()(const QString &s) const { return qHash(s); }
    };
    std::unordered_map<QString, Entry, Hash> FEntries;
    std::list<QString> FOrder;  // least recently seen first
};

}  // namespace gateway::portal
