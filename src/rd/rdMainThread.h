#pragma once
// Running code in the application's main (GUI) thread.

#include <functional>

namespace rd {

// True in the thread that owns the QCoreApplication instance, or always when
// there is no application object (tools and tests without an event loop).
bool inMainThread();

// Runs fn in the main thread and returns when it has finished. Called from
// the main thread itself (or without an application) it runs fn directly.
// An exception thrown by fn is re-thrown in the caller.
void runOnMainThread(const std::function<void()> &fn);

// Processes the main thread's pending events (nothing elsewhere); used by
// waits on the main thread so work synchronised into it still runs.
void processMainThreadEvents();

// True once the application has been asked to quit.
bool mainThreadQuitting();

}
