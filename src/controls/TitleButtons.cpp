/*
 * Registers a frameless window with the platform layer through two closures. The first is a hit
 * test that maps a global point to one of the three title buttons. The second is a command that
 * performs the chosen button's action on the window. Buttons are held as QPointer, so a deleted or
 * null button reads as null and is never hit.
 */
#include "controls/TitleButtons.h"

#include "platform/OwnWindows.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

void registerTitleButtons(QWidget *window, QAbstractButton *minimize, QAbstractButton *maximize,
                          QAbstractButton *close)
{
    using platform::TitleButton;
    auto hitTest = [window, min = QPointer<QAbstractButton>(minimize), max = QPointer<QAbstractButton>(maximize),
                    cls = QPointer<QAbstractButton>(close)](const QPoint &p) {
        // A hidden or minimized window has nothing on screen to hit.
        if (!window->isVisible() || window->isMinimized())
            return TitleButton::None;
        // A disabled button takes no click here either: the click goes on.
        auto on = [&p](QAbstractButton *b) {
            return b && b->isVisible() && b->isEnabled() && b->rect().contains(b->mapFromGlobal(p));
        };
        // Close is tested first, then maximize and then minimize, so close wins where buttons
        // overlap.
        const TitleButton part = on(cls) ? TitleButton::Close
                                 : on(max) ? TitleButton::Maximize
                                 : on(min) ? TitleButton::Minimize
                                           : TitleButton::None;
        // Another window over the button takes the click.
        if (part != TitleButton::None && !platform::windowShownAt(window->winId(), p))
            return TitleButton::None;
        return part;
    };
    auto command = [window](TitleButton b) {
        switch (b) {
        case TitleButton::Minimize:
            window->showMinimized();
            break;
        case TitleButton::Maximize:
            // Maximize toggles: a maximized window is restored.
            if (window->isMaximized())
                window->showNormal();
            else
                window->showMaximized();
            break;
        case TitleButton::Close:
            window->close();
            break;
        case TitleButton::None:
            break;
        }
    };
    platform::registerOwnWindow(window, hitTest, command);
}
