#pragma once
// One desktop as the desktop host sees it: screen, damage and pointer, each
// its own small interface, from one backend chosen when the program runs.
//
//   X11   XShm (XGetImage without it), XDamage, XFixes, XRandR
//   fake  a scripted desktop in memory, for tests and for runs without a display

#include "log/Log.h"
#include "platform/DamageSource.h"
#include "platform/InputSink.h"
#include "platform/PointerSource.h"
#include "platform/ScreenSource.h"

#include <QString>

#include <memory>

namespace platform {

class DesktopBackend
{
public:
    virtual ~DesktopBackend() = default;

    // "x11 :0", "fake SCRIPT": for logs and tools.
    virtual QString name() const = 0;

    // Called on the capturing thread once before each grab cycle: the
    // backend takes in what happened since the last one (screen resized,
    // monitors changed; the fake plays its next script step). Returns false
    // when the desktop is gone for good (display closed); error() says why.
    virtual bool beginFrame() = 0;

    // The three sources live as long as the backend.
    virtual ScreenSource &screen() = 0;
    // None when this desktop cannot report changes.
    virtual DamageSource *damage() = 0;
    virtual PointerSource &pointer() = 0;
    // None when this desktop takes no input.
    virtual InputSink *input() { return nullptr; }

    // The last failure in words ("display :5 closed"), empty when none.
    virtual QString error() const = 0;
};

struct DesktopOptions {
    // "x11", "fake" or empty: then the environment variable SUVENTO_DESKTOP
    // decides ("x11", "x11:DISPLAY" or "fake:SCRIPT_FILE"), else x11.
    QString backend;
    QString display;    // X11: empty means $DISPLAY
    QString fakeScript; // fake: script file; empty starts a still 640 × 480 desktop
};

// Opens the backend the options name. Returns none and sets *error when it
// cannot work here (no display, script error).
std::unique_ptr<DesktopBackend> openDesktop(const DesktopOptions &options, QString *error);

} // namespace platform
