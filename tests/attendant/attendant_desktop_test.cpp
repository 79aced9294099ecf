// A whole desktop session under Xvfb: the desktop host module on the
// customer's display, the real gateway, and the suvento-attendant program
// viewing and controlling it. The attendant's decoded frame must equal the
// display's framebuffer, a click must press a button in a real window and
// typed text must arrive in a real window with the keyboard focus.
#include "X11Probe.h"
#include "X11Scene.h"
#include "attendant_process.h"

#include "desktop/rdScrCapture.h"
#include "platform/X11Desktop.h"
#include "portal/rdpDesktopHost.h"

#include <QImage>

#include <atomic>

using namespace attendant;
using namespace attendant_test;

namespace {

// Registered before any test runs, so a QCoreApplication exists for spinUntil and the process
// helpers to run events on.
const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class AttendantDesktop : public AttendantFixture
{
protected:
    // Every pixel of the shot equals the screen, at 32 bits.
    bool shotShowsScreen(const QString &file, QString &why)
    {
        QImage img(file);
        int w = 0, h = 0;
        const std::vector<uint32_t> screen = scene->readScreen(w, h);
        if (img.width() != w || img.height() != h) {
            why = QStringLiteral("size %1x%2, screen %3x%4").arg(img.width()).arg(img.height()).arg(w).arg(h);
            return false;
        }
        // The attendant's PNG is read back as ARGB, so the alpha byte is masked off before
        // comparing with the screen word at row-major index y*w+x; for w=800, pixel 5,2 is index
        // 1605.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) != screen[size_t(y) * w + x]) {
                    why = QStringLiteral("first difference at %1,%2").arg(x).arg(y);
                    return false;
                }
        return true;
    }

    // Declared before scene, so the scene is destroyed first and its X connection closes while the
    // server still runs.
    x11test::XvfbServer xvfb{800, 600, 24};
    std::unique_ptr<x11test::X11Scene> scene;
};

TEST_F(AttendantDesktop, ViewClickAndTypeThroughTheGateway)
{
    ASSERT_TRUE(xvfb.running());
    scene = std::make_unique<x11test::X11Scene>(xvfb.display());
    ASSERT_TRUE(scene->ok());
    // A window at 20,30 of 300x200 filled with a pattern, and a probe window at 400,300 whose
    // received button presses and typed text the test reads back.
    const unsigned long win = scene->window(QRect(20, 30, 300, 200), 0x204060);
    scene->drawPattern(win, QRect(0, 0, 300, 200), 11);
    x11test::X11Probe field(xvfb.display(), QRect(400, 300, 300, 120));
    ASSERT_TRUE(field.ok());
    scene->sync();

    QString error;
    std::unique_ptr<platform::DesktopBackend> desk = platform::openX11Desktop(xvfb.display(), &error);
    ASSERT_TRUE(desk) << error.toStdString();
    const CustomerName n = customerName("DESK0001", "Padaria Central", "CAIXA01");
    auto client = customerClient(gw.port(), n);
    TRdPDesktopHost host;
    host.setDesktop(desk.get());
    host.setGCaptureLayeredWindows(true);
    QStringList asked;
    // Allows every request and records who asked; the test later expects exactly one request, from
    // the attendant's account.
    host.OnQueryAccess = [&asked](TRdPModule *, const QString &user, bool &allow) {
        asked << user;
        allow = true;
    };
    std::atomic<int> hides{0}, shows{0};
    host.OnWallpaper = [&](bool hide) { ++(hide ? hides : shows); };
    // The hooks are set and the host attached before setActive, so the start of the customer's
    // login cannot be missed.
    host.setClient(client.get());
    bool started = false;
    client->OnStart = [&started](TAbsPortalClient *, TRdValue *) { started = true; };
    client->setActive(true);
    ASSERT_TRUE(spinUntil([&] { return started; }));

    AttendantProcess att;
    att.start(settings(), {}, work);
    // The customer counts as in when an event carries its ID in the id field; join and desk are
    // sent only then.
    ASSERT_TRUE(att.waitFor("customer-in", "id", "DESK0001")) << att.errors().toStdString();
    att.write("join DESK0001");
    att.write("desk");
    ASSERT_TRUE(att.waitFor("desk-open")) << att.kinds().join(",").toStdString();
    ASSERT_TRUE(att.waitFor("desk-image"));
    EXPECT_EQ(asked, QStringList{AttUser});
    EXPECT_EQ(att.find("desk-image")->value("width").toInt(), 800);

    // Full colour, then the shot must equal the framebuffer.
    att.write("chgdesk color=9");
    bool same = false;
    QString why;
    // Frames reach the attendant some time after the colour change, so up to 50 shots are taken
    // until one matches; each shot has its own file name so waitFor matches that shot's event and
    // not an earlier one.
    for (int i = 0; i < 50 && !same; ++i) {
        const QString file = work.filePath(QStringLiteral("shot%1.png").arg(i));
        att.write("shot " + file);
        ASSERT_TRUE(att.waitFor("shot", "file", file)) << att.kinds().join(",").toStdString();
        same = shotShowsScreen(file, why);
    }
    EXPECT_TRUE(same) << why.toStdString();
    // color=9 must leave the host limited to 32-bit colour, the depth the pixel comparison needs.
    EXPECT_EQ(host.GColorLimit(), rdColor32bit);

    // Screen point 450,340 lies inside the probe at 400,300, so the probe must see button 1 at
    // local 50,40.
    att.write("click 450 340");
    ASSERT_TRUE(spinUntil([&] { return !host.LastMouseUser().isEmpty() || att.find("failed"); }))
        << att.kinds().join(",").toStdString();
    ASSERT_FALSE(att.find("failed")) << att.find("failed")->value("message").toString().toStdString();
    EXPECT_TRUE(field.waitButtons({"press 1 50 40", "release 1 50 40"})) << field.buttons().join(", ").toStdString();
    // The probe waits on the X connection: the lines must be out first.
    att.write(QString::fromUtf8("type Olá, mundo! 2026"));
    att.write("key Enter");
    att.process().waitForBytesWritten(10000);
    // Enter is expected as a carriage return after the text, and the accented letter must arrive
    // intact.
    EXPECT_TRUE(field.waitText(QString::fromUtf8("Olá, mundo! 2026\r")))
        << field.text().toStdString() << " / " << att.kinds().join(",").toStdString();
    EXPECT_EQ(host.LastMouseUser(), AttUser);

    // A change on the screen reaches the attendant.
    scene->fill(win, QRect(0, 0, 120, 80), 0xF0E010);
    scene->sync();
    // The fill covered screen 20,30 to 140,110; shots are taken again, under new names, until one
    // shows it.
    same = false;
    for (int i = 0; i < 50 && !same; ++i) {
        const QString file = work.filePath(QStringLiteral("after%1.png").arg(i));
        att.write("shot " + file);
        ASSERT_TRUE(att.waitFor("shot", "file", file));
        same = shotShowsScreen(file, why);
    }
    EXPECT_TRUE(same) << why.toStdString();

    att.write("undesk");
    ASSERT_TRUE(spinUntil([&] { return host.SubscriberCount() == 0; }));
    // The last viewer leaving restores the wallpaper.
    ASSERT_TRUE(spinUntil([&] { return shows == 1; }));
    // The wallpaper requests need the control permission, not a view.
    att.write("hide-wallpaper");
    att.write("show-wallpaper");
    // One show came from the last viewer leaving and one from show-wallpaper, so the totals are
    // one hide and two shows.
    ASSERT_TRUE(spinUntil([&] { return hides == 1 && shows == 2; }));
    EXPECT_EQ(host.SubscriberCount(), 0);
    att.write("quit");
    // After quit the program must exit normally with code 0; finish gives -1 if it is still
    // running and -2 if it crashed.
    EXPECT_EQ(att.finish(), 0) << att.errors().toStdString();
    client->setActive(false);
}

// Runs the console in-process without a runner; each refused line must parse, so its error comes
// from execute and is checked by a fragment of its text.
TEST_F(AttendantDesktop, CommandsRefusedBeforeTheDesktopIsOpen)
{
    const CustomerName n = customerName("DESK0002", "Mercado", "PDV2");
    auto client = loginCustomer(n);
    AttendantConsole console(settings());
    console.start();
    ASSERT_TRUE(spinUntil([&] { return console.customers().size() == 1; }));
    auto refused = [&console](const char *line) {
        Command c;
        QString error;
        EXPECT_TRUE(parseCommandLine(QString::fromUtf8(line), c, error)) << line << ": " << error.toStdString();
        const bool ok = console.execute(c, error);
        return ok ? QString() : error;
    };
    // Before a join, desktop commands are refused for want of a customer; after it, for want of an
    // open desktop or an image.
    EXPECT_TRUE(refused("click 1 1").contains("no customer joined"));
    Command join;
    QString error;
    ASSERT_TRUE(parseCommandLine("join DESK0002", join, error));
    ASSERT_TRUE(console.execute(join, error)) << error.toStdString();
    EXPECT_TRUE(refused("click 1 1").contains("not open"));
    EXPECT_TRUE(refused("shot x.png").contains("no image"));
    // Bad key names and malformed chgdesk fields parse but are refused when executed.
    EXPECT_TRUE(refused("key Nope").contains("unknown key"));
    EXPECT_TRUE(refused("chgdesk color").contains("FIELD=VALUE"));
    EXPECT_TRUE(refused("chgdesk frobs=1").contains("unknown desktop setting"));
    EXPECT_TRUE(refused("chgdesk color=red").contains("whole number"));
    EXPECT_TRUE(refused("chgdesk mirror=maybe").contains("on or off"));
    console.stop();
    client->setActive(false);
}

} // namespace
