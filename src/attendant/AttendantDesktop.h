#pragma once

// The attendant console's view of a customer's desktop: the viewer module
// (TRdPDesktopViewer) on the console's client, the commands that ask for
// the screen, save it, and send the mouse, keys and settings changes, and
// the events of what happens. One customer's desktop at a time.

#include "attendant/AttendantCommands.h"

#include <QImage>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class TAbsPortalClient;
class TRdPDesktopViewer;
class TRdFunctionInfo;

namespace attendant {

class AttendantDesktop
{
public:
    using Emit = std::function<void(const QString &event, const QString &customer, QJsonObject fields)>;

    AttendantDesktop(TAbsPortalClient *client, Emit raise);
    ~AttendantDesktop();
    AttendantDesktop(const AttendantDesktop &) = delete;
    AttendantDesktop &operator=(const AttendantDesktop &) = delete;

    // Whether a command is one of the desktop commands.
    static bool handles(const QString &command);
    // Runs a desktop command with the customer; false with a message when
    // it is refused (nothing is sent then).
    bool execute(const Command &cmd, const QString &customer, QString &error);
    // The modules were reset: the view is closed ("desk-close" with reason).
    void lost(const char *reason);
    // Leaves the customer's desktop if it is the one viewed.
    void close(const QString &customer);

    TRdPDesktopViewer &viewer() { return *FViewer; }
    // A copy of the current picture; null before the first full image.
    QImage image() const;

    // For a window that shows the desktop: "desk" (asked for a customer's
    // desktop), "undesk" (asked to stop), "frame" (a frame arrived) and
    // every event raised ("desk-open", "desk-image", "desk-close", ...).
    std::function<void(const QString &what, const QString &customer)> OnView;

    // Reads "FIELD=VALUE" words into a "chgdesk" record; false with a
    // message for an unknown field or a value of the wrong kind.
    static bool readSettings(const QStringList &words, TRdFunctionInfo &out, QString &error);
    // The virtual-key code of a key name ("Enter", "F5", "a", "0x41", "65");
    // -1 when unknown.
    static int keyCode(const QString &name);

private:
    bool viewing(const QString &customer, QString &error) const;
    bool position(const QStringList &args, int first, int &x, int &y, QString &error) const;
    bool shot(const QString &customer, const QString &file, QString &error);
    void report(const QString &event, const QString &customer, QJsonObject fields = {});
    void tell(const char *what, const QString &customer);

    TAbsPortalClient *FClient;
    Emit FEmit;
    std::unique_ptr<TRdPDesktopViewer> FViewer;
    bool FImageSeen = false;
};

}  // namespace attendant
