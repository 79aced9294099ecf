/*
 * Starts a private Xvfb and draws test scenes on it through Xlib. XvfbServer forks Xvfb with
 * -displayfd pointed at a pipe, reads the display number the server writes there, and ends the
 * child with SIGTERM and waitpid. X11Scene opens its own connection to that display (given as
 * ":N") and sends window, drawing, cursor and RandR requests. Methods that must take effect before
 * they return end with XSync. fill, move, destroy and drawPattern only queue their requests until
 * sync() or a later synchronising call. readScreen reads the whole root window back as 0xRRGGBB
 * pixels.
 */
#include "X11Scene.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace x11test {

XvfbServer::XvfbServer(int width, int height, int depth, std::vector<std::string> extraArgs)
{
    int pipeFd[2];
    // On failure FPid stays -1 and FDisplay stays empty, so running() is false.
    if (::pipe(pipeFd) != 0)
        return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // With -displayfd 1, Xvfb picks a free display itself and writes its number and a newline to
    // standard output, which the child points at the pipe.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "+extension", "RANDR"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(pipeFd[1], 1);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        // Xvfb's messages are discarded; if /dev/null cannot be opened they go to the inherited
        // standard error.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, 2);
        // The pointers point into args, which the child's copy keeps alive up to execv.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/usr/bin/Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    std::string number;
    char c;
    // Blocks until Xvfb prints its number or the pipe closes. If fork returned -1 or exec failed
    // (the child exits 127), number stays empty and no display is set. Example: "99\n" gives
    // FNumber 99 and display ":99".
    while (FPid > 0 && ::read(pipeFd[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeFd[0]);
    if (!number.empty()) {
        FNumber = std::stoi(number);
        FDisplay = QStringLiteral(":%1").arg(FNumber);
    }
}

XvfbServer::~XvfbServer()
{
    stop();
}

void XvfbServer::stop()
{
    // waitpid reaps the child. Resetting FPid makes a second stop(), or the destructor after
    // stop(), do nothing.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    FPid = -1;
}

X11Scene::X11Scene(const QString &display)
{
    // Null when the display cannot be opened; ok() reports this, and every other method uses FDpy
    // without a check.
    FDpy = XOpenDisplay(display.toLocal8Bit().constData());
}

X11Scene::~X11Scene()
{
    if (FDpy)
        XCloseDisplay(FDpy);
}

unsigned long X11Scene::window(const QRect &r, uint32_t colour)
{
    XSetWindowAttributes a{};
    // Override-redirect keeps any window manager from decorating or placing the window; colour is
    // used directly as the background pixel value.
    a.override_redirect = True;
    a.background_pixel = colour;
    const Window w = XCreateWindow(FDpy, DefaultRootWindow(FDpy), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(FDpy, w);
    // Syncs so the window is mapped on the server before the caller draws into it.
    XSync(FDpy, False);
    return w;
}

void X11Scene::fill(unsigned long win, const QRect &r, uint32_t colour)
{
    GC gc = XCreateGC(FDpy, win, 0, nullptr);
    XSetForeground(FDpy, gc, colour);
    XFillRectangle(FDpy, win, gc, r.x(), r.y(), unsigned(r.width()), unsigned(r.height()));
    XFreeGC(FDpy, gc);
}

void X11Scene::drawPattern(unsigned long win, const QRect &r, uint32_t seed)
{
    GC gc = XCreateGC(FDpy, win, 0, nullptr);
    // Xorshift32 state. OR-ing in 1 keeps it non-zero, because a zero state would stay zero. The
    // same seed always gives the same pattern.
    uint32_t s = seed | 1;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    // Rows come every 12 pixels, each an 8-pixel-high band starting 2 pixels down. Blocks are 3 to
    // 11 pixels wide with gaps of 1 to 4.
    for (int y = r.y(); y < r.y() + r.height(); y += 12) {
        for (int x = r.x(); x < r.x() + r.width();) {
            const int w = 3 + int(next() % 9);
            XSetForeground(FDpy, gc, next() & 0xFFFFFF);
            XFillRectangle(FDpy, win, gc, x, y + 2, unsigned(w), 8);
            x += w + 1 + int(next() % 4);
        }
    }
    XFreeGC(FDpy, gc);
}

void X11Scene::move(unsigned long win, int x, int y)
{
    XMoveWindow(FDpy, win, x, y);
}

void X11Scene::scroll(unsigned long win, int width, int height, int dy, uint32_t seed)
{
    GC gc = XCreateGC(FDpy, win, 0, nullptr);
    // Assumes 0 < dy < height. Example: height 400 and dy 12 copy rows 12..399 to 0..387, clear
    // rows 388..399, and draw one pattern row there in QRect(0, 388, width - 40, 10).
    XCopyArea(FDpy, win, win, gc, 0, dy, unsigned(width), unsigned(height - dy), 0, 0);
    XSetForeground(FDpy, gc, 0x101010);
    XFillRectangle(FDpy, win, gc, 0, height - dy, unsigned(width), unsigned(dy));
    XFreeGC(FDpy, gc);
    drawPattern(win, QRect(0, height - dy, width - 40, dy - 2), seed);
}

void X11Scene::destroy(unsigned long win)
{
    XDestroyWindow(FDpy, win);
}

void X11Scene::setCursor(unsigned shape, const char *name)
{
    const Cursor c = XCreateFontCursor(FDpy, shape);
    // XFixes attaches the name to the cursor, and clients can read it back with the cursor image.
    if (name)
        XFixesSetCursorName(FDpy, c, name);
    XDefineCursor(FDpy, DefaultRootWindow(FDpy), c);
    // Freeing the cursor only drops this client's handle; the root window keeps using the cursor.
    XFreeCursor(FDpy, c);
    XSync(FDpy, False);
}

void X11Scene::warpPointer(int x, int y)
{
    XWarpPointer(FDpy, None, DefaultRootWindow(FDpy), 0, 0, 0, 0, x, y);
    XSync(FDpy, False);
}

bool X11Scene::resizeScreen(int width, int height)
{
    Window root = DefaultRootWindow(FDpy);
    XRRScreenConfiguration *conf = XRRGetScreenInfo(FDpy, root);
    if (!conf)
        return false;
    int n = 0;
    XRRScreenSize *sizes = XRRConfigSizes(conf, &n);
    // The last exact match wins; only a size whose width and height both match is taken.
    int index = -1;
    for (int i = 0; i < n; ++i)
        if (sizes[i].width == width && sizes[i].height == height)
            index = i;
    Rotation rot;
    // Keeps the current rotation.
    XRRConfigCurrentConfiguration(conf, &rot);
    if (index >= 0)
        XRRSetScreenConfig(FDpy, conf, root, index, rot, CurrentTime);
    XRRFreeScreenConfigInfo(conf);
    if (index < 0) {
        // No such mode (Xvfb has one): turn the monitors off and size the
        // framebuffer, which may shrink below its starting size.
        if (XRRScreenResources *res = XRRGetScreenResources(FDpy, root)) {
            for (int i = 0; i < res->ncrtc; ++i)
                XRRSetCrtcConfig(FDpy, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
            XRRFreeScreenResources(res);
        }
        // Physical size in millimetres at 96 pixels per inch (254/960 = 25.4/96): a width of 1920
        // gives 508 mm.
        XRRSetScreenSize(FDpy, root, width, height, width * 254 / 960, height * 254 / 960);
    }
    XSync(FDpy, False);
    XWindowAttributes attr;
    // Success is judged by the root window's size after the sync, not by the RandR calls, whose
    // results are ignored.
    XGetWindowAttributes(FDpy, root, &attr);
    return attr.width == width && attr.height == height;
}

void X11Scene::sync()
{
    XSync(FDpy, False);
}

std::vector<uint32_t> X11Scene::readScreen(int &width, int &height)
{
    XWindowAttributes attr;
    XGetWindowAttributes(FDpy, DefaultRootWindow(FDpy), &attr);
    width = attr.width;
    height = attr.height;
    XImage *img = XGetImage(FDpy, DefaultRootWindow(FDpy), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    // Row-major: the pixel at (x, y) is at index y * width + x.
    std::vector<uint32_t> out(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            // RGB565 is widened to 8 bits per channel by repeating each field's top bits in its
            // low bits, so full scale stays full: r = 31 gives 248 | 7 = 255, and g = 63 gives 252
            // | 3 = 255.
            if (img->bits_per_pixel == 16) {
                const unsigned r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
                out[size_t(y) * size_t(width) + size_t(x)] = (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
            } else {
                // For other depths the low 24 bits of the pixel are taken as 0xRRGGBB.
                out[size_t(y) * size_t(width) + size_t(x)] = uint32_t(p & 0xFFFFFF);
            }
        }
    XDestroyImage(img);
    return out;
}

} // namespace x11test
