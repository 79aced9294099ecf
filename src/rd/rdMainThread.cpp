/*
 * Runs work on the thread that owns the QCoreApplication. runOnMainThread blocks until fn finishes
 * and rethrows its exception in the caller, while postToMainThread only queues fn. MainThreadGate
 * tracks each blocked call in a shared Call record whose state moves from Waiting to Running to
 * Done, or from Waiting to Cancelled when a deadline passes or close() runs. The posted lambda and
 * the waiting caller read and change that state under the call's own lock. waitProcessingEvents
 * keeps the main thread's events flowing while it waits, so calls posted into it can still run.
 */
#include "rd/rdMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <exception>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#endif

namespace rd {

bool inMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application there is no event loop to hand work to, so every thread counts as the
    // main one.
    return !app || QThread::currentThread() == app->thread();
}

void runOnMainThread(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    std::exception_ptr error;
    // The lambda captures fn and error by reference, which stays valid because
    // BlockingQueuedConnection holds this thread until the main thread has run it. Calling this
    // from the main thread would deadlock, hence the direct call above.
    QMetaObject::invokeMethod(
        app,
        [&]() {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

void postToMainThread(std::function<void()> fn)
{
#if defined(__SANITIZE_THREAD__)
    // Qt's queue of posted events hands fn over under locks of its own,
    // which ThreadSanitizer does not see in a Qt built without it: what this
    // thread wrote before posting is published here and taken on where fn
    // starts, and the queue's copy of fn is Qt's own business.
    static char handover;
    // Pairs with the __tsan_acquire inside the lambda, giving ThreadSanitizer the ordering that
    // Qt's own locks provide.
    __tsan_release(&handover);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fn = std::move(fn)]() {
#if defined(__SANITIZE_THREAD__)
            __tsan_acquire(&handover);
#endif
            fn();
        },
        Qt::QueuedConnection);
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

void processMainThreadEvents()
{
    if (QCoreApplication::instance() && inMainThread())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool mainThreadQuitting()
{
    return QCoreApplication::instance() && QCoreApplication::closingDown();
}

}

namespace rd {

struct MainThreadGate::Call
{
    enum State { Waiting, Running, Done, Cancelled };
    std::mutex lock;
    std::condition_variable cond;
    State state = Waiting;
    std::function<void()> fn;
    std::exception_ptr error;
    std::thread::id runner;
};

bool MainThreadGate::run(const std::function<void()> &fn)
{
    return runUntil(fn, nullptr);
}

bool MainThreadGate::runWithin(const std::function<void()> &fn, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return runUntil(fn, &deadline);
}

bool MainThreadGate::runUntil(const std::function<void()> &fn, const std::chrono::steady_clock::time_point *deadline)
{
    QCoreApplication *app = QCoreApplication::instance();
    // The main thread cannot wait for its own queue, so fn runs at once. A closed gate still
    // refuses it.
    if (!app || QThread::currentThread() == app->thread()) {
        {
            std::lock_guard<std::mutex> l(FLock);
            if (FClosed)
                return false;
        }
        fn();
        return true;
    }
    // Shared with the posted lambda, which can run after this call has been cancelled and
    // returned, so the record must outlive both.
    auto call = std::make_shared<Call>();
    {
        // Handed over under the call's lock, which the main thread takes
        // before running it.
        std::lock_guard<std::mutex> l(call->lock);
        call->fn = fn;
    }
    {
        std::lock_guard<std::mutex> l(FLock);
        if (FClosed)
            return false;
        FCalls.insert(call);
    }
    postToMainThread([call]() {
        {
            std::lock_guard<std::mutex> l(call->lock);
            // A Cancelled call is dropped here, so a withdrawn or closed call never starts fn.
            if (call->state != Call::Waiting)
                return;
            call->state = Call::Running;
            call->runner = std::this_thread::get_id();
        }
        try {
            call->fn();
        } catch (...) {
            call->error = std::current_exception();
        }
        std::lock_guard<std::mutex> l(call->lock);
        call->state = Call::Done;
        call->cond.notify_all();
    });
    Call::State end;
    {
        std::unique_lock<std::mutex> l(call->lock);
        const auto over = [&] { return call->state == Call::Done || call->state == Call::Cancelled; };
        // Past the deadline a call not yet started is withdrawn; one that
        // runs is waited for, since fn may use the caller's data.
        if (deadline && !call->cond.wait_until(l, *deadline, over) && call->state == Call::Waiting)
            call->state = Call::Cancelled;
        call->cond.wait(l, over);
        end = call->state;
    }
    {
        std::lock_guard<std::mutex> l(FLock);
        FCalls.erase(call);
    }
    // error is set only when fn ran and threw, so a cancelled call simply returns false.
    if (call->error)
        std::rethrow_exception(call->error);
    return end == Call::Done;
}

void MainThreadGate::close()
{
    std::set<std::shared_ptr<Call>> calls;
    {
        std::lock_guard<std::mutex> l(FLock);
        FClosed = true;
        calls = FCalls;
    }
    for (const auto &call : calls) {
        std::unique_lock<std::mutex> l(call->lock);
        if (call->state == Call::Waiting) {
            call->state = Call::Cancelled;
            call->cond.notify_all();
        } else if (call->state == Call::Running && call->runner != std::this_thread::get_id()) {
            call->cond.wait(l, [&] { return call->state == Call::Done; });
        }
    }
}

bool runOnMainThreadWithin(const std::function<void()> &fn, std::chrono::milliseconds limit)
{
    // The gate closes when this returns, but runWithin has already finished its call, so nothing
    // is cancelled here.
    MainThreadGate gate;
    return gate.runWithin(fn, limit);
}

void waitProcessingEvents(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                          const std::function<bool()> &pred)
{
    if (!QCoreApplication::instance() || !inMainThread()) {
        cond.wait(lock, pred);
        return;
    }
    while (!pred()) {
        lock.unlock();
        processMainThreadEvents();
        lock.lock();
        if (!pred())
            cond.wait_for(lock, std::chrono::milliseconds(1));
    }
}

}
