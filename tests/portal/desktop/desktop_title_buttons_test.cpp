// Remote clicks on this program's own title buttons, on a private Xvfb: a
// real frameless Qt window registers its buttons, the desktop host on the
// X11 desktop gets "mouse" records from a connection thread, and the
// clicks that are not the window's reach the display through XTest.
#include "X11Probe.h"
#include "X11Scene.h"
#include "Wait.h"
#include "controls/TitleButtons.h"
#include "desktop/rdScrCapture.h"
#include "platform/X11Desktop.h"
#include "portal/rdpDesktopHost.h"
#include "rd/rdInfo.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using x11test::XvfbServer;

// A frameless window with its own minimize and close buttons and one more
// button; it records what reaches it. Its close path, like the customer's
// window, handles the close and stays open.
class Window : public QWidget
{
public:
    Window()
    {
        setWindowFlags(Qt::FramelessWindowHint);
        setGeometry(100, 100, 300, 200);
        for (auto [b, name, r] : {std::tuple{&minimize, "minimize", QRect(200, 0, 30, 30)},
                                  std::tuple{&close, "close", QRect(260, 0, 30, 30)},
                                  std::tuple{&other, "other", QRect(20, 100, 100, 30)}}) {
            *b = new QPushButton(name, this);
            (*b)->setGeometry(r);
            const QString n = QString::fromLatin1(name);
            connect(*b, &QPushButton::pressed, this, [this, n] { events << "pressed " + n; });
            connect(*b, &QPushButton::clicked, this, [this, n] { events << "clicked " + n; });
        }
        registerTitleButtons(this, minimize, nullptr, close);
    }
    QPoint centre(QWidget *w) const { return w->mapToGlobal(w->rect().center()); }

    QPushButton *minimize = nullptr, *close = nullptr, *other = nullptr;
    QStringList events;

protected:
    void closeEvent(QCloseEvent *e) override
    {
        events << "close";
        e->ignore();
    }
    void changeEvent(QEvent *e) override
    {
        if (e->type() == QEvent::WindowStateChange && isMinimized())
            events << "minimized";
        QWidget::changeEvent(e);
    }
};

struct TitleButtons : ::testing::Test {
    static void SetUpTestSuite()
    {
        xvfb = new XvfbServer(640, 480, 24);
        qputenv("DISPLAY", xvfb->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "title-buttons-test";
        static char *argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete app;
        delete xvfb;
    }
    void SetUp() override
    {
        ASSERT_TRUE(xvfb->running());
        QString error;
        desk = platform::openX11Desktop(xvfb->display(), &error);
        ASSERT_TRUE(desk && desk->input()) << error.toStdString();
        host.setDesktop(desk.get());
        host.Notify_Start(nullptr, nullptr);
        ASSERT_TRUE(host.HasCapture());
        host.SetSubscribed("viewer", true);
        window.show();
        ASSERT_TRUE(testsupport::waitUntil([this] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    }
    void mouse(const char *field, const QPoint &p)
    {
        auto f = std::make_unique<TRdFunctionInfo>("mouse");
        f->setAsInteger(field, 1);
        f->setAsInteger("x", p.x());
        f->setAsInteger("y", p.y());
        host.Notify_BeforeData(nullptr);
        host.Notify_DataFromUser(nullptr, "viewer", f.get());
        host.Notify_AfterData(nullptr);
    }
    // A viewer's left click, received on a connection thread while this
    // (the window's) thread runs its events.
    void click(const QPoint &p)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            mouse("d", p);
            mouse("u", p);
            done = true;
        });
        const bool finished = testsupport::waitUntil([&] { return done.load(); });
        t.join();
        ASSERT_TRUE(finished);
    }
    // Clicks the other button and waits until the window has seen count
    // events: the display delivers in order, so anything injected before
    // that click is among them.
    void settle(qsizetype count)
    {
        click(window.centre(window.other));
        testsupport::waitUntil([&] { return window.events.size() >= count; });
    }

    static inline XvfbServer *xvfb = nullptr;
    static inline QApplication *app = nullptr;
    std::unique_ptr<platform::DesktopBackend> desk;
    TRdPDesktopHost host;
    Window window;
};

TEST_F(TitleButtons, ClicksOnTheWindowsOwnButtonsRunItsCommandsOthersAreInjected)
{
    struct Case {
        const char *name;
        QPushButton *Window::*button;
        QStringList events; // what the window saw, up to the next injected click
    };
    const Case cases[] = {
        {"close", &Window::close, {"close", "pressed other", "clicked other"}},
        {"minimize", &Window::minimize, {"minimized", "pressed other", "clicked other"}},
        {"other", &Window::other, {"pressed other", "clicked other", "pressed other", "clicked other"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window.events.clear();
        window.showNormal();
        ASSERT_TRUE(testsupport::waitUntil([this] { return window.isVisible() && !window.isMinimized(); }));
        click(window.centre(window.*c.button));
        settle(c.events.size());
        EXPECT_EQ(window.events, c.events);
    }
}

TEST_F(TitleButtons, AWindowOverTheButtonTakesTheClick)
{
    const QPoint p = window.centre(window.close);
    x11test::X11Probe cover(xvfb->display(), QRect(p - QPoint(20, 20), QSize(40, 40)));
    ASSERT_TRUE(cover.ok());
    click(p);
    EXPECT_TRUE(cover.waitButtons({"press 1 20 20", "release 1 20 20"})) << cover.buttons().join(", ").toStdString();
    EXPECT_FALSE(window.events.contains("close"));
}

TEST_F(TitleButtons, AReleaseAfterAPressThatReachedTheDesktopGoesThereToo)
{
    // Pressed beside the button, released on it: the release lets go of
    // the pressed button instead of closing the window.
    mouse("d", window.centre(window.other));
    mouse("u", window.centre(window.close));
    EXPECT_FALSE(window.events.contains("close"));
    EXPECT_TRUE(host.WithCapture([](TRdScreenCapture &s) { EXPECT_FALSE(s.ButtonHeld(0)); }));
    settle(3);
    EXPECT_EQ(window.events, (QStringList{"pressed other", "pressed other", "clicked other"}));
}

} // namespace
