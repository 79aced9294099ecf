/*
 * One X display connection serves as desktop backend, screen source, damage source and pointer
 * source. The constructor probes RandR, XFixes, Damage, MIT-SHM and XTest and reads the geometry.
 * pump drains queued events, marking the geometry or cursor dirty, and runs from beginFrame, read
 * and state, so screen changes are taken up there. grab reads pixels through a shared-memory image
 * of the whole screen, falling back to XGetImage, then copies native rows or converts through a
 * BGRX row. A broken connection only sets FGone from the exit handler, and the methods check it
 * before sending requests.
 */
#include "platform/X11Desktop.h"
#include "platform/X11Errors.h"
#include "platform/X11Input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// Pixels of the two framebuffer layouts read here into blue, green, red, x.
void expandRow(const uint8_t *in, int width, PixelFormat native, uint8_t *out)
{
    if (native == PixelFormat::Bgrx32) {
        std::memcpy(out, in, size_t(width) * 4);
        return;
    }
    for (int x = 0; x < width; ++x) {
        // Two bytes, least significant first; FNative demands that byte order.
        const unsigned v = unsigned(in[2 * x]) | unsigned(in[2 * x + 1]) << 8;
        const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        // Widening by repeating the top bits: 5-bit 31 gives 248 | 7 = 255, 0 gives 0, and 16
        // gives 128 | 4 = 132.
        out[4 * x] = uint8_t(b << 3 | b >> 2);
        out[4 * x + 1] = uint8_t(g << 2 | g >> 4);
        out[4 * x + 2] = uint8_t(r << 3 | r >> 2);
        out[4 * x + 3] = 0;
    }
}

// One object for all four interfaces: screen(), damage() and pointer() return *this.
class X11Desktop final : public DesktopBackend, public ScreenSource, public DamageSource, public PointerSource
{
public:
    X11Desktop(Display *dpy, const QString &name) : FDpy(dpy), FName(name)
    {
        // Without this exit handler Xlib ends the process when the connection breaks; onGone only
        // records it.
        XSetIOErrorExitHandler(FDpy, &X11Desktop::onGone, this);
        FRoot = DefaultRootWindow(FDpy);
        int major = 0, minor = 0, ignore = 0;
        FHaveRandr = XRRQueryExtension(FDpy, &FRandrEvent, &ignore) && XRRQueryVersion(FDpy, &major, &minor);
        // RandR 1.5 is needed for XRRGetMonitors in refreshGeometry.
        FRandr15 = FHaveRandr && (major > 1 || (major == 1 && minor >= 5));
        if (FHaveRandr)
            XRRSelectInput(FDpy, FRoot, RRScreenChangeNotifyMask);
        FHaveFixes = XFixesQueryExtension(FDpy, &FFixesEvent, &ignore) && XFixesQueryVersion(FDpy, &major, &minor)
                     && major >= 2;
        if (FHaveFixes)
            XFixesSelectCursorInput(FDpy, FRoot, XFixesDisplayCursorNotifyMask);
        // Damage needs XFixes as well, since read fetches damage through an XFixes region.
        FHaveDamage = FHaveFixes && XDamageQueryExtension(FDpy, &FDamageEvent, &ignore);
        FHaveShm = XShmQueryExtension(FDpy);
        // The callback lets the input side see a lost connection.
        FInput = openX11Input(FDpy, [this] { return FGone; });
        if (!FInput)
            qCInfo(lcDesktop).noquote() << FName << "has no XTest extension; remote input is off";
        if (!FHaveShm)
            qCInfo(lcDesktop).noquote() << FName << "has no MIT-SHM extension; reading pixels with XGetImage";
        refreshGeometry();
    }

    ~X11Desktop() override
    {
        // The input was opened on FDpy, so it goes before the display is closed.
        FInput.reset();
        releaseShm();
        // On a lost connection no requests are sent.
        if (!FGone) {
            if (FDamage)
                XDamageDestroy(FDpy, FDamage);
            if (FRegion)
                XFixesDestroyRegion(FDpy, FRegion);
        }
        XCloseDisplay(FDpy);
    }

    bool usable(QString *error) const
    {
        // FNative is set by refreshGeometry only for the two supported layouts.
        if (FNative)
            return true;
        if (error)
            *error = QStringLiteral("%1: screen of %2 bits per pixel with masks %3/%4/%5 is not supported (16, 24 or 32 bits true colour)")
                         .arg(FName).arg(FBitsPerPixel).arg(FRedMask, 0, 16).arg(FGreenMask, 0, 16).arg(FBlueMask, 0, 16);
        return false;
    }

    // DesktopBackend

    QString name() const override { return FName; }

    InputSink *input() override { return FInput.get(); }

    bool beginFrame() override
    {
        pump();
        return !FGone;
    }

    ScreenSource &screen() override { return *this; }
    // Null when the server lacks Damage or XFixes.
    DamageSource *damage() override { return FHaveDamage ? this : nullptr; }
    PointerSource &pointer() override { return *this; }
    QString error() const override { return FError; }

    // ScreenSource

    ScreenGeometry geometry() const override { return FGone ? ScreenGeometry() : FGeometry; }
    // Bgrx32 is reported for an unsupported layout too; grab then fails on the missing FNative.
    PixelFormat nativeFormat() const override { return FNative ? *FNative : PixelFormat::Bgrx32; }

    bool grab(const QRect &rect, PixelFormat format, const ColorTable *table, uint8_t *dst, ptrdiff_t stride,
              bool) override
    {
        // What the root window shows is what the screen shows, composited
        // windows included, so the overlay request needs nothing more.
        if (FGone || !FNative)
            return false;
        if (rect.isEmpty() || !FGeometry.virtualScreen.contains(rect)
            || ((format == PixelFormat::Indexed4 || format == PixelFormat::Indexed8) && !table)) {
            FError = QStringLiteral("grab of %1,%2 %3x%4 outside the screen")
                         .arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
            return false;
        }
        const char *src = nullptr;
        size_t srcStride = 0;
        XImage *plain = nullptr;
        // Shared memory first. A failure in ensureShm sets FShmBroken, so later grabs go straight
        // to XGetImage; a failed shmGet falls back for this grab only.
        if (FHaveShm && ensureShm() && shmGet(rect)) {
            src = FShmImage->data;
            srcStride = size_t(FShmImage->bytes_per_line);
        } else if (FGone) {
            return false;
        } else {
            x11::lastError() = 0;
            plain = XGetImage(FDpy, FRoot, rect.x(), rect.y(), unsigned(rect.width()), unsigned(rect.height()), AllPlanes, ZPixmap);
            // A layout differing from the one refreshGeometry saw would make the row arithmetic
            // wrong, so the grab fails instead.
            if (!plain || plain->bits_per_pixel != FBitsPerPixel) {
                if (plain)
                    XDestroyImage(plain);
                FError = FGone ? FError : QStringLiteral("%1: XGetImage failed (X error %2)").arg(FName).arg(x11::lastError());
                return false;
            }
            src = plain->data;
            srcStride = size_t(plain->bytes_per_line);
        }
        const PixelFormat native = *FNative;
        if (native == format) {
            // Example: Bgrx32, width 100: 400 bytes per row, while srcStride may be larger.
            const size_t n = rowBytes(format, rect.width());
            for (int r = 0; r < rect.height(); ++r)
                copyNativeRow(reinterpret_cast<const uint8_t *>(src) + size_t(r) * srcStride, n, format,
                              dst + ptrdiff_t(r) * stride);
        } else {
            // A scratch row reused across grabs; only filled for an Rgb565 source.
            FRow.resize(size_t(rect.width()) * 4);
            for (int r = 0; r < rect.height(); ++r) {
                const uint8_t *in = reinterpret_cast<const uint8_t *>(src) + size_t(r) * srcStride;
                const uint8_t *bgrx = in;
                if (native != PixelFormat::Bgrx32) {
                    expandRow(in, rect.width(), native, FRow.data());
                    bgrx = FRow.data();
                }
                convertRow(bgrx, rect.width(), format, table, dst + ptrdiff_t(r) * stride);
            }
        }
        if (plain)
            XDestroyImage(plain);
        return true;
    }

    // DamageSource

    bool start() override
    {
        if (!FHaveDamage || FGone)
            return false;
        if (!FDamage) {
            x11::lastError() = 0;
            FDamage = XDamageCreate(FDpy, FRoot, XDamageReportNonEmpty);
            FRegion = XFixesCreateRegion(FDpy, nullptr, 0);
            // XSync brings any error from creation in before lastError is checked.
            XSync(FDpy, False);
            if (x11::lastError() || FGone) {
                qCWarning(lcDesktop).noquote() << FName << "cannot record damage (X error" << x11::lastError() << ")";
                FDamage = 0;
                FRegion = 0;
                return false;
            }
        }
        // Whatever happened before now is not of interest.
        XDamageSubtract(FDpy, FDamage, None, None);
        FDamageLost = false;
        return true;
    }

    void stop() override
    {
        if (FDamage && !FGone) {
            XDamageDestroy(FDpy, FDamage);
            XFixesDestroyRegion(FDpy, FRegion);
        }
        FDamage = 0;
        FRegion = 0;
    }

    bool isActive() const override { return FDamage != 0 && !FGone; }

    bool read(std::vector<QRect> &out) override
    {
        // Not started: nothing to report, and no failure.
        if (!FDamage)
            return true;
        pump();
        if (FGone)
            return false;
        // Moves the collected damage into FRegion and empties it in one request.
        XDamageSubtract(FDpy, FDamage, None, FRegion);
        int n = 0;
        XRectangle *rects = XFixesFetchRegion(FDpy, FRegion, &n);
        if (!rects) {
            // A failed fetch on a live connection counts as no damage.
            return FGone ? false : true;
        }
        for (int i = 0; i < n; ++i)
            out.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        XFree(rects);
        const bool lost = FDamageLost;
        FDamageLost = false;
        // Rectangles are appended either way; false tells the caller that damage was lost to a
        // screen size change.
        return !lost;
    }

    // PointerSource

    bool state(PointerState &out) override
    {
        pump();
        if (FGone)
            return false;
        Window rootRet = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(FDpy, FRoot, &rootRet, &child, &rx, &ry, &wx, &wy, &mask))
            return false; // on another screen
        // The cursor image is fetched only after a cursor change notice, or while none is known.
        if (FHaveFixes && (FCursorDirty || !FCursorKnown))
            fetchCursor();
        out.position = QPoint(rx, ry);
        // Without XFixes the cursor counts as visible; with it, an image whose alpha is zero
        // everywhere counts as hidden.
        out.visible = !FHaveFixes || FCursorVisible;
        // The server's serial changes with the cursor image, so a caller can compare it to know
        // when to call shape.
        out.shapeId = FCursorSerial;
        return true;
    }

    bool shape(PointerShape &out) override
    {
        if (FGone || !FCursorKnown)
            return false;
        out = FCursor;
        // Shapes with standard 1 (fetchCursor's value for unnamed cursors) go through
        // clampPointerShape, whose result decides; others are returned as they are.
        return out.standard != 1 || clampPointerShape(out);
    }

private:
    // Called by Xlib inside whichever call found the connection broken; it only records that, and
    // the methods then see FGone.
    static void onGone(Display *, void *self)
    {
        auto *d = static_cast<X11Desktop *>(self);
        d->FGone = true;
        d->FError = QStringLiteral("%1: connection to the X server lost").arg(d->FName);
    }

    void copyNativeRow(const uint8_t *in, size_t n, PixelFormat format, uint8_t *out)
    {
        if (format != PixelFormat::Bgrx32) {
            std::memcpy(out, in, n);
            return;
        }
        // The fourth byte is padding (or alpha on 32-bit visuals): zero it.
        for (size_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, in + i, 4);
            v &= 0x00FFFFFFu;
            std::memcpy(out + i, &v, 4);
        }
    }

    void pump()
    {
        if (FGone)
            return;
        // Drains every queued event without blocking, so events arriving meanwhile wait for the
        // next pump.
        while (XPending(FDpy) > 0 && !FGone) {
            XEvent ev;
            XNextEvent(FDpy, &ev);
            if (FHaveRandr && ev.type == FRandrEvent + RRScreenChangeNotify) {
                // Updates Xlib's cached screen size, which DisplayWidth and DisplayHeight report.
                XRRUpdateConfiguration(&ev);
                FGeometryDirty = true;
            } else if (FHaveFixes && ev.type == FFixesEvent + XFixesCursorNotify) {
                FCursorDirty = true;
            }
        }
        // Refreshed once per pump, however many change events came.
        if (FGeometryDirty && !FGone)
            refreshGeometry();
    }

    void refreshGeometry()
    {
        FGeometryDirty = false;
        XWindowAttributes attr;
        // Attributes that cannot be read leave an invalid geometry.
        if (!XGetWindowAttributes(FDpy, FRoot, &attr) || FGone) {
            FGeometry = ScreenGeometry();
            return;
        }
        const QRect old = FGeometry.virtualScreen;
        ScreenGeometry g;
        g.virtualScreen = QRect(0, 0, attr.width, attr.height);
        Visual *v = attr.visual;
        FRedMask = v->red_mask, FGreenMask = v->green_mask, FBlueMask = v->blue_mask;
        FBitsPerPixel = 0;
        int n = 0;
        if (XPixmapFormatValues *formats = XListPixmapFormats(FDpy, &n)) {
            // Bits per pixel of the pixmap format matching the root's depth: depth 24 usually
            // gives 32.
            for (int i = 0; i < n; ++i)
                if (formats[i].depth == attr.depth)
                    FBitsPerPixel = formats[i].bits_per_pixel;
            XFree(formats);
        }
        g.bitsPerPixel = FBitsPerPixel;
        FNative.reset();
        // Only these two true-colour layouts are native: 32 bits with masks FF0000/FF00/FF, or 16
        // bits with F800/07E0/001F.
        if (v->c_class == TrueColor && FBitsPerPixel == 32 && FRedMask == 0xFF0000 && FGreenMask == 0xFF00 && FBlueMask == 0xFF)
            FNative = PixelFormat::Bgrx32;
        else if (v->c_class == TrueColor && FBitsPerPixel == 16 && FRedMask == 0xF800 && FGreenMask == 0x07E0 && FBlueMask == 0x001F)
            FNative = PixelFormat::Rgb565;
        // Both layouts are read assuming least significant byte first.
        if (ImageByteOrder(FDpy) != LSBFirst)
            FNative.reset();

        if (FRandr15) {
            int count = 0;
            // True asks for active monitors only.
            if (XRRMonitorInfo *mons = XRRGetMonitors(FDpy, FRoot, True, &count)) {
                for (int i = 0; i < count; ++i) {
                    // Clipped to the screen; a monitor lying wholly outside it is dropped.
                    const QRect r = QRect(mons[i].x, mons[i].y, mons[i].width, mons[i].height).intersected(g.virtualScreen);
                    if (r.isEmpty())
                        continue;
                    if (mons[i].primary)
                        g.monitors.prepend(r);
                    else
                        g.monitors.append(r);
                }
                XRRFreeMonitors(mons);
            }
        }
        // Without RandR 1.5 or without monitors the whole screen is one monitor.
        if (g.monitors.isEmpty())
            g.monitors.append(g.virtualScreen);
        g.primary = g.monitors.first();
        FGeometry = g;
        // On a size change, damage must report loss so the whole screen is sent again, and the
        // shared image, sized to the old screen, is released; the next grab makes a new one.
        if (old != g.virtualScreen) {
            if (!old.isEmpty())
                qCInfo(lcDesktop).noquote() << FName << "screen is now" << g.virtualScreen.width() << "x" << g.virtualScreen.height();
            FDamageLost = true;
            releaseShm();
        }
    }

    bool ensureShm()
    {
        if (FShmImage)
            return true;
        if (FShmBroken)
            return false;
        const QRect s = FGeometry.virtualScreen;
        Visual *visual = DefaultVisual(FDpy, DefaultScreen(FDpy));
        const int depth = DefaultDepth(FDpy, DefaultScreen(FDpy));
        // Sized to the whole screen so any rectangle fits; the memory is attached below.
        FShmImage = XShmCreateImage(FDpy, visual, unsigned(depth), ZPixmap, nullptr, &FShmInfo, unsigned(s.width()), unsigned(s.height()));
        if (!FShmImage)
            return shmFailed(QStringLiteral("XShmCreateImage failed"));
        const size_t bytes = size_t(FShmImage->bytes_per_line) * size_t(s.height());
        // Mode 0600 keeps the segment to processes of this user.
        FShmInfo.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (FShmInfo.shmid < 0)
            return shmFailed(QStringLiteral("shmget of %1 bytes failed: %2").arg(bytes).arg(QString::fromLocal8Bit(strerror(errno))));
        FShmInfo.shmaddr = FShmImage->data = static_cast<char *>(shmat(FShmInfo.shmid, nullptr, 0));
        // shmat signals failure with the address -1.
        if (FShmInfo.shmaddr == reinterpret_cast<char *>(-1)) {
            FShmInfo.shmaddr = FShmImage->data = nullptr;
            return shmFailed(QStringLiteral("shmat failed: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        }
        FShmInfo.readOnly = False;
        x11::lastError() = 0;
        XShmAttach(FDpy, &FShmInfo);
        XSync(FDpy, False);
        // Marked for removal at once: it goes when the server and we detach,
        // however this process ends.
        shmctl(FShmInfo.shmid, IPC_RMID, nullptr);
        // An error here, for example from a server that cannot reach this host's shared memory,
        // disables XShm for good.
        if (x11::lastError() || FGone) {
            const int code = x11::lastError();
            return shmFailed(QStringLiteral("the X server cannot attach the shared segment (X error %1)").arg(code));
        }
        FShmAttached = true;
        return true;
    }

    bool shmFailed(const QString &why)
    {
        releaseShm();
        // FShmBroken makes later ensureShm calls fail at once; the warning is logged only once.
        FShmBroken = true;
        if (!FShmWarned) {
            FShmWarned = true;
            qCWarning(lcDesktop).noquote() << FName << "XShm unavailable:" << why << "- reading pixels with XGetImage";
        }
        return false;
    }

    bool shmGet(const QRect &r)
    {
        // One segment of the whole screen serves every grab: the server
        // writes a rectangle's rows packed at the start of it.
        FShmImage->width = r.width();
        FShmImage->height = r.height();
        const int bpp = FShmImage->bits_per_pixel;
        // Rows padded to 32 bits, as the server packs them: width 3 at 16 bits is 48 bits, so 2
        // words, 8 bytes. grab uses this as the source stride.
        FShmImage->bytes_per_line = ((r.width() * bpp + 31) / 32) * 4;
        x11::lastError() = 0;
        const Bool ok = XShmGetImage(FDpy, FRoot, FShmImage, r.x(), r.y(), AllPlanes);
        if (!ok || FGone) {
            FError = FGone ? FError : QStringLiteral("%1: XShmGetImage failed (X error %2)").arg(FName).arg(x11::lastError());
            return false;
        }
        return true;
    }

    void releaseShm()
    {
        // The detach request goes only over a live connection; the local shmdt always runs.
        if (FShmAttached && !FGone)
            XShmDetach(FDpy, &FShmInfo);
        FShmAttached = false;
        if (FShmInfo.shmaddr)
            shmdt(FShmInfo.shmaddr);
        FShmInfo = XShmSegmentInfo{};
        if (FShmImage) {
            // Cleared first so that XDestroyImage does not free the shared segment as ordinary
            // memory.
            FShmImage->data = nullptr;
            XDestroyImage(FShmImage);
            FShmImage = nullptr;
        }
    }

    void fetchCursor()
    {
        // Cleared first; a failed fetch keeps the old cursor, and with none known yet state tries
        // again because FCursorKnown stays false.
        FCursorDirty = false;
        XFixesCursorImage *img = XFixesGetCursorImage(FDpy);
        if (!img)
            return;
        PointerShape s;
        QString name;
        if (img->atom) {
            if (char *n = XGetAtomName(FDpy, img->atom)) {
                name = QString::fromLatin1(n);
                XFree(n);
            }
        } else if (img->name) {
            name = QString::fromLatin1(img->name);
        }
        // No name gives standard 1, which shape clamps before returning.
        s.standard = name.isEmpty() ? 1 : standardPointerIndex(name);
        s.size = QSize(img->width, img->height);
        s.hotSpot = QPoint(img->xhot, img->yhot);
        bool visible = false;
        // One unsigned long per pixel in XFixes' image, hence the element-by-element copy.
        s.argb.resize(size_t(img->width) * size_t(img->height));
        for (size_t i = 0; i < s.argb.size(); ++i) {
            // Premultiplied in the server; straight colours here.
            const uint32_t p = uint32_t(img->pixels[i]);
            const uint32_t a = p >> 24;
            if (a)
                visible = true;
            if (a == 0 || a == 255) {
                // Alpha 0 gives a pixel that is zero in every channel.
                s.argb[i] = a ? p : 0;
                continue;
            }
            // Un-premultiplies with rounding, capped at 255: alpha 128 and channel 64 give (16320
            // + 64) / 128 = 128.
            auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
            s.argb[i] = a << 24 | un(p >> 16 & 0xFF) << 16 | un(p >> 8 & 0xFF) << 8 | un(p & 0xFF);
        }
        FCursorSerial = img->cursor_serial;
        XFree(img);
        FCursor = std::move(s);
        FCursorVisible = visible;
        FCursorKnown = true;
    }

    Display *FDpy;
    QString FName;
    QString FError;
    bool FGone = false;
    Window FRoot = 0;
    bool FHaveRandr = false, FRandr15 = false, FHaveFixes = false, FHaveDamage = false, FHaveShm = false;
    int FRandrEvent = 0, FFixesEvent = 0, FDamageEvent = 0;
    ScreenGeometry FGeometry;
    bool FGeometryDirty = false;
    int FBitsPerPixel = 0;
    unsigned long FRedMask = 0, FGreenMask = 0, FBlueMask = 0;
    std::optional<PixelFormat> FNative;
    std::vector<uint8_t> FRow;

    XShmSegmentInfo FShmInfo{};
    XImage *FShmImage = nullptr;
    bool FShmAttached = false, FShmBroken = false, FShmWarned = false;

    Damage FDamage = 0;
    XserverRegion FRegion = 0;
    bool FDamageLost = false;

    // FCursorDirty starts true so the first state call fetches the cursor.
    bool FCursorDirty = true, FCursorKnown = false, FCursorVisible = true;
    uint64_t FCursorSerial = 0;
    PointerShape FCursor;
    std::unique_ptr<InputSink> FInput;
};

} // namespace

std::unique_ptr<DesktopBackend> openX11Desktop(const QString &display, QString *error)
{
    // Installed before the first connection so its errors are recorded too.
    x11::installErrorHandlers();
    const QByteArray name = display.toLocal8Bit();
    Display *dpy = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    // Only for messages: $DISPLAY when no name was given.
    const QString shown = name.isEmpty() ? qEnvironmentVariable("DISPLAY") : display;
    if (!dpy) {
        if (error)
            *error = shown.isEmpty() ? QStringLiteral("no X display: DISPLAY is not set")
                                     : QStringLiteral("cannot open X display '%1'").arg(shown);
        return nullptr;
    }
    // Named after the display string Xlib resolved, not the one given.
    auto d = std::make_unique<X11Desktop>(dpy, QStringLiteral("x11 ") + QString::fromLocal8Bit(DisplayString(dpy)));
    // An unsupported pixel layout: the object is destroyed, closing the connection, and error
    // holds why.
    if (!d->usable(error))
        return nullptr;
    qCInfo(lcDesktop).noquote() << "desktop backend:" << d->name();
    return d;
}

} // namespace platform
