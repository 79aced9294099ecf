#include "rd/rdScheduler.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

}

std::deque<TRdScheduler::Job>::iterator TRdScheduler::State::earliest()
{
    auto it = jobs.begin();
    for (auto j = jobs.begin(); j != jobs.end(); ++j)
        if (j->due < it->due)
            it = j;
    return it;
}

TRdScheduler::TRdScheduler() : FState(std::make_shared<State>())
{
    FState->owner = this;
}

TRdScheduler::~TRdScheduler()
{
    stop();
}

void TRdScheduler::setClock(Clock c)
{
    std::lock_guard<std::mutex> l(FState->lock);
    FState->clock = std::move(c);
}

bool TRdScheduler::stopped() const
{
    std::lock_guard<std::mutex> l(FState->lock);
    return FState->stopping;
}

void TRdScheduler::post(std::function<void()> fn, Kind kind, int delayMs, const void *owner)
{
    {
        std::lock_guard<std::mutex> l(FState->lock);
        if (FState->stopping)
            return;
        if (kind == Start && delayMs == 0) {
            for (const Job &j : FState->jobs)
                if (j.kind == Start)
                    return;
        }
        FState->jobs.push_back({FState->now() + std::chrono::milliseconds(delayMs), std::move(fn), kind, owner});
        if (FMultiThreaded && !FWorker.joinable()) {
            FWorker = std::thread(&TRdScheduler::workerLoop, FState);
            FRunThread = FWorker.get_id();
        }
    }
    if (FMultiThreaded)
        FState->cond.notify_all();
    else
        runDue();
}

bool TRdScheduler::hasPending(Kind kind) const
{
    std::lock_guard<std::mutex> l(FState->lock);
    for (const Job &j : FState->jobs)
        if (j.kind == kind)
            return true;
    return false;
}

void TRdScheduler::cancel(Kind kind, const void *owner)
{
    std::deque<Job> gone;
    {
        std::lock_guard<std::mutex> l(FState->lock);
        for (auto it = FState->jobs.begin(); it != FState->jobs.end();) {
            if (it->kind == kind && it->owner == owner) {
                gone.push_back(std::move(*it));
                it = FState->jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock: a job's captures may post again.
}

void TRdScheduler::workerLoop(std::shared_ptr<State> s)
{
    std::unique_lock<std::mutex> l(s->lock);
    while (!s->stopping) {
        if (s->jobs.empty()) {
            s->cond.wait(l);
            continue;
        }
        auto it = s->earliest();
        const TimePoint now = s->now();
        if (it->due > now) {
            if (s->clock)
                s->cond.wait_for(l, kPollStep);
            else
                s->cond.wait_until(l, it->due);
            continue;
        }
        auto fn = std::move(it->fn);
        s->jobs.erase(it);
        l.unlock();
        try {
            fn();
        } catch (...) {
            // A failing job must not take the connection's thread down.
        }
        // The job's captures go before the lock is taken again: they may be
        // the last references to objects that post jobs when destroyed.
        fn = nullptr;
        l.lock();
    }
}

void TRdScheduler::runDue()
{
    std::shared_ptr<State> s = FState;
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (s->draining || s->stopping)
            return;  // the running drain picks new jobs up
        s->draining = true;
    }
    const auto prev = FRunThread.exchange(std::this_thread::get_id());
    std::unique_lock<std::mutex> l(s->lock);
    for (;;) {
        if (s->jobs.empty() || s->stopping)
            break;
        auto it = s->earliest();
        if (it->due > s->now()) {
            armTimer(l);
            break;
        }
        auto fn = std::move(it->fn);
        s->jobs.erase(it);
        l.unlock();
        try {
            fn();
        } catch (...) {
            // A failing job must not stop the ones after it.
        }
        fn = nullptr;
        l.lock();
    }
    s->draining = false;
    l.unlock();
    FRunThread = prev;
}

// An inline job that is not due yet runs from the calling thread's event
// loop when it has one; otherwise the next post or wait runs it.
void TRdScheduler::armTimer(std::unique_lock<std::mutex> &l)
{
    if (!QCoreApplication::instance() || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return;
    const TimePoint now = FState->now();
    const TimePoint due = FState->earliest()->due;
    if (FState->timerDue <= due && FState->timerDue > now)
        return;  // an earlier timer is armed already
    FState->timerDue = due;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
    if (FState->clock)
        wait = std::min<std::chrono::milliseconds>(wait, kPollStep);
    std::weak_ptr<State> weak = FState;
    l.unlock();
    QTimer::singleShot(wait, [weak] {
        TRdScheduler *owner = nullptr;
        if (std::shared_ptr<State> s = weak.lock()) {
            std::lock_guard<std::mutex> g(s->lock);
            s->timerDue = TimePoint::max();
            if (!s->stopping)
                owner = s->owner;
        }
        if (owner)
            owner->runDue();
    });
    l.lock();
}

void TRdScheduler::stop()
{
    std::deque<Job> gone;
    {
        std::lock_guard<std::mutex> l(FState->lock);
        FState->stopping = true;
        FState->owner = nullptr;
        gone.swap(FState->jobs);
    }
    FState->cond.notify_all();
    gone.clear();
    if (!FWorker.joinable())
        return;
    if (FWorker.get_id() == std::this_thread::get_id())
        FWorker.detach();  // the loop holds its own state and ends after this job
    else
        FWorker.join();
}
