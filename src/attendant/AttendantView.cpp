/*
 * Turns the desktop frames of AttendantDesktop into a scaled picture, and turns the attendant's
 * mouse and keys on that picture into calls on its TRdPDesktopViewer, inside a window that follows
 * the desktop's OnView events. AttendantView owns the status bar, the special-key tool bar and a
 * once-a-second rate timer, and hands frames to ViewPicture, which fetches the image lazily at
 * paint time. ViewPicture records what it has pressed on the customer's side (buttons in FButtons,
 * keys in FHeldKeys), so releaseAll can let go of all of it on focus loss, "undesk", "desk-close"
 * or close. Pointer moves are coalesced through a single-shot timer. They are flushed before wheel
 * and key input, and dropped before button presses and releases, which carry their own position.
 */
#include "attendant/AttendantView.h"

#include "attendant/AttendantConsole.h"
#include "attendant/AttendantDesktop.h"
#include "attendant/AttendantEvents.h"
#include "platform/X11Input.h"
#include "portal/rdpDesktopViewer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>

namespace attendant {

namespace {

// Interval of the pointer moves sent while the mouse moves (ms).
constexpr int MoveInterval = 15;

Display *x11Display()
{
    // Null outside X11 or before the application exists, which makes virtualKey skip the keycode
    // lookup.
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// These are the button numbers the viewer takes; 0 means a button that is not sent, and FButtons
// keeps bit 1 << n for each sent button.
int buttonOf(Qt::MouseButton b)
{
    switch (b) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 2;
    case Qt::MiddleButton:
        return 3;
    default:
        return 0;
    }
}

bool isModifierOrLock(int vk)
{
    // Keys in this set still go with typed text, but keyPressEvent then sends 0 instead of them as
    // the key hint.
    return vk == 16 || vk == 17 || vk == 18 || vk == 20 || vk == 144;
}

// Text a key typed that the customer's side should type as characters.
bool typable(const QString &text)
{
    if (text.isEmpty())
        return false;
    // Any control character, such as the carriage return of Enter, makes the whole text go as a
    // key instead.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

}  // namespace

bool displayAvailable(QString &why)
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // A platform other than xcb is taken as able to show windows without opening anything; only
    // xcb, or no platform set, needs a reachable X display.
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) {
        why = QStringLiteral("no display (DISPLAY is not set)");
        return false;
    }
    // Opening a connection and closing it at once is the test; main calls this before QApplication
    // exists, so a failure is reported as a usage error.
    Display *d = XOpenDisplay(name.constData());
    if (!d) {
        why = QStringLiteral("cannot open the display %1").arg(QString::fromLocal8Bit(name));
        return false;
    }
    XCloseDisplay(d);
    return true;
}

QRect fitPicture(const QSize &image, const QRect &area)
{
    if (image.isEmpty() || area.isEmpty())
        return QRect();
    // Example: a 1920 x 1080 image in an 800 x 600 area gives s = min(1, 0.4167, 0.5556), so 800 x
    // 450 at y 75; a 640 x 480 image stays 640 x 480 at (80, 60).
    const double s = std::min({1.0, double(area.width()) / image.width(), double(area.height()) / image.height()});
    // At least 1 pixel, so a very thin picture still gets a non-empty rectangle.
    const int w = std::max(1, int(std::lround(image.width() * s)));
    const int h = std::max(1, int(std::lround(image.height() * s)));
    return QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
}

// ---------------------------------------------------------------- picture

ViewPicture::ViewPicture(AttendantDesktop &desktop, QWidget *parent) : QWidget(parent), FDesktop(desktop)
{
    // Strong focus lets a click or Tab give the picture the keyboard, and mouse tracking delivers
    // moves with no button held.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // paintEvent fills the whole widget itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
    // mouseMoveEvent starts the timer on the first move and flushMove sends the latest point when
    // it fires, so moves go out at most every MoveInterval ms.
    FMoveTimer.setSingleShot(true);
    FMoveTimer.setInterval(MoveInterval);
    QObject::connect(&FMoveTimer, &QTimer::timeout, this, [this] { flushMove(); });
}

TRdPDesktopViewer &ViewPicture::viewer() const
{
    return FDesktop.viewer();
}

bool ViewPicture::live() const
{
    // Input needs both an open view and a picture, since toScreen maps through the picture's size.
    return viewer().Viewing() && !FImage.isNull();
}

void ViewPicture::frameArrived()
{
    // Later frames only mark the picture dirty and ask for a paint, so several frames between two
    // paints cost one call to FDesktop.image().
    FDirty = true;
    // The first picture at once: the window is sized after it.
    if (FImage.isNull())
        fetch();
    update();
}

void ViewPicture::fetch() const
{
    // The function is const with mutable members so the paint path can refresh the picture; a null
    // image from the desktop keeps the last picture while still clearing FDirty.
    if (!FDirty)
        return;
    FDirty = false;
    QImage img = FDesktop.image();
    if (!img.isNull())
        FImage = std::move(img);
}

void ViewPicture::clear()
{
    // Dropping the image also empties pictureRect, so toScreen maps nothing and live() is false
    // until the next frame.
    FImage = QImage();
    FDirty = false;
    FPendingMove.reset();
    FMoveTimer.stop();
    update();
}

void ViewPicture::paintEvent(QPaintEvent *)
{
    fetch();
    QPainter p(this);
    // The grey fill shows around the letterboxed picture.
    p.fillRect(rect(), QColor(0x30, 0x30, 0x30));
    if (FImage.isNull())
        return;
    const QRect r = pictureRect();
    // The picture is drawn 1:1 when it fits unscaled; only a shrunk picture pays for smooth
    // scaling.
    if (r.size() == FImage.size()) {
        p.drawImage(r.topLeft(), FImage);
    } else {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(r, FImage);
    }
}

std::optional<QPoint> ViewPicture::toScreen(const QPointF &pos, bool clamp) const
{
    const QRect r = pictureRect();
    if (r.isEmpty())
        return std::nullopt;
    // The middle of the window pixel, in picture pixels.
    int x = int(std::floor((pos.x() - r.x() + 0.5) * FImage.width() / r.width()));
    int y = int(std::floor((pos.y() - r.y() + 0.5) * FImage.height() / r.height()));
    // Example: picture rect (0, 75, 800, 450) for a 1920 x 1080 image; window point (400, 300)
    // gives x = floor(400.5 * 2.4) = 961 and y = floor(225.5 * 2.4) = 541, while y 50 gives -59,
    // outside.
    const bool inside = x >= 0 && y >= 0 && x < FImage.width() && y < FImage.height();
    if (!inside && !clamp)
        return std::nullopt;
    // Clamping keeps a drag that leaves the picture on its nearest edge pixel.
    x = std::clamp(x, 0, FImage.width() - 1);
    y = std::clamp(y, 0, FImage.height() - 1);
    return QPoint(x, y);
}

void ViewPicture::flushMove()
{
    FMoveTimer.stop();
    if (!FPendingMove)
        return;
    const QPoint p = *FPendingMove;
    FPendingMove.reset();
    // The point is dropped, not kept, when the view has closed.
    if (viewer().Viewing())
        viewer().MouseMove(p.x(), p.y());
}

void ViewPicture::mousePressEvent(QMouseEvent *e)
{
    // The click takes the keyboard even when it sends nothing, so a click on the grey border still
    // focuses the picture.
    setFocus(Qt::MouseFocusReason);
    const int b = buttonOf(e->button());
    const auto at = toScreen(e->position(), false);
    // Presses off the picture, of other buttons, or with no live view are not sent, and so are not
    // recorded in FButtons.
    if (!b || !at || !live())
        return;
    // The press carries its own position, so a pending move is dropped rather than sent after it.
    FPendingMove.reset();
    FMoveTimer.stop();
    // Bit 1 << b, so left, right and middle are 2, 4 and 8.
    FButtons |= 1 << b;
    viewer().MouseDown(at->x(), at->y(), b);
}

void ViewPicture::mouseReleaseEvent(QMouseEvent *e)
{
    const int b = buttonOf(e->button());
    // Only buttons whose press was sent are released, so the customer's side never gets an
    // unmatched release.
    if (!b || !(FButtons & (1 << b)))
        return;
    FButtons &= ~(1 << b);
    // A drag that ends off the picture ends at its edge.
    const auto at = toScreen(e->position(), true);
    FPendingMove.reset();
    FMoveTimer.stop();
    if (at && viewer().Viewing())
        viewer().MouseUp(at->x(), at->y(), b);
}

void ViewPicture::mouseMoveEvent(QMouseEvent *e)
{
    // Without a held button, moves are sent only while this window is active, so hovering over an
    // inactive window does not move the customer's pointer.
    if (!live() || (!FButtons && !window()->isActiveWindow()))
        return;
    // With a button held the point is clamped, so a drag goes on along the edge instead of
    // stopping.
    const auto at = toScreen(e->position(), FButtons != 0);
    if (!at)
        return;
    // Further moves before the timer fires only replace the point, so the customer gets the latest
    // position, not every step.
    FPendingMove = *at;
    if (!FMoveTimer.isActive())
        FMoveTimer.start();
}

void ViewPicture::wheelEvent(QWheelEvent *e)
{
    const int amount = e->angleDelta().y();
    // Only vertical wheel turns over the picture are sent, as the raw angle delta.
    if (!live() || amount == 0 || !toScreen(e->position(), false))
        return;
    // The pending move goes first, so the wheel acts where the pointer last was.
    flushMove();
    viewer().MouseWheel(amount);
}

int ViewPicture::virtualKey(const QKeyEvent *e) const
{
    // The key itself, whatever the modifiers make of it.
    if (Display *d = x11Display())
        if (const int vk = platform::vkOfKeyCode(d, e->nativeScanCode()))
            return vk;
    // Without a usable keycode, the key symbol Qt reports is tried, then Qt's own key code.
    if (const int vk = platform::vkOfKeySym(e->nativeVirtualKey()))
        return vk;
    const int k = e->key();
    // Qt's codes for A to Z and 0 to 9 equal their ASCII codes, so they pass through as they are.
    if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))
        return k;
    return 0;
}

void ViewPicture::keyPressEvent(QKeyEvent *e)
{
    if (!live())
        return;
    flushMove();
    const int vk = virtualKey(e);
    // Characters go as text, which the customer's side types on its own
    // layout; keys that type nothing, and chords with Control or Alt, go
    // as keys.
    const bool chord = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Example: Shift+a types "A" and goes through TypeText; Ctrl+C is a chord and its text is a
    // control character, so it goes as KeyDown.
    if (typable(e->text()) && !chord) {
        viewer().TypeText(e->text(), vk > 0 && !isModifierOrLock(vk) ? vk : 0);
        return;
    }
    // Keys with no code found are dropped, and are not recorded for release.
    if (vk <= 0)
        return;
    // Held keys are indexed by scan code, or by Qt key when there is none, so the release finds
    // the code the press sent even if modifiers changed key() in between.
    const quint32 id = e->nativeScanCode() ? e->nativeScanCode() : quint32(e->key());
    // An auto-repeat press overwrites the same entry and sends KeyDown again.
    FHeldKeys[id] = vk;
    viewer().KeyDown(vk);
}

void ViewPicture::keyReleaseEvent(QKeyEvent *e)
{
    // Auto-repeat releases are skipped, so the key stays held on the customer's side while it
    // repeats.
    if (e->isAutoRepeat())
        return;
    const quint32 id = e->nativeScanCode() ? e->nativeScanCode() : quint32(e->key());
    const auto it = FHeldKeys.find(id);
    // Keys sent as text, or pressed before the picture had focus, have no entry and send nothing.
    if (it == FHeldKeys.end())
        return;
    const int vk = it->second;
    FHeldKeys.erase(it);
    if (viewer().Viewing())
        viewer().KeyUp(vk);
}

void ViewPicture::focusOutEvent(QFocusEvent *e)
{
    // Losing the keyboard, e.g. to the attendant's own Alt+Tab, would otherwise leave keys and
    // buttons stuck down on the customer's side.
    releaseAll();
    QWidget::focusOutEvent(e);
}

void ViewPicture::releaseAll()
{
    flushMove();
    // Keys and buttons are forgotten even when the view is already closed; only the KeyUp and
    // MouseUp calls need it open.
    const bool on = viewer().Viewing();
    for (const auto &[id, vk] : FHeldKeys)
        if (on)
            viewer().KeyUp(vk);
    FHeldKeys.clear();
    for (int b = 1; b <= 3; ++b)
        if ((FButtons & (1 << b)) && on) {
            // There is no event position here, so each button is released where the viewer's
            // pointer already is.
            const QPoint p = viewer().Pointer();
            viewer().MouseUp(p.x(), p.y(), b);
        }
    FButtons = 0;
}

// ----------------------------------------------------------------- window

AttendantView::AttendantView(AttendantDesktop &desktop) : FDesktop(desktop)
{
    setWindowTitle(QStringLiteral("Suvento"));
    FPicture = new ViewPicture(desktop, this);
    setCentralWidget(FPicture);
    FWho = new QLabel(this);
    FState = new QLabel(this);
    FRates = new QLabel(this);
    statusBar()->addWidget(FWho);
    // Stretch 1 gives the state label the spare room; the rates label sits at the right as a
    // permanent widget.
    statusBar()->addWidget(FState, 1);
    statusBar()->addPermanentWidget(FRates);
    statusBar()->setSizeGripEnabled(true);

    FKeys = addToolBar(QStringLiteral("Keys"));
    FKeys->setMovable(false);
    const struct {
        const char *name, *caption;
    } keys[] = {{"CAD", "Ctrl+Alt+Del"}, {"AT", "Alt+Tab"}, {"WIN", "Windows key"}, {"COPY", "Copy"}};
    for (const auto &k : keys) {
        QAction *a = FKeys->addAction(QLatin1String(k.caption));
        // The object name is the code sent to SpecialKey and what specialKeyButton looks up.
        a->setObjectName(QLatin1String(k.name));
        const QString name = QLatin1String(k.name);
        QObject::connect(a, &QAction::triggered, this, [this, name] {
            if (FDesktop.viewer().Viewing())
                FDesktop.viewer().SpecialKey(name);
            // Focus goes back to the picture, so typing goes on to the customer after a click on
            // the tool bar.
            FPicture->setFocus();
        });
    }
    // Disabled until "desk-open"; "undesk" and "desk-close" disable it again.
    FKeys->setEnabled(false);
    resize(800, 600);

    FFigures.setInterval(1000);
    QObject::connect(&FFigures, &QTimer::timeout, this, [this] { updateFigures(); });
    // The callback captures this; the destructor clears it so the desktop cannot call a destroyed
    // window.
    FDesktop.OnView = [this](const QString &what, const QString &customer) { onView(what, customer); };
}

AttendantView::~AttendantView()
{
    FDesktop.OnView = nullptr;
}

QWidget *AttendantView::picture() const
{
    return FPicture;
}

QRect AttendantView::pictureRect() const
{
    return FPicture->pictureRect();
}

QWidget *AttendantView::specialKeyButton(const QString &name) const
{
    for (QAction *a : FKeys->actions())
        if (a->objectName() == name)
            return FKeys->widgetForAction(a);
    return nullptr;
}

QString AttendantView::statusText() const
{
    return FWho->text() + QStringLiteral(" | ") + FState->text() + QStringLiteral(" | ") + FRates->text();
}

void AttendantView::setState(const QString &state)
{
    FState->setText(state);
}

void AttendantView::updateFigures()
{
    const TRdPDesktopViewer &v = FDesktop.viewer();
    const quint64 frames = v.Frames(), bytes = v.BytesReceived();
    // The first call after FClock.invalidate() has no interval yet: it starts the clock and shows
    // 0 rates, but still records the counters as the base for the next tick. 0.001 s is a floor
    // against division by zero.
    const double sec = FClock.isValid() ? std::max(0.001, FClock.restart() / 1000.0) : 0;
    if (!FClock.isValid())
        FClock.start();
    // The counters start again with every view.
    const quint64 df = frames >= FLastFrames ? frames - FLastFrames : frames;
    const quint64 db = bytes >= FLastBytes ? bytes - FLastBytes : bytes;
    FLastFrames = frames;
    FLastBytes = bytes;
    // Example: 250 frames now against 200 a tick ago, over 1.0 s, shows 50.0 frames/s.
    const double fps = sec > 0 ? df / sec : 0, bps = sec > 0 ? db / sec : 0;
    FRates->setText(QStringLiteral("%1 frames/s, %2/s, %3 frames")
                        .arg(fps, 0, 'f', 1)
                        .arg(readableSize(qint64(bps)))
                        .arg(frames));
}

void AttendantView::fitToImage(const QSize &size)
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    // This is 90 % of the screen's available area, or 1280 x 960 without any screen.
    const QSize room = s ? s->availableSize() * 0.9 : QSize(1280, 960);
    // What the tool bar and the status bar take around the picture.
    const QSize chrome = (this->size() - FPicture->size()).expandedTo(QSize(0, 0));
    // boundedTo limits each side on its own, so the widget may change aspect and fitPicture
    // letterboxes inside it; e.g. 1920 x 1080 with room 1728 x 972 and 60 px of chrome gives 1728
    // x 912.
    const QSize fits = size.boundedTo(room - chrome);
    resize(fits.expandedTo(FPicture->minimumSize()) + chrome);
}

void AttendantView::onView(const QString &what, const QString &customer)
{
    // Customer names match regardless of case.
    const bool ours = customer.compare(FCustomer, Qt::CaseInsensitive) == 0;
    if (what == QLatin1String("desk")) {
        const bool other = !ours;
        FCustomer = customer;
        FWanted = true;
        // A repeated "desk" for the same customer keeps the picture; a new customer's picture
        // starts empty.
        if (other)
            FPicture->clear();
        const Customer c = describeUser(customer);
        FWho->setText(c.id.isEmpty() ? c.name : QStringLiteral("%1 [%2]").arg(c.name, c.id));
        setWindowTitle(QStringLiteral("%1 - Suvento").arg(c.name));
        setState(QStringLiteral("waiting for the customer to allow the view"));
        // Counters and clock restart, so the first rates shown belong to this view.
        FLastFrames = FLastBytes = 0;
        FClock.invalidate();
        updateFigures();
        FFigures.start();
        show();
        raise();
        activateWindow();
        FPicture->setFocus();
        return;
    }
    // Every other event is ignored unless it is about the customer shown.
    if (!ours)
        return;
    if (what == QLatin1String("undesk")) {
        FWanted = false;
        FKeys->setEnabled(false);
        FPicture->releaseAll();
        hide();
    } else if (what == QLatin1String("desk-open")) {
        // Admitted after the window was closed: leave again.
        if (!FWanted) {
            FDesktop.viewer().Close();
            return;
        }
        setState(QStringLiteral("viewing"));
        FKeys->setEnabled(true);
    } else if (what == QLatin1String("desk-image")) {
        FPicture->frameArrived();
        // Each "desk-image" resizes the window to the image; plain "frame" events only repaint.
        fitToImage(FDesktop.image().size());
    } else if (what == QLatin1String("frame")) {
        FPicture->frameArrived();
    } else if (what == QLatin1String("desk-close")) {
        FKeys->setEnabled(false);
        FPicture->releaseAll();
        FFigures.stop();
        // A last update, so the rates cover the time up to the close.
        updateFigures();
        setState(QStringLiteral("the view is closed"));
    }
}

void AttendantView::closeEvent(QCloseEvent *e)
{
    FPicture->releaseAll();
    FFigures.stop();
    // FWanted is cleared first, so a late "desk-open" for this customer closes the view instead of
    // showing it.
    if (FWanted && !FCustomer.isEmpty()) {
        FWanted = false;
        // Only a viewer still pointed at this customer is closed.
        if (FDesktop.viewer().Host().compare(FCustomer, Qt::CaseInsensitive) == 0)
            FDesktop.viewer().Close();
    }
    // Only the window closes; main keeps the program running after the last window is closed.
    e->accept();
}

}  // namespace attendant
