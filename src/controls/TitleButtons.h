#pragma once
// A frameless window's own title buttons, answering remote clicks: a remote
// left click on one of them does not reach the desktop; its release
// minimizes, maximizes (or restores) or closes the window through the
// window's own paths (showMinimized, showMaximized/showNormal, close).

class QAbstractButton;
class QWidget;

// Any button may be null. The registration ends with the window.
void registerTitleButtons(QWidget *window, QAbstractButton *minimize, QAbstractButton *maximize,
                          QAbstractButton *close);
