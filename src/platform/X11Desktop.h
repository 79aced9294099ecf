#pragma once
// The X11 desktop: pixels through XShm (XGetImage when no shared segment
// can be attached), changes through XDamage, the pointer through XFixes,
// monitors through XRandR.

#include "platform/DesktopBackend.h"

namespace platform {

// Opens a connection to display (empty: $DISPLAY). Returns none and sets
// *error when the display cannot be opened or its visual is not one of
// the true-colour formats read here (16, 24 or 32 bits per pixel).
std::unique_ptr<DesktopBackend> openX11Desktop(const QString &display, QString *error);

} // namespace platform
