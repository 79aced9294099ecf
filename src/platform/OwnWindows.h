#pragma once
// This program's own top-level windows, as remote input sees them: a remote
// left click on one of their title buttons (minimize, maximize, close) does
// not reach the desktop; on release the window runs that button's command
// itself. Windows register a hit test; the desktop host asks it for every
// left press and release.

#include <QPoint>

#include <functional>

class QObject;

namespace platform {

enum class TitleButton { None, Minimize, Maximize, Close };

// What lies under a screen point; asked on the window object's thread.
using TitleHitTest = std::function<TitleButton(const QPoint &screen)>;
// Runs a button's command; on the window object's thread.
using TitleCommand = std::function<void(TitleButton)>;

// Registers window; the registration ends with unregisterOwnWindow or when
// the object is destroyed.
void registerOwnWindow(QObject *window, TitleHitTest hitTest, TitleCommand command);
void unregisterOwnWindow(QObject *window);
// Whether any window is registered (nothing to ask otherwise).
bool hasOwnWindows();

// A left press (press true) or release at a screen point: whether it lies on
// a title button of a registered window. For a release, that window's
// command has run when this returns. Called from any thread that holds no
// lock the windows' thread may wait for.
bool ownWindowTitleClick(const QPoint &screen, bool press);

// Whether the top-level window with the native id is what the screen shows
// at the point (no other window covers it there). True when the display
// cannot be asked.
bool windowShownAt(quint64 nativeId, const QPoint &screen);

} // namespace platform
