#pragma once
// A real window on an X display that takes keyboard focus and records what
// reaches it: the text its key presses type (through the server's keyboard
// mapping, as a text field would) and its button presses and releases.
#include <QRect>
#include <QString>
#include <QStringList>

typedef struct _XDisplay Display;

namespace x11test {

class X11Probe
{
public:
    X11Probe(const QString &display, const QRect &r);
    ~X11Probe();
    bool ok() const { return FDpy != nullptr && FWin != 0; }
    // Waits until the events received add up to the condition; false after ms.
    bool waitText(const QString &text, int ms = 10000);
    bool waitButtons(const QStringList &events, int ms = 10000);
    QString text() const { return FText; }
    // "press B X Y", "release B X Y", window coordinates.
    QStringList buttons() const { return FButtons; }
    // Takes in what arrived, waiting at most ms for the first event; for
    // callers that run another event loop beside the probe.
    void pump(int ms);

private:
    Display *FDpy = nullptr;
    unsigned long FWin = 0;
    QString FText;
    QStringList FButtons;
};

} // namespace x11test
