#pragma once
// Input on an X display through the XTest extension. Used by the X11
// desktop on its own connection.

#include "platform/InputSink.h"

#include <functional>
#include <memory>

typedef struct _XDisplay Display;

namespace platform {

// None when the display lacks XTest. gone tells whether the connection has
// been lost (nothing is sent then).
std::unique_ptr<InputSink> openX11Input(Display *dpy, std::function<bool()> gone);

} // namespace platform
