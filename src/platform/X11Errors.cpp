#include "platform/X11Errors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace platform::x11 {

namespace {

thread_local int t_lastError = 0;

int onError(Display *, XErrorEvent *e)
{
    t_lastError = e->error_code;
    return 0;
}

int onIOError(Display *)
{
    // The exit handler of the display decides what follows.
    return 0;
}

} // namespace

int &lastError()
{
    return t_lastError;
}

void installErrorHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

} // namespace platform::x11
