/*
 * Implements the throttle declared in its header. One hash map holds names and addresses under
 * prefixed keys, and a list keeps those keys in least-recently-seen order. Each entry stores an
 * iterator to its own list node, so moving or removing it costs constant time. Every public method
 * takes the mutex, reads the injected clock once and then works on both keys. Quiet entries are
 * dropped lazily when they are looked up. When a new entry would pass maxEntries, the front of the
 * list is evicted first.
 */
#include "LoginThrottle.h"

#include <algorithm>

namespace gateway::portal {

namespace {

// Names and addresses share one table; the prefixes keep them apart.
QString nameKey(const QString &name)
{
    // Upper-casing makes "bob" and "BOB" share one count. Addresses are used exactly as given.
    return QStringLiteral("n:") + name.toUpper();
}

QString addressKey(const QString &address)
{
    return QStringLiteral("a:") + address;
}

// Rounds up to whole seconds: 1500 ms left gives 2, so a client that waits the reported time is
// not refused again for the fraction left over.
int secondsUntil(LoginThrottle::Clock::time_point until, LoginThrottle::Clock::time_point now)
{
    if (until <= now)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return int((ms + 999) / 1000);
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleLimits limits, std::function<Clock::time_point()> now)
    : FLimits(limits), FNow(std::move(now))
{
}

int LoginThrottle::waitSec(const QString &name, const QString &address)
{
    std::lock_guard<std::mutex> l(FLock);
    const Clock::time_point now = FNow();
    // Both keys are checked, and the longer wait wins. A name with no entry and a busy address
    // still waits for the address.
    return std::max(waitOf(nameKey(name), now), waitOf(addressKey(address), now));
}

int LoginThrottle::failed(const QString &name, const QString &address)
{
    std::lock_guard<std::mutex> l(FLock);
    const Clock::time_point now = FNow();
    return std::max(fail(nameKey(name), FLimits.freeFailuresPerName, now),
                    fail(addressKey(address), FLimits.freeFailuresPerAddress, now));
}

void LoginThrottle::succeeded(const QString &name, const QString &address)
{
    std::lock_guard<std::mutex> l(FLock);
    drop(nameKey(name));
    drop(addressKey(address));
}

size_t LoginThrottle::entries() const
{
    std::lock_guard<std::mutex> l(FLock);
    return FEntries.size();
}

int LoginThrottle::waitOf(const QString &key, Clock::time_point now)
{
    auto it = FEntries.find(key);
    if (it == FEntries.end())
        return 0;
    // An entry quiet for longer than forgetAfterSec is removed here and imposes no wait, even if
    // its until lies ahead.
    if (now - it->second.seen > std::chrono::seconds(FLimits.forgetAfterSec)) {
        drop(key);
        return 0;
    }
    return secondsUntil(it->second.until, now);
}

int LoginThrottle::fail(const QString &key, int free, Clock::time_point now)
{
    auto it = FEntries.find(key);
    if (it != FEntries.end() && now - it->second.seen > std::chrono::seconds(FLimits.forgetAfterSec)) {
        drop(key);
        it = FEntries.end();
    }
    if (it == FEntries.end()) {
        // The limit is at least 1, so a maxEntries of 0 still leaves room for the entry being
        // added.
        while (!FOrder.empty() && FEntries.size() >= std::max<size_t>(1, FLimits.maxEntries))
            drop(FOrder.front());
        FOrder.push_back(key);
        it = FEntries.emplace(key, Entry{}).first;
        it->second.order = std::prev(FOrder.end());
    } else {
        // splice moves the node to the back without invalidating the iterator stored in the entry.
        FOrder.splice(FOrder.end(), FOrder, it->second.order);
    }
    Entry &e = it->second;
    e.seen = now;
    ++e.failures;
    const int over = e.failures - free;
    if (over <= 0)
        return 0;
    // 1, 2, 4, ... times the first delay, up to the limit.
    qint64 delay = FLimits.firstDelaySec;
    for (int i = 1; i < over && delay < FLimits.maxDelaySec; ++i)
        delay *= 2;
    delay = std::min<qint64>(delay, FLimits.maxDelaySec);
    e.until = now + std::chrono::seconds(delay);
    return int(delay);
}

void LoginThrottle::drop(const QString &key)
{
    auto it = FEntries.find(key);
    if (it == FEntries.end())
        return;
    FOrder.erase(it->second.order);
    FEntries.erase(it);
}

}  // namespace gateway::portal
