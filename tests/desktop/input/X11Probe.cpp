#include "X11Probe.h"

#include <QDeadlineTimer>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

namespace x11test {

X11Probe::X11Probe(const QString &display, const QRect &r)
{
    FDpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!FDpy)
        return;
    const int scr = DefaultScreen(FDpy);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x336699;
    a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
    FWin = XCreateWindow(FDpy, RootWindow(FDpy, scr), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(FDpy, FWin);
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
    if (!XPending(FDpy))
        poll(&p, 1, ms);
    while (XPending(FDpy)) {
        XEvent e;
        XNextEvent(FDpy, &e);
        if (e.type == KeyPress) {
            char buf[64];
            KeySym sym = 0;
            const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
            if (n > 0)
                FText += QString::fromLatin1(buf, n);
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
