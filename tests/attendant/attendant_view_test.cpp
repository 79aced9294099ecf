// The attendant's desktop window under Xvfb with real components: the
// desktop host module on the customer's display, the real gateway, and the
// console with its view window on a second display, driven there with real
// input (XTest). The window's picture must equal the customer's screen, a
// click on the scaled picture must press a button at the matching place of
// a real window on the customer's display, keys typed into the window must
// arrive in a real window there, and closing the window must leave no key
// held on the customer's side.
#include "X11Probe.h"
#include "X11Scene.h"
#include "attendant_process.h"

#include "attendant/AttendantDesktop.h"
#include "attendant/AttendantView.h"
#include "platform/X11Desktop.h"
#include "platform/X11Input.h"
#include "portal/rdpDesktopHost.h"
#include "portal/rdpDesktopViewer.h"

#include <QApplication>
#include <QRegularExpression>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <optional>

using namespace attendant;
using namespace attendant_test;

namespace {

// The attendant's display, with the application's windows on it.
class ViewEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        xvfb = std::make_unique<x11test::XvfbServer>(1280, 1024, 24);
        ASSERT_TRUE(xvfb->running());
        qputenv("DISPLAY", xvfb->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "attendant_view_test";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override
    {
        app.reset();
        xvfb.reset();
    }
    static inline std::unique_ptr<x11test::XvfbServer> xvfb;
    std::unique_ptr<QApplication> app;
};

const auto *env = ::testing::AddGlobalTestEnvironment(new ViewEnvironment);

// An X connection of the test's own, closed with the object.
struct XConnection
{
    explicit XConnection(const QString &display) : dpy(XOpenDisplay(display.toLocal8Bit().constData())) {}
    ~XConnection()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    bool keyDown(KeySym sym) const
    {
        char keys[32] = {};
        XQueryKeymap(dpy, keys);
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        return code && (keys[code / 8] & (1 << (code % 8)));
    }
    Display *dpy;
};

class AttendantViewTest : public AttendantFixture
{
protected:
    void SetUp() override
    {
        AttendantFixture::SetUp();
        ASSERT_TRUE(customerScreen.running());
        scene = std::make_unique<x11test::X11Scene>(customerScreen.display());
        ASSERT_TRUE(scene->ok());
        attendantScreen = std::make_unique<x11test::X11Scene>(ViewEnvironment::xvfb->display());
        ASSERT_TRUE(attendantScreen->ok());
        attendantInput = std::make_unique<XConnection>(ViewEnvironment::xvfb->display());
        ASSERT_TRUE(attendantInput->dpy);
        keyboard = platform::openX11Input(attendantInput->dpy, [] { return false; });
        ASSERT_TRUE(keyboard);
    }
    void TearDown() override
    {
        keyboard.reset();
        attendantInput.reset();
    }

    bool run(AttendantConsole &console, const QString &line)
    {
        Command c;
        QString error;
        if (!parseCommandLine(line, c, error) || !console.execute(c, error)) {
            ADD_FAILURE() << line.toStdString() << ": " << error.toStdString();
            return false;
        }
        return true;
    }

    // The picture's place on the attendant's screen.
    static QRect onScreen(const AttendantView &view)
    {
        const QRect r = view.pictureRect();
        return QRect(view.picture()->mapToGlobal(r.topLeft()), r.size());
    }

    // Whether the attendant's screen shows the customer's screen 1:1 at
    // where, pixel for pixel.
    bool showsCustomerScreen(const QRect &where, QString &why)
    {
        int cw = 0, ch = 0, aw = 0, ah = 0;
        const std::vector<uint32_t> customer = scene->readScreen(cw, ch);
        const std::vector<uint32_t> attendant = attendantScreen->readScreen(aw, ah);
        if (where.size() != QSize(cw, ch) || !QRect(0, 0, aw, ah).contains(where)) {
            why = QStringLiteral("picture %1x%2 at %3,%4")
                      .arg(where.width())
                      .arg(where.height())
                      .arg(where.x())
                      .arg(where.y());
            return false;
        }
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x)
                if (customer[size_t(y) * cw + x] !=
                    attendant[size_t(where.y() + y) * aw + where.x() + x]) {
                    why = QStringLiteral("first difference at %1,%2").arg(x).arg(y);
                    return false;
                }
        return true;
    }

    // Presses and releases a key of the attendant's keyboard (a virtual-key
    // code), or types a character with the modifiers its key needs.
    void press(int vk, bool down)
    {
        keyboard->key(vk, down);
        keyboard->flush();
    }
    void typeOnAttendantKeyboard(const QString &text)
    {
        for (const char32_t ch : text.toUcs4()) {
            const auto k = keyboard->keyFor(ch);
            ASSERT_TRUE(k) << int(ch);
            if (k->shift & 1)
                press(16, true);
            keyboard->typedKey(*k, true);
            keyboard->typedKey(*k, false);
            if (k->shift & 1)
                press(16, false);
            keyboard->flush();
        }
    }

    // Where the customer's screen shows 1:1 on the attendant's screen; none
    // when it does not.
    std::optional<QPoint> findCustomerScreen()
    {
        int cw = 0, ch = 0, aw = 0, ah = 0;
        const std::vector<uint32_t> c = scene->readScreen(cw, ch);
        const std::vector<uint32_t> a = attendantScreen->readScreen(aw, ah);
        for (int y0 = 0; y0 + ch <= ah; ++y0)
            for (int x0 = 0; x0 + cw <= aw; ++x0) {
                bool same = true;
                for (int y = 0; y < ch && same; ++y)
                    same = std::equal(c.begin() + qsizetype(y) * cw, c.begin() + qsizetype(y + 1) * cw,
                                      a.begin() + qsizetype(y0 + y) * aw + x0);
                if (same)
                    return QPoint(x0, y0);
            }
        return std::nullopt;
    }

    // The customer's desktop host with a window and a probe on its display.
    struct Customer
    {
        Customer(AttendantViewTest &t, const QString &id)
            : field(t.customerScreen.display(), QRect(300, 200, 300, 150))
        {
            win = t.scene->window(QRect(10, 10, 260, 160), 0x204060);
            t.scene->drawPattern(win, QRect(0, 0, 260, 160), 5);
            t.scene->sync();
            QString error;
            desk = platform::openX11Desktop(t.customerScreen.display(), &error);
            EXPECT_TRUE(desk) << error.toStdString();
            client = customerClient(t.gw.port(), customerName(id, "Padaria Central", "CAIXA01"));
            host.setDesktop(desk.get());
            host.setGCaptureLayeredWindows(true);
            bool started = false;
            client->OnStart = [&started](TAbsPortalClient *, TRdValue *) { started = true; };
            host.setClient(client.get());
            client->setActive(true);
            EXPECT_TRUE(spinUntil([&] { return started; }));
            client->OnStart = nullptr;
        }
        ~Customer() { client->setActive(false); }
        // Waits until the probe saw n button events.
        bool buttons(int n)
        {
            return spinUntil([&] {
                field.pump(20);
                return field.buttons().size() >= n;
            });
        }
        bool text(const QString &t)
        {
            return spinUntil([&] {
                field.pump(20);
                return field.text() == t;
            });
        }

        unsigned long win = 0;
        x11test::X11Probe field;
        std::unique_ptr<platform::DesktopBackend> desk;
        std::unique_ptr<TRdHttpPortalClient> client;
        TRdPDesktopHost host;
    };

    static quint64 framesShown(const AttendantView &view, double *perSecond = nullptr)
    {
        static const QRegularExpression re(QStringLiteral("([0-9.]+) frames/s, .*/s, ([0-9]+) frames"));
        const auto m = re.match(view.statusText());
        if (perSecond)
            *perSecond = m.hasMatch() ? m.captured(1).toDouble() : 0;
        return m.hasMatch() ? m.captured(2).toULongLong() : 0;
    }

    x11test::XvfbServer customerScreen{640, 400, 24};
    std::unique_ptr<x11test::X11Scene> scene, attendantScreen;
    std::unique_ptr<XConnection> attendantInput;
    std::unique_ptr<platform::InputSink> keyboard;
};

TEST_F(AttendantViewTest, ShowsTheScreenAndSendsTheAttendantsMouseAndKeys)
{
    Customer customer(*this, "VIEW0001");
    ASSERT_TRUE(customer.field.ok());
    const unsigned long win = customer.win;
    x11test::X11Probe &field = customer.field;
    TRdPDesktopHost &host = customer.host;

    AttendantConsole console(settings());
    AttendantView view(console.desktop());
    console.start();
    ASSERT_TRUE(spinUntil([&] { return console.customers().size() == 1; }));
    ASSERT_TRUE(run(console, "join VIEW0001"));
    ASSERT_TRUE(run(console, "desk"));
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(view.statusText().contains("Padaria Central [VIEW0001]")) << view.statusText().toStdString();
    ASSERT_TRUE(spinUntil([&] { return view.statusText().contains("| viewing |") && !view.pictureRect().isEmpty(); }))
        << view.statusText().toStdString();
    ASSERT_TRUE(run(console, "chgdesk color=9"));

    // Room enough: the picture is shown 1:1 and equals the customer's screen.
    ASSERT_TRUE(spinUntil([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }));
    QString why;
    EXPECT_TRUE(spinUntil([&] { return showsCustomerScreen(onScreen(view), why); }, 30000)) << why.toStdString();

    // The frame counter in the status bar moves while the screen changes.
    const quint64 before = framesShown(view);
    double fps = 0;
    uint32_t colour = 0x101010;
    EXPECT_TRUE(spinUntil([&] {
        scene->fill(win, QRect(0, 0, 60, 40), colour += 0x030507);
        scene->sync();
        return framesShown(view, &fps) > before && fps > 0;
    })) << view.statusText().toStdString();

    // Smaller than the picture: scaled down, aspect kept.
    view.resize(400, 300);
    ASSERT_TRUE(spinUntil([&] { return view.pictureRect().width() < 640; }));
    const QRect r = onScreen(view);
    EXPECT_NEAR(double(r.width()) / r.height(), 640.0 / 400.0, 0.02);

    // A left click on the picture over the customer's probe window, at its
    // middle: the customer's side gets it at the matching place.
    const QPoint target(450, 275);
    const QPoint at(r.x() + target.x() * r.width() / 640, r.y() + target.y() * r.height() / 400);
    keyboard->moveTo(at.x(), at.y());
    keyboard->button(0, true);
    keyboard->button(0, false);
    keyboard->flush();
    ASSERT_TRUE(customer.buttons(2)) << field.buttons().join(", ").toStdString();
    const QStringList b = field.buttons();
    // The window pixel clicked covers these customer pixels.
    const int x0 = (at.x() - r.x()) * 640 / r.width() - 300, x1 = (at.x() - r.x() + 1) * 640 / r.width() - 300;
    const int y0 = (at.y() - r.y()) * 400 / r.height() - 200, y1 = (at.y() - r.y() + 1) * 400 / r.height() - 200;
    for (int i = 0; i < 2; ++i) {
        const QStringList w = b[i].split(u' ');
        ASSERT_EQ(w.size(), 4) << b[i].toStdString();
        EXPECT_EQ(w[0], i == 0 ? "press" : "release");
        EXPECT_EQ(w[1], "1");
        EXPECT_TRUE(w[2].toInt() >= x0 && w[2].toInt() <= x1) << b[i].toStdString() << " x in " << x0 << ".." << x1;
        EXPECT_TRUE(w[3].toInt() >= y0 && w[3].toInt() <= y1) << b[i].toStdString() << " y in " << y0 << ".." << y1;
    }

    // Keys typed into the focused window arrive in the probe, which has the
    // customer's focus since the click.
    view.activateWindow();
    ASSERT_TRUE(spinUntil([&] { return view.isActiveWindow(); }));
    typeOnAttendantKeyboard(QString::fromUtf8("Olá, Mundo! 2026"));
    press(13, true);
    press(13, false);
    EXPECT_TRUE(customer.text(QString::fromUtf8("Olá, Mundo! 2026\r"))) << field.text().toStdString();

    // The keys the attendant's own desktop keeps for itself go through the
    // tool bar: "Copy" presses Ctrl+C in the customer's window.
    QWidget *copy = view.specialKeyButton(QStringLiteral("COPY"));
    ASSERT_TRUE(copy && copy->isEnabled());
    const QPoint button = copy->mapToGlobal(copy->rect().center());
    keyboard->moveTo(button.x(), button.y());
    keyboard->button(0, true);
    keyboard->button(0, false);
    keyboard->flush();
    EXPECT_TRUE(customer.text(QString::fromUtf8("Olá, Mundo! 2026\rc"))) << field.text().toStdString();
    EXPECT_TRUE(spinUntil([&] { return view.picture()->hasFocus(); }));

    // A key held when the picture loses the focus is let go on the
    // customer's side while the view goes on; closing the window leaves
    // the desktop.
    XConnection customerKeys(customerScreen.display());
    press(116, true);
    ASSERT_TRUE(spinUntil([&] { return customerKeys.keyDown(XK_F5); }));
    view.picture()->clearFocus();
    EXPECT_TRUE(spinUntil([&] { return !customerKeys.keyDown(XK_F5); }));
    EXPECT_EQ(host.SubscriberCount(), 1);
    press(116, false);
    view.close();
    ASSERT_TRUE(spinUntil([&] { return host.SubscriberCount() == 0; }));
    EXPECT_TRUE(spinUntil([&] { return !console.desktop().viewer().Viewing(); }));
    EXPECT_TRUE(view.isHidden());

    console.stop();
}

// The program itself with --view: "desk" opens its window on the attendant's
// display, showing the customer's screen 1:1; a click and keys there reach
// the customer's windows at the same place.
TEST_F(AttendantViewTest, TheProgramsWindowShowsAndControlsTheDesktop)
{
    Customer customer(*this, "VIEW0002");
    ASSERT_TRUE(customer.field.ok());
    AttendantProcess att;
    att.start(settings(), {"--view"}, work);
    ASSERT_TRUE(att.waitFor("customer-in", "id", "VIEW0002")) << att.errors().toStdString();
    att.write("join VIEW0002");
    att.write("desk");
    att.write("wait desk-open");
    att.write("chgdesk color=9");
    ASSERT_TRUE(att.waitFor("desk-image")) << att.kinds().join(",").toStdString();
    std::optional<QPoint> origin;
    ASSERT_TRUE(spinUntil([&] { return (origin = findCustomerScreen()).has_value(); }, 30000))
        << att.kinds().join(",").toStdString();

    // Each button, then the wheel, at points of the probe window.
    const struct {
        int button;  // the input's: 0 left, 1 right, 2 middle; -1 the wheel
        QPoint at;   // on the customer's screen
        const char *seen;
    } clicks[] = {
        {0, {400, 250}, "1 100 50"},
        {1, {310, 210}, "3 10 10"},
        {2, {599, 349}, "2 299 149"},
        {-1, {450, 300}, "4 150 100"},
    };
    QStringList expected;
    for (const auto &c : clicks) {
        keyboard->moveTo(origin->x() + c.at.x(), origin->y() + c.at.y());
        if (c.button < 0) {
            keyboard->wheel(120);
        } else {
            keyboard->button(c.button, true);
            keyboard->button(c.button, false);
        }
        keyboard->flush();
        expected << QStringLiteral("press ") + QLatin1String(c.seen)
                 << QStringLiteral("release ") + QLatin1String(c.seen);
        ASSERT_TRUE(customer.buttons(int(expected.size()))) << customer.field.buttons().join(", ").toStdString();
    }
    EXPECT_EQ(customer.field.buttons(), expected);
    typeOnAttendantKeyboard(QStringLiteral("Tudo certo?"));
    EXPECT_TRUE(customer.text(QStringLiteral("Tudo certo?"))) << customer.field.text().toStdString();

    att.write("undesk");
    ASSERT_TRUE(att.waitFor("desk-close"));
    att.write("quit");
    EXPECT_EQ(att.finish(), 0) << att.errors().toStdString();
}

} // namespace
