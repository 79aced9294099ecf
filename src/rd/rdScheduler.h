#pragma once
// Runs the jobs of one connection one at a time, earliest due first: on a
// worker thread of its own (multi-threaded), or inline on the thread that
// posts a job or waits for the connection. Inline, a job that is not due yet
// never holds the caller up: it runs from the caller's event loop when it has
// one, and from the next post or wait otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TRdScheduler
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    enum Kind { Start = 1, Connect, Reconnect, Other, Timer };

    TRdScheduler();
    ~TRdScheduler();
    TRdScheduler(const TRdScheduler &) = delete;
    TRdScheduler &operator=(const TRdScheduler &) = delete;

    bool MultiThreaded() const { return FMultiThreaded; }
    // Change only while no job is queued.
    void setMultiThreaded(bool v) { FMultiThreaded = v; }
    // The time that delays are measured in (the steady clock by default); with
    // another clock the waits poll it in steps of 10 ms.
    void setClock(Clock c);

    // Queues fn to run after delayMs. A start job without delay is not queued
    // while another one waits. owner tags the job for cancel(). Ignored once
    // stopped.
    void post(std::function<void()> fn, Kind kind, int delayMs = 0, const void *owner = nullptr);
    bool hasPending(Kind kind) const;
    // Drops the waiting jobs of this kind and owner.
    void cancel(Kind kind, const void *owner);
    // Inline: runs the jobs that are due, in the calling thread.
    void runDue();
    // True in the thread that runs the jobs now.
    bool inThread() const { return FRunThread.load() == std::this_thread::get_id(); }
    bool stopped() const;
    // Drops every waiting job and ends the worker; no job starts afterwards.
    // Called from a job on the worker itself, it returns at once and the
    // worker ends when that job returns.
    void stop();

private:
    struct Job
    {
        TimePoint due;
        std::function<void()> fn;
        Kind kind;
        const void *owner;
    };
    // What the worker thread uses; it outlives the scheduler when the
    // scheduler is destroyed from one of its own jobs.
    struct State
    {
        std::mutex lock;
        std::condition_variable cond;
        std::deque<Job> jobs;
        bool stopping = false;
        bool draining = false;
        Clock clock;
        TRdScheduler *owner = nullptr;
        TimePoint timerDue = TimePoint::max();  // of the armed inline timer
        TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
        // The earliest job, or end().
        std::deque<Job>::iterator earliest();
    };

    static void workerLoop(std::shared_ptr<State> s);
    void armTimer(std::unique_lock<std::mutex> &l);

    std::shared_ptr<State> FState;
    std::atomic<bool> FMultiThreaded{false};
    std::thread FWorker;
    std::atomic<std::thread::id> FRunThread{};
};
