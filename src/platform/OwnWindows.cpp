/*
 * Keeps a mutex-guarded list of the program's own windows, each with a hit test and a command. Any
 * thread can ask them about a remote title-bar click, and their callbacks run synchronously on
 * each window's own thread.
 */
#include "platform/OwnWindows.h"

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <vector>

namespace platform {

namespace {

struct Registered {
    QPointer<QObject> window;
    TitleHitTest hitTest;
    TitleCommand command;
};

QMutex g_lock;
std::vector<Registered> g_windows;

// Runs fn on obj's thread and waits; false when obj went away first.
bool runOn(QObject *obj, const std::function<void()> &fn)
{
    if (obj->thread() == QThread::currentThread()) {
        fn();
        return true;
    }
    // Blocks until the window's thread has run fn, so that thread must process events and must not
    // be waiting for the caller.
    return QMetaObject::invokeMethod(obj, fn, Qt::BlockingQueuedConnection);
}

} // namespace

void registerOwnWindow(QObject *window, TitleHitTest hitTest, TitleCommand command)
{
    if (!window)
        return;
    {
        QMutexLocker g(&g_lock);
        g_windows.push_back({window, std::move(hitTest), std::move(command)});
    }
    QObject::connect(window, &QObject::destroyed, [window] { unregisterOwnWindow(window); });
}

void unregisterOwnWindow(QObject *window)
{
    QMutexLocker g(&g_lock);
    // Also drops entries whose window is already gone.
    std::erase_if(g_windows, [window](const Registered &r) { return r.window.isNull() || r.window == window; });
}

bool hasOwnWindows()
{
    QMutexLocker g(&g_lock);
    return !g_windows.empty();
}

bool ownWindowTitleClick(const QPoint &screen, bool press)
{
    std::vector<Registered> windows;
    {
        QMutexLocker g(&g_lock);
        // Works on a copy so that the lock is not held while callbacks run on other threads; the
        // guard rechecks, on the window's thread, that the window still exists.
        windows = g_windows;
    }
    for (const Registered &r : windows) {
        QObject *w = r.window.data();
        if (!w)
            continue;
        bool mine = false;
        const QPointer<QObject> guard(w);
        runOn(w, [&] {
            if (!guard)
                return;
            const TitleButton b = r.hitTest(screen);
            if (b == TitleButton::None)
                return;
            mine = true;
            if (!press)
                r.command(b);
        });
        if (mine)
            return true;
    }
    return false;
}

} // namespace platform
