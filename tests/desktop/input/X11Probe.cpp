/*
 * Opens its own connection to the given X display and creates an override-redirect window at r
 * that selects key, button and exposure events. It maps the window raised and gives it input
 * focus. pump drains queued events into FText, the typed text, and FButtons, one line per press or
 * release. waitText and waitButtons call pump in 50 ms steps until the collected value equals the
 * expected one or the deadline passes. A failed open leaves FDpy null, which makes ok() false;
 * pump expects an open display.
 */
#include "X11Probe.h"

#include <QDeadlineTimer>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>

namespace x11test {

X11Probe::X11Probe(const QString &display, const QRect &r)
{
    FDpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!FDpy)
        return;
    const int scr = DefaultScreen(FDpy);
    XSetWindowAttributes a{};
    // override_redirect keeps a window manager from moving or decorating the window, so it lands
    // exactly on r.
    a.override_redirect = True;
    a.background_pixel = 0x336699;
    a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
    FWin = XCreateWindow(FDpy, RootWindow(FDpy, scr), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(FDpy, FWin);
    // The map must reach the server before focus is set, because focusing an unmapped window
    // fails.
    XSync(FDpy, False);
    XSetInputFocus(FDpy, FWin, RevertToParent, CurrentTime);
    XSync(FDpy, False);
}

X11Probe::~X11Probe()
{
    if (FDpy)
        XCloseDisplay(FDpy);
}

void X11Probe::pump(int ms)
{
    pollfd p{ConnectionNumber(FDpy), POLLIN, 0};
    // Blocks only while nothing is queued; events already queued are read at once.
    if (!XPending(FDpy))
        poll(&p, 1, ms);
    while (XPending(FDpy)) {
        XEvent e;
        XNextEvent(FDpy, &e);
        if (e.type == KeyPress) {
            // The key's symbols are asked of the server at each press: keys
            // bound while typing must not be read from a stale copy.
            int per = 0;
            KeySym *syms = XGetKeyboardMapping(FDpy, KeyCode(e.xkey.keycode), 1, &per);
            KeySym sym = NoSymbol;
            if (syms && per > 0) {
                const int level = (e.xkey.state & ShiftMask) && per > 1 && syms[1] != NoSymbol ? 1 : 0;
                sym = syms[level];
                // Without a shifted symbol, Shift still gives capitals: 'a'..'z' less 32 are the
                // keysyms of 'A'..'Z'.
                if (level == 0 && (e.xkey.state & ShiftMask) && sym >= 'a' && sym <= 'z')
                    sym -= 32;
            }
            if (syms)
                XFree(syms);
            if (sym == XK_Return)
                FText += u'\r';
            else if ((sym >= 0x20 && sym < 0x7F) || (sym >= 0xA0 && sym <= 0xFF))
                FText += QChar(char16_t(sym));
            else if (sym > 0x01000000 && sym <= 0x0110FFFF) {
                const char32_t c = char32_t(sym - 0x01000000);
                FText += QString::fromUcs4(&c, 1);
            }
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
            FButtons << QStringLiteral("%1 %2 %3 %4")
                            .arg(e.type == ButtonPress ? "press" : "release")
                            .arg(e.xbutton.button)
                            .arg(e.xbutton.x)
                            .arg(e.xbutton.y);
        }
    }
}

bool X11Probe::waitText(const QString &text, int ms)
{
    QDeadlineTimer t(ms);
    // The match is exact, not a prefix, so any text beyond what is expected keeps it false until
    // the deadline.
    while (FText != text && !t.hasExpired())
        pump(50);
    return FText == text;
}

bool X11Probe::waitButtons(const QStringList &events, int ms)
{
    QDeadlineTimer t(ms);
    while (FButtons != events && !t.hasExpired())
        pump(50);
    return FButtons == events;
}

} // namespace x11test
