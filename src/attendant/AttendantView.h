#pragma once

// The attendant's window on a customer's desktop: the live picture, scaled
// down to fit the window with its aspect kept (never enlarged), and, while
// the window has the focus, the attendant's mouse and keyboard sent to the
// customer's side. The status bar shows whose desktop it is, the state of
// the view and the frames and bytes received per second.
//
// The window follows the console's desktop commands: "desk" shows it and
// asks for the desktop (the customer's side consents first), "undesk" hides
// it; closing it leaves the desktop, after letting go of the keys it holds.

#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QPoint>
#include <QTimer>

#include <map>
#include <optional>

class QLabel;
class QToolBar;
class TRdPDesktopViewer;

namespace attendant {

class AttendantDesktop;

// Whether a window can be shown (a display is there); false with the reason.
bool displayAvailable(QString &why);

// The area a picture of size image takes in area: centred, scaled down to
// fit with its aspect kept, never enlarged. Empty for an empty image.
QRect fitPicture(const QSize &image, const QRect &area);

class ViewPicture;

class AttendantView : public QMainWindow
{
public:
    explicit AttendantView(AttendantDesktop &desktop);
    ~AttendantView() override;

    // The customer whose desktop is shown ("" before the first "desk").
    QString customer() const { return FCustomer; }
    // The picture widget and where in it the picture is drawn.
    QWidget *picture() const;
    QRect pictureRect() const;
    // The status bar's text.
    QString statusText() const;
    // The tool bar's button that sends a special key ("CAD", "AT", "WIN",
    // "COPY"): the keys the attendant's own desktop would keep for itself.
    QWidget *specialKeyButton(const QString &name) const;

protected:
    void closeEvent(QCloseEvent *e) override;

private:
    void onView(const QString &what, const QString &customer);
    void fitToImage(const QSize &size);
    void setState(const QString &state);
    void updateFigures();

    AttendantDesktop &FDesktop;
    ViewPicture *FPicture = nullptr;
    QLabel *FWho = nullptr, *FState = nullptr, *FRates = nullptr;
    QToolBar *FKeys = nullptr;
    QString FCustomer;
    bool FWanted = false;  // the attendant wants to see FCustomer's desktop
    QTimer FFigures;
    QElapsedTimer FClock;
    quint64 FLastFrames = 0, FLastBytes = 0;
};

// The picture and the input it sends.
class ViewPicture : public QWidget
{
public:
    ViewPicture(AttendantDesktop &desktop, QWidget *parent);

    QRect pictureRect() const { return fitPicture(FImage.size(), rect()); }
    // A new frame arrived: the picture is fetched at the next paint.
    void frameArrived();
    void clear();
    // Lets go of every key and button held on the customer's side.
    void releaseAll();

protected:
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void keyReleaseEvent(QKeyEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    bool focusNextPrevChild(bool) override { return false; }

private:
    TRdPDesktopViewer &viewer() const;
    bool live() const;
    void fetch() const;
    // A point of the widget as a point of the customer's screen; clamped to
    // the picture when clamp is set, else none outside it.
    std::optional<QPoint> toScreen(const QPointF &p, bool clamp) const;
    void flushMove();
    int virtualKey(const QKeyEvent *e) const;

    AttendantDesktop &FDesktop;
    mutable QImage FImage;
    mutable bool FDirty = false;
    // Buttons pressed on the customer's side (1 left, 2 right, 3 middle) and
    // keys held there (by the attendant's key, with the code sent).
    int FButtons = 0;
    std::map<quint32, int> FHeldKeys;
    // Pointer moves go out at most once per tick of FMoveTimer.
    std::optional<QPoint> FPendingMove;
    QTimer FMoveTimer;
};

}  // namespace attendant
