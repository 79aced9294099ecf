#pragma once

// The attendant's side of a support call, without any terminal: a portal
// client logged in with an attendant account as a listener (it hears every
// visible customer come and go), the chat and file-transfer modules in guest
// mode, one chat room and one file group per joined customer, and the
// commands that act on them. Everything it sees becomes an Event.
//
// Runs on the thread of the Qt application: the client delivers its events
// there.

#include "attendant/AttendantCommands.h"
#include "attendant/AttendantEvents.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class TRdHttpPortalClient;

namespace attendant {

class AttendantDesktop;

struct ConsoleSettings
{
    QString host = QStringLiteral("127.0.0.1");
    QString port = QStringLiteral("8090");
    QString gatePath;  // path prefix of the gateway (empty: "/$rdgate")
    bool tls = false;
    QString caFile;  // certificates checked against this CA (implies tls)
    QString user;
    QString password;
    QString dataKey;  // the gateway's shared data key
    int encryption = 16;  // 0: calls travel in the clear
    int connectTimeoutSec = 30;
    QString downloadFolder;  // fetched files land here
};

// A visible gateway user, as the console shows it.
struct Customer
{
    QString user;  // the gateway name
    QString name;  // display name: third field of the name, or the whole name
    QString id;    // support ID: second field, or empty
};
Customer describeUser(const QString &user);

class AttendantConsole
{
public:
    explicit AttendantConsole(const ConsoleSettings &settings);
    ~AttendantConsole();
    AttendantConsole(const AttendantConsole &) = delete;
    AttendantConsole &operator=(const AttendantConsole &) = delete;

    // Every event, on the application's thread.
    std::function<void(const Event &)> OnEvent;

    // Logs in; "login" follows, or "error" (the gateway cannot be reached)
    // or "logout" with reason "refused" (the gateway refused the account).
    void start();
    // Leaves every room and logs out, waiting for the gateway's answer (at
    // most about 10 seconds). "logout" with reason "quit" follows.
    void stop();
    bool loggedIn() const;

    // Runs one command other than help, wait and quit. Returns false with a
    // message when it is refused; nothing is sent then.
    bool execute(const Command &cmd, QString &error);

    // Visible customers, in the order they appeared.
    std::vector<Customer> customers() const;
    // The customer that say, send, ls ... act on ("" before a join).
    QString current() const;
    // The gateway user name of a visible customer given as on "join": full
    // name, support ID, list number or display name. Empty with a message
    // when nothing or more than one matches.
    QString resolveCustomer(const QString &what, QString &error) const;

    TRdHttpPortalClient &client();
    // The desktop of the customer being viewed (for a window that shows it).
    AttendantDesktop &desktop();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace attendant
