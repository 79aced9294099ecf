#pragma once
// Running code in the application's main (GUI) thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace rd {

// True in the thread that owns the QCoreApplication instance, or always when
// there is no application object (tools and tests without an event loop).
bool inMainThread();

// Runs fn in the main thread and returns when it has finished. Called from
// the main thread itself (or without an application) it runs fn directly.
// An exception thrown by fn is re-thrown in the caller.
void runOnMainThread(const std::function<void()> &fn);

// Queues fn to run in the main thread's event loop and returns at once.
// Needs an application object.
void postToMainThread(std::function<void()> fn);

// Processes the main thread's pending events (nothing elsewhere); used by
// waits on the main thread so work synchronised into it still runs.
void processMainThreadEvents();

// True once the application has been asked to quit.
bool mainThreadQuitting();

}

namespace rd {

// Calls into the main thread that their owner can shut off when it goes
// away: a thread waiting in run() then returns without fn having run, so
// the owner never waits for a main thread that is waiting for it.
class MainThreadGate
{
public:
    MainThreadGate() = default;
    MainThreadGate(const MainThreadGate &) = delete;
    MainThreadGate &operator=(const MainThreadGate &) = delete;
    ~MainThreadGate() { close(); }

    // Runs fn in the main thread and waits for it, like runOnMainThread.
    // False when the gate was closed before fn started: fn did not run.
    bool run(const std::function<void()> &fn);
    // Like run, but also gives up when the main thread has not started fn
    // within limit (it is busy or waiting itself): fn then never runs and
    // the call returns false. Once fn has started it is waited for.
    bool runWithin(const std::function<void()> &fn, std::chrono::milliseconds limit);
    // Refuses new calls and releases the waiting ones; a call whose fn is
    // already running is waited for (unless close runs inside it).
    void close();

private:
    struct Call;
    bool runUntil(const std::function<void()> &fn, const std::chrono::steady_clock::time_point *deadline);
    std::mutex FLock;
    bool FClosed = false;
    std::set<std::shared_ptr<Call>> FCalls;
};

// runOnMainThread with MainThreadGate::runWithin's time limit: false when
// fn did not run because the main thread did not take it in time.
bool runOnMainThreadWithin(const std::function<void()> &fn, std::chrono::milliseconds limit);

// Waits on cond until pred holds; on the main thread it keeps processing
// events meanwhile, so work synchronised into it still runs.
void waitProcessingEvents(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                          const std::function<bool()> &pred);

}
