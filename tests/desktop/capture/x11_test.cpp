// The capture against a real X server: a private Xvfb with windows that
// draw, move and scroll; what the viewer rebuilds is compared with the
// server's framebuffer.
#include "CaptureTestSupport.h"
#include "X11Scene.h"
#include "platform/X11Desktop.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <X11/cursorfont.h>
#include <gtest/gtest.h>

using namespace capturetest;
using x11test::X11Scene;
using x11test::XvfbServer;

namespace {

// Members are destroyed in reverse order: the backend first, then the scene's connection, then the
// Xvfb server they both use.
struct OnXvfb : testing::Test {
    std::unique_ptr<XvfbServer> server;
    std::unique_ptr<X11Scene> scene;
    std::unique_ptr<platform::DesktopBackend> desktop;

    // extra is passed to Xvfb, and a non-empty display makes the backend open that name instead of
    // the server's own.
    void start(int w = 640, int h = 480, int depth = 24, std::vector<std::string> extra = {}, QString display = {})
    {
        server = std::make_unique<XvfbServer>(w, h, depth, extra);
        ASSERT_TRUE(server->running()) << "Xvfb did not start";
        scene = std::make_unique<X11Scene>(server->display());
        ASSERT_TRUE(scene->ok());
        QString error;
        desktop = platform::openX11Desktop(display.isEmpty() ? server->display() : display, &error);
        ASSERT_TRUE(desktop) << error.toStdString();
    }
    // A desktop: a background, an editor-like window and a terminal.
    unsigned long terminal = 0, editor = 0;
    void populate()
    {
        // The editor (40..340, 60..260) overlaps the terminal (300..620, 220..460), so moves and
        // scrolls uncover and cover each other's pixels. The terminal's pattern leaves its right
        // 40 columns in the plain fill.
        const unsigned long bg = scene->window(QRect(0, 0, 640, 480), 0x336699);
        scene->drawPattern(bg, QRect(0, 0, 640, 40), 1);
        editor = scene->window(QRect(40, 60, 300, 200), 0xF0F0F0);
        scene->drawPattern(editor, QRect(0, 0, 300, 200), 2);
        terminal = scene->window(QRect(300, 220, 320, 240), 0x101010);
        scene->drawPattern(terminal, QRect(0, 0, 280, 240), 3);
        scene->sync();
    }
    // Drags the editor and scrolls the terminal; after each step the viewer
    // must show exactly what the server holds.
    void moveAndScroll(TRdScreenCapture &cap, TRdScreenView &view, int steps, int dx, int dy)
    {
        // Steps start at 1, so the editor has already left its starting place at the first
        // comparison.
        for (int step = 1; step <= steps; ++step) {
            scene->move(editor, 40 + dx * step, 60 + dy * step);
            scene->scroll(terminal, 320, 240, 12, uint32_t(dx + step));
            scene->sync();
            drain(cap, view);
            QString bad;
            // screen() is read after the sync, so the comparison uses the server's framebuffer as
            // it stands after this step.
            EXPECT_EQ(mismatches(view, screen(), &bad), 0) << "step " << step << " " << bad.toStdString();
        }
    }
    // Takes one snapshot of the framebuffer. The shared_ptr keeps the pixels alive in every copy
    // of the returned function, and shown() reduces each pixel to what a viewer at that byte depth
    // displays.
    std::function<uint32_t(int, int)> screen(int bytes = 4)
    {
        int w = 0, h = 0;
        auto px = std::make_shared<std::vector<uint32_t>>(scene->readScreen(w, h));
        // Row-major index computed in size_t so that y * w cannot overflow int.
        return [px, w, bytes](int x, int y) { return shown((*px)[size_t(y) * size_t(w) + size_t(x)], bytes); };
    }
};

TEST_F(OnXvfb, PlainRoundTripIsExactAt32Bits)
{
    start();
    populate();
    TRdScreenCapture cap(*desktop);
    cap.setScreenBlockCount(3);
    TRdScreenView view;
    drain(cap, view);
    QString bad;
    EXPECT_EQ(mismatches(view, screen(), &bad), 0) << bad.toStdString();
    moveAndScroll(cap, view, 4, 37, 11);
    // A viewer that joins late gets only GetScreen and must still match the screen after all the
    // moves.
    TRdScreenView late;
    late.applyCode(cap.GetScreen());
    EXPECT_EQ(mismatches(late, screen(), &bad), 0) << bad.toStdString();
}

TEST_F(OnXvfb, PlainRoundTripMatchesThePaletteAtLowerDepths)
{
    start();
    populate();
    // Each depth gets its own capture and viewer, and screen(bytes) maps the server's pixels to
    // that depth for the comparison.
    for (int bytes : {2, 1, 0}) {
        TRdScreenCapture cap(*desktop);
        cap.setBPPLimit(bytes);
        TRdScreenView view;
        drain(cap, view);
        QString bad;
        EXPECT_EQ(mismatches(view, screen(bytes), &bad), 0) << bytes << " bytes: " << bad.toStdString();
    }
}

TEST_F(OnXvfb, DamageRoundTripIsExactThroughMovesAndScrolls)
{
    start();
    populate();
    TRdScreenCapture cap(*desktop);
    cap.setMirageDriver(true);
    cap.setScreenBlockCount(2);
    TRdScreenView view;
    drain(cap, view);
    // Checked after draining: the damage path is still on only if the server really reports
    // damage.
    ASSERT_TRUE(cap.MirageDriver()) << "Xvfb reports damage";
    QString bad;
    EXPECT_EQ(mismatches(view, screen(), &bad), 0) << bad.toStdString();
    moveAndScroll(cap, view, 5, 53, 17);
}

TEST_F(OnXvfb, SixteenBitScreenOnBothPaths)
{
    start(640, 480, 16);
    populate();
    // A 16-bit server on both the damage and the plain path; the viewer is expected to report 16
    // bits either way.
    for (bool damage : {false, true}) {
        TRdScreenCapture cap(*desktop);
        cap.setMirageDriver(damage);
        TRdScreenView view;
        drain(cap, view);
        EXPECT_EQ(view.bits(), 16);
        QString bad;
        EXPECT_EQ(mismatches(view, screen(2), &bad), 0) << "damage " << damage << ": " << bad.toStdString();
    }
}

TEST_F(OnXvfb, ScreenResizedThroughRandrSendsTheNewGeometry)
{
    start(1000, 700);
    populate();
    for (bool damage : {false, true}) {
        TRdScreenCapture cap(*desktop);
        cap.setMirageDriver(damage);
        TRdScreenView view;
        drain(cap, view);
        // The first iteration shrinks the screen from 1000x700 to 800x600, so the damage run
        // starts at width 800 and then shrinks to 640x480.
        EXPECT_EQ(view.width(), damage ? 800 : 1000);
        const int w = damage ? 640 : 800, h = damage ? 480 : 600;
        ASSERT_TRUE(scene->resizeScreen(w, h)) << "Xvfb refused the new size";
        // A window drawn after the resize must also reach the viewer at the new size.
        const unsigned long more = scene->window(QRect(500, 300, 200, 150), 0x00AA00);
        scene->drawPattern(more, QRect(0, 0, 200, 150), 9);
        scene->sync();
        drain(cap, view);
        EXPECT_EQ(view.width(), w);
        EXPECT_EQ(view.height(), h);
        QString bad;
        EXPECT_EQ(mismatches(view, screen(), &bad), 0) << bad.toStdString();
    }
}

TEST_F(OnXvfb, DisplayThatGoesAwayIsReportedNotFatal)
{
    start();
    populate();
    TRdScreenCapture cap(*desktop);
    cap.setMirageDriver(true);
    ASSERT_TRUE(cap.GrabScreen());
    scene.reset();
    server->stop();
    // The second failed grab checks that the failure stays reported and does not crash. Mouse
    // calls afterwards must also return safely.
    EXPECT_FALSE(cap.GrabScreen());
    EXPECT_FALSE(cap.GrabScreen());
    EXPECT_TRUE(cap.GetScreenDelta().isEmpty());
    EXPECT_TRUE(cap.LastError().contains(QStringLiteral("lost"))) << cap.LastError().toStdString();
    cap.GrabMouse();
    cap.GetMouseDelta();
}

QStringList g_log;
void keepLog(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    g_log << msg;
}

// The server is built by hand instead of with start(), because the backend must connect over TCP
// while the scene keeps the local display.
TEST_F(OnXvfb, SegmentThatCannotBeAttachedFallsBackToXGetImage)
{
    // Over TCP the server cannot check who owns the segment and refuses it.
    server = std::make_unique<XvfbServer>(640, 480, 24, std::vector<std::string>{"-listen", "tcp", "-ac"});
    ASSERT_TRUE(server->running());
    scene = std::make_unique<X11Scene>(server->display());
    populate();
    QtMessageHandler old = qInstallMessageHandler(keepLog);
    QString error;
    desktop = platform::openX11Desktop(QStringLiteral("127.0.0.1:%1").arg(server->number()), &error);
    ASSERT_TRUE(desktop) << error.toStdString();
    TRdScreenCapture cap(*desktop);
    cap.setScreenBlockCount(4);
    TRdScreenView view;
    drain(cap, view);
    // The old handler is restored before any expectation, so failures still print normally.
    qInstallMessageHandler(old);
    QString bad;
    EXPECT_EQ(mismatches(view, screen(), &bad), 0) << bad.toStdString();
    // Exactly one message names XGetImage, so the fallback is logged once and not on every grab.
    EXPECT_EQ(g_log.filter(QStringLiteral("XGetImage")).size(), 1) << g_log.join(u'\n').toStdString();
}

TEST_F(OnXvfb, PointerShapesAndPosition)
{
    start();
    populate();
    TRdScreenCapture cap(*desktop);
    cap.GrabScreen();
    // A named cursor maps to its standard index, xterm to C=4, and with no fixed region the
    // position comes through unchanged.
    scene->setCursor(XC_xterm, "xterm");
    scene->warpPointer(100, 120);
    cap.GrabMouse();
    auto rec = record(cap.GetMouseDelta());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->asInteger(QStringLiteral("X")), 100);
    EXPECT_EQ(rec->asInteger(QStringLiteral("Y")), 120);
    EXPECT_EQ(rec->asInteger(QStringLiteral("C")), 4);

    // After only a shape change, X stays null while the hot spot and both BMP images are filled.
    scene->setCursor(XC_pirate, nullptr); // no name: a custom image
    cap.GrabMouse();
    auto custom = record(cap.GetMouseDelta());
    ASSERT_TRUE(custom);
    EXPECT_TRUE(custom->isNull(QStringLiteral("X")));
    EXPECT_FALSE(custom->isNull(QStringLiteral("HX")));
    EXPECT_EQ(custom->asByteStream(QStringLiteral("I"))->Data().left(2), "BM");
    EXPECT_EQ(custom->asByteStream(QStringLiteral("M"))->Data().left(2), "BM");
}

} // namespace
