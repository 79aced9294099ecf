#include "platform/OwnWindows.h"
#include "platform/X11Errors.h"

#include <X11/Xlib.h>

namespace platform {

namespace {

// The child of the root that the screen shows at p: the last viewable one
// in stacking order whose area holds p.
Window topChildAt(Display *d, Window root, const QPoint &p)
{
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &rootReturn, &parent, &children, &count))
        return None;
    Window top = None;
    for (unsigned i = count; i-- > 0 && top == None;) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable)
            continue;
        const int w = a.width + 2 * a.border_width, h = a.height + 2 * a.border_width;
        if (p.x() >= a.x && p.x() < a.x + w && p.y() >= a.y && p.y() < a.y + h)
            top = children[i];
    }
    if (children)
        XFree(children);
    return top;
}

} // namespace

bool windowShownAt(quint64 nativeId, const QPoint &screen)
{
    x11::installErrorHandlers();
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return true;
    const Window root = DefaultRootWindow(d);
    x11::lastError() = 0;
    const Window top = topChildAt(d, root, screen);
    // A window manager's frame holds the window: walk up to the root's child.
    bool shown = false;
    for (Window w = Window(nativeId); w != None && w != root && !x11::lastError();) {
        if (w == top) {
            shown = true;
            break;
        }
        Window rootReturn = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        w = parent;
    }
    XCloseDisplay(d);
    return shown;
}

} // namespace platform
