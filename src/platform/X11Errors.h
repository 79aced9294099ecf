#pragma once
// Xlib reports protocol errors to one process-wide handler and ends the
// process by default. Ours records the error of the request that caused it
// on the calling thread: callers clear, sync, check.

namespace platform::x11 {

// Installs the handlers once per process.
void installErrorHandlers();
// The error code of the last failed request on this thread; 0 when none.
int &lastError();

} // namespace platform::x11
