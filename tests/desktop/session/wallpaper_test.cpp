// Wallpaper hide and restore on a private Xvfb whose root shows a real
// pixmap set as desktop tools set one, and the desktop's own background
// setting through gsettings (keyfile backend in a temporary folder) where
// the tool and the schema are installed.
#include <gtest/gtest.h>

#include "X11Scene.h"
#include "platform/Wallpaper.h"
#include "platform/X11Errors.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using x11test::X11Scene;
using x11test::XvfbServer;

// The GNOME background key that hiding sets to 'none' and showing restores, as the expectations
// below check.
const QString kSchema = QStringLiteral("org.gnome.desktop.background");
const QString kKey = QStringLiteral("picture-options");

// A small X client that sets a four-colour wallpaper the way wallpaper
// tools do: a pixmap kept after its connection closes, the root's
// background and both root-pixmap properties.
unsigned long setWallpaper(const QString &display)
{
    Display *d = XOpenDisplay(display.toLocal8Bit().constData());
    if (!d)
        return 0;
    // RetainPermanent keeps the pixmap alive after the XCloseDisplay below.
    XSetCloseDownMode(d, RetainPermanent);
    const int s = DefaultScreen(d);
    const Window root = RootWindow(d, s);
    const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    const Pixmap pm = XCreatePixmap(d, root, unsigned(w), unsigned(h), unsigned(DefaultDepth(d, s)));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    const unsigned long colours[] = {0xCC3333, 0x33CC33, 0x3333CC, 0xEEEE00};
    for (int i = 0; i < 4; ++i) {
        XSetForeground(d, gc, colours[i]);
        // i % 2 picks the left or right half and i / 2 the top or bottom; the +1 covers the last
        // line and column when a size is odd.
        XFillRectangle(d, pm, gc, (i % 2) * w / 2, (i / 2) * h / 2, unsigned(w / 2 + 1), unsigned(h / 2 + 1));
    }
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, pm);
    const unsigned long v = pm;
    // Both root-pixmap properties name the same pixmap, in 32-bit format with one item.
    for (const char *name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&v), 1);
    // Repaints the root with its new background so the pixels show the wallpaper.
    XClearWindow(d, root);
    XSync(d, False);
    XCloseDisplay(d);
    // The result is 0 when the display cannot be opened, which callers check.
    return pm;
}

// What the root shows: its pixels, its pixmap properties and which
// pixmaps still exist.
struct Root {
    explicit Root(const QString &display) : scene(display), dpy(XOpenDisplay(display.toLocal8Bit().constData()))
    {
        // exists reads platform::x11::lastError(), so the handlers go in before any request on
        // dpy.
        platform::x11::installErrorHandlers();
    }
    ~Root()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    std::vector<uint32_t> pixels()
    {
        int w = 0, h = 0;
        return scene.readScreen(w, h);
    }
    unsigned long property(const char *name)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        unsigned long id = 0;
        // Reads one 32-bit PIXMAP item, which Xlib hands back as a long. A missing property,
        // another type or no item leaves 0.
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, 1, False, XA_PIXMAP,
                               &type, &format, &count, &after, &data)
                == Success
            && count == 1 && data)
            id = *reinterpret_cast<unsigned long *>(data);
        if (data)
            XFree(data);
        return id;
    }
    bool exists(unsigned long pixmap)
    {
        Window r;
        int x, y;
        unsigned w, h, b, depth;
        // Clears the last error, then syncs so that an error for a freed pixmap has arrived before
        // it is read.
        platform::x11::lastError() = 0;
        const Status ok = XGetGeometry(dpy, pixmap, &r, &x, &y, &w, &h, &b, &depth);
        XSync(dpy, False);
        return ok && !platform::x11::lastError();
    }
    X11Scene scene;
    Display *dpy;
};

// A hidden wallpaper is expected to leave every pixel 0.
bool allBlack(const std::vector<uint32_t> &pixels)
{
    return std::all_of(pixels.begin(), pixels.end(), [](uint32_t p) { return p == 0; });
}

// Runs gsettings with verb, schema, key and an optional value. It returns an empty string when the
// process fails, takes over 10 s or exits non-zero, otherwise the trimmed output, such as
// 'centered'.
QString gsetting(const QString &verb, const QString &value = QString())
{
    QProcess p;
    QStringList args{verb, kSchema, kKey};
    if (!value.isEmpty())
        args << value;
    p.start(QStringLiteral("gsettings"), args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

struct Wallpaper : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.running());
        ASSERT_TRUE(work.isValid() && config.isValid());
        // The desktop setting lives in a file of this test only.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // The keyfile backend writes under XDG_CONFIG_HOME, which here is the temporary config
        // folder.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        // gsettings counts as usable only if the tool is found and get returns a value, which
        // fails when the schema is absent.
        gsettings = !QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()
                    && !gsetting(QStringLiteral("get")).isEmpty();
        if (gsettings)
            gsetting(QStringLiteral("set"), QStringLiteral("'centered'"));
        else
            std::cout << "gsettings or the GNOME background schema is not installed: desktop setting not tested\n";
    }
    bool hide() { return platform::hideWallpaper(work.path(), xvfb.display()); }
    bool show() { return platform::showWallpaper(work.path(), xvfb.display()); }
    // The state file in the work folder exists between a hide and its show.
    bool stateFileExists() const { return QFile::exists(platform::wallpaperStatePath(work.path())); }

    // Everything as the wallpaper tool left it, or hidden.
    void expectShown(Root &root, const std::vector<uint32_t> &pixels, unsigned long pm)
    {
        // The restored pixels must match those taken before hiding, byte for byte.
        EXPECT_EQ(root.pixels(), pixels);
        EXPECT_EQ(root.property("_XROOTPMAP_ID"), pm);
        EXPECT_EQ(root.property("ESETROOT_PMAP_ID"), pm);
        EXPECT_FALSE(stateFileExists());
        if (gsettings) {
            EXPECT_EQ(gsetting(QStringLiteral("get")), QStringLiteral("'centered'"));
        }
    }
    void expectHidden(Root &root, unsigned long pm)
    {
        EXPECT_TRUE(allBlack(root.pixels()));
        // Hidden means a new plain pixmap that still exists and is named by both properties, with
        // the state file present.
        const unsigned long plain = root.property("_XROOTPMAP_ID");
        EXPECT_NE(plain, pm);
        EXPECT_TRUE(root.exists(plain));
        EXPECT_EQ(root.property("ESETROOT_PMAP_ID"), plain);
        EXPECT_TRUE(stateFileExists());
        if (gsettings) {
            EXPECT_EQ(gsetting(QStringLiteral("get")), QStringLiteral("'none'"));
        }
    }

    XvfbServer xvfb{320, 240, 24};
    QTemporaryDir work, config;
    bool gsettings = false;
};

TEST_F(Wallpaper, HideAndShowInAnyOrder)
{
    struct Case {
        const char *name;
        std::vector<std::pair<char, bool>> steps; // 'h' hide, 's' show; what each returns
        bool hiddenAtEnd;
    };
    // A second hide returns false and keeps the first saved values; show returns false when
    // nothing is saved.
    const Case cases[] = {
        {"hide", {{'h', true}}, true},
        {"hide, show", {{'h', true}, {'s', true}}, false},
        {"a second hide keeps the first saved values", {{'h', true}, {'h', false}, {'s', true}}, false},
        {"show without hide", {{'s', false}}, false},
        {"show twice", {{'h', true}, {'s', true}, {'s', false}}, false},
        {"hide again after show", {{'h', true}, {'s', true}, {'h', true}}, true},
    };
    Root root(xvfb.display());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets a new wallpaper and takes its pixels as the reference.
        const unsigned long pm = setWallpaper(xvfb.display());
        ASSERT_NE(pm, 0u);
        const std::vector<uint32_t> pixels = root.pixels();
        ASSERT_FALSE(allBlack(pixels));
        std::vector<unsigned long> plains;
        for (const auto &[step, result] : c.steps) {
            EXPECT_EQ(step == 'h' ? hide() : show(), result) << step;
            if (step == 'h')
                plains.push_back(root.property("_XROOTPMAP_ID"));
        }
        if (c.hiddenAtEnd)
            expectHidden(root, pm);
        else
            expectShown(root, pixels, pm);
        // Every plain pixmap that is no longer shown has been freed (a new
        // one may reuse the id of a freed one).
        const unsigned long shown = root.property("_XROOTPMAP_ID");
        for (unsigned long p : plains)
            EXPECT_TRUE(p == pm || p == shown || !root.exists(p)) << p;
        // Neither hide nor show frees the tool's pixmap.
        EXPECT_TRUE(root.exists(pm));
        // Brings hidden cases back to shown before the next one; its result is not checked because
        // the shown cases return false here.
        show();
    }
}

TEST_F(Wallpaper, TheNextStartRestoresAfterAKilledProcess)
{
    Root root(xvfb.display());
    const unsigned long pm = setWallpaper(xvfb.display());
    const std::vector<uint32_t> pixels = root.pixels();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child hides and dies by SIGKILL, so nothing of its own runs after hide; _exit is
        // reached only if raise returns.
        const bool hidden = hide();
        raise(SIGKILL);
        _exit(hidden ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have died by the signal, not exited.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Its hide stays in effect, state file included.
    expectHidden(root, pm);

    // show in a process that did not hide restores from the state file alone.
    EXPECT_TRUE(show());
    expectShown(root, pixels, pm);
}

TEST_F(Wallpaper, ARootWithoutPixmapIsLeftAlone)
{
    Root root(xvfb.display());
    const std::vector<uint32_t> pixels = root.pixels();
    // This fixture's Xvfb root has no pixmap: hide still succeeds and sets the desktop setting to
    // 'none', but the pixels and the property stay.
    EXPECT_TRUE(hide());
    EXPECT_EQ(root.pixels(), pixels);
    EXPECT_EQ(root.property("_XROOTPMAP_ID"), 0u);
    if (gsettings) {
        EXPECT_EQ(gsetting(QStringLiteral("get")), QStringLiteral("'none'"));
    }
    EXPECT_TRUE(show());
    EXPECT_EQ(root.pixels(), pixels);
    EXPECT_EQ(root.property("_XROOTPMAP_ID"), 0u);
    EXPECT_FALSE(stateFileExists());
    if (gsettings) {
        EXPECT_EQ(gsetting(QStringLiteral("get")), QStringLiteral("'centered'"));
    }
}

TEST_F(Wallpaper, AnUnreadableStateFileIsKeptAsideAndHidingWorksAgain)
{
    const QString path = platform::wallpaperStatePath(work.path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A truncated JSON document.
    f.write("{\"x11\": {\"root\": ");
    f.close();
    // show fails and the file moves to the .bad name, so it no longer blocks a new hide.
    EXPECT_FALSE(show());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(path + ".bad"));
    EXPECT_TRUE(hide());
    EXPECT_TRUE(show());
}

TEST_F(Wallpaper, AnEmptyWorkFolderChangesNothing)
{
    Root root(xvfb.display());
    const unsigned long pm = setWallpaper(xvfb.display());
    const std::vector<uint32_t> pixels = root.pixels();
    // Both calls refuse with an empty work folder and leave the root as it was.
    EXPECT_FALSE(platform::hideWallpaper(QString(), xvfb.display()));
    EXPECT_FALSE(platform::showWallpaper(QString(), xvfb.display()));
    EXPECT_EQ(root.pixels(), pixels);
    EXPECT_EQ(root.property("_XROOTPMAP_ID"), pm);
}

TEST_F(Wallpaper, ASettingChangedMeanwhileStays)
{
    if (!gsettings)
        GTEST_SKIP() << "gsettings or the GNOME background schema is not installed";
    EXPECT_TRUE(hide());
    // A change made while hidden is kept: show does not put back 'centered'.
    gsetting(QStringLiteral("set"), QStringLiteral("'stretched'"));
    EXPECT_TRUE(show());
    EXPECT_EQ(gsetting(QStringLiteral("get")), QStringLiteral("'stretched'"));
}

} // namespace
