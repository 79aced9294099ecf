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

// The virtual-key code of an X key (keysym), read back through the same
// table the input uses; 0 when none.
int vkOfKeySym(unsigned long keysym);
// The virtual-key code of a key of the keyboard (keycode): its unshifted
// keysym's code, so that a key is named the same with any modifier held.
int vkOfKeyCode(Display *dpy, unsigned keycode);

} // namespace platform
