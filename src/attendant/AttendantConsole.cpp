/*
 * Runs the attendant side of support sessions on one portal client. The constructor builds the
 * client, sets its gateway and login from ConsoleSettings, creates the chat, file and desktop
 * modules, and arms a single-shot reconnect timer. Client and module callbacks keep the list of
 * visible customers and the per-customer rooms, and each change reaches the caller through OnEvent
 * as a named event with JSON fields. execute handles the chat commands here against the current
 * customer's room and hands file and desktop commands to AttendantFiles and AttendantDesktop. The
 * closing flag makes callbacks that arrive during destruction do nothing.
 */
#include "attendant/AttendantConsole.h"

#include "attendant/AttendantDesktop.h"
#include "attendant/AttendantFiles.h"

#include "portal/rdPortalHttpCli.h"
#include "rd/rdHttpCli.h"
#include "portal/rdpChat.h"
#include "services/F_Funcoes_Simples.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>

#include <map>

namespace attendant {

Q_LOGGING_CATEGORY(lcAttendant, "suvento.attendant")

Customer describeUser(const QString &user)
{
    // A "#" and what follows is a login's own suffix, not part of the name.
    const int hash = user.indexOf(u'#');
    // Only what comes before the first "#" is used to find the name and the ID; the returned user
    // keeps the whole string.
    const QString base = hash >= 0 ? user.left(hash) : user;
    Customer c;
    c.user = user;
    // Only a name containing "|" is split, into field 3 as the display name and field 2 as the
    // support ID, as Texto_Campo counts fields. Otherwise, or when field 3 is blank, the name is
    // the whole base and the ID stays empty.
    if (base.contains(u'|')) {
        c.name = Texto_Campo(base, 3).trimmed();
        c.id = Texto_Campo(base, 2).trimmed();
    }
    if (c.name.isEmpty())
        c.name = base;
    return c;
}

namespace {

// A chat message made of exactly one of these characters carries the typing state instead of text;
// On_ChatMessage turns it into a typing event and typingCommand sends it.
const QChar TypingOn(0x0001), TypingOff(0x0002);

// Rooms are keyed by the upper-case user name, so a difference in letter case never makes a second
// room, while Room.user keeps the spelling seen first.
QString key(const QString &user)
{
    return user.toUpper();
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

struct AttendantConsole::Impl
{
    explicit Impl(AttendantConsole *owner, const ConsoleSettings &settings) : q(owner), s(settings) {}

    // What we do with one customer.
    struct Room
    {
        QString user;
        bool joined = false;  // we asked to join (and join again after a new login)
        bool chatOpen = false;
        bool typing = false;
    };

    AttendantConsole *q;
    ConsoleSettings s;
    std::unique_ptr<TRdHttpPortalClient> client;
    std::unique_ptr<TRdPChat> chat;
    std::unique_ptr<AttendantFiles> files;
    std::unique_ptr<AttendantDesktop> desktop;
    std::map<QString, std::unique_ptr<Room>> rooms;
    std::vector<Customer> visible;
    QString currentUser;
    // This is set on the first login. Only after it does a lost connection start the reconnect
    // timer, and only then does a later login rejoin the rooms.
    bool everLoggedIn = false;
    // Set by stop and by the destructor. It blocks reconnecting and makes the logout reason
    // "quit".
    bool stopping = false;
    // The console is being destroyed: the client's last events (it may
    // still deliver some while it shuts down) are ignored.
    bool closing = false;
    QTimer reconnect;

    void emitEvent(const QString &name, const QJsonObject &fields = {})
    {
        if (q->OnEvent)
            q->OnEvent(Event(name, fields));
    }

    QJsonObject customerFields(const QString &user) const
    {
        const Customer c = describeUser(user);
        return {{"customer", c.user}, {"name", c.name}, {"id", c.id}};
    }

    // A user already listed, compared without letter case, is ignored, so repeated announcements
    // give one customer-in.
    void userIn(const QString &user)
    {
        for (const Customer &c : visible)
            if (c.user.compare(user, Qt::CaseInsensitive) == 0)
                return;
        visible.push_back(describeUser(user));
        emitEvent(QStringLiteral("customer-in"), customerFields(user));
    }

    // Only a customer that is listed produces customer-out; unknown users are ignored.
    void userOut(const QString &user)
    {
        for (auto it = visible.begin(); it != visible.end(); ++it)
            if (it->user.compare(user, Qt::CaseInsensitive) == 0) {
                visible.erase(it);
                emitEvent(QStringLiteral("customer-out"), customerFields(user));
                return;
            }
    }

    // The modules were reset: every room and file group is closed now.
    void roomsLost(const char *reason)
    {
        // Chats are marked closed and announced, but joined is left as it is, so that OnStart can
        // open the same rooms again after the next login.
        for (auto &[k, r] : rooms) {
            r->typing = false;
            if (r->chatOpen) {
                r->chatOpen = false;
                emitRoomEvent(QStringLiteral("chat-close"), r->user, {{"reason", reason}});
            }
        }
        files->lost(reason);
        desktop->lost(reason);
    }

    void connectionLost(const QString &msg)
    {
        visible.clear();
        roomsLost("connection");
        if (msg.toUpper().contains(QLatin1String("LOGGED OUT"))) {
            // Another login of this account took over: going on would only
            // take it back.
            emitEvent(QStringLiteral("logout"), {{"reason", "taken over"}, {"message", msg}});
            return;
        }
        QJsonObject f{{"message", msg}};
        // The transport's own reason (refused connection, untrusted
        // certificate, ...) tells the attendant what to fix.
        QString detail = client->CliGet()->LastTransportError();
        if (detail.isEmpty())
            detail = client->CliPut()->LastTransportError();
        if (!detail.isEmpty())
            f.insert(QStringLiteral("detail"), detail);
        emitEvent(QStringLiteral("error"), f);
        // A reconnect is scheduled only after a first successful login, not while stopping, and
        // only while the client reports itself inactive; a failed first login is reported only as
        // an error.
        if (everLoggedIn && !stopping && !client->Active())
            reconnect.start();
    }

    void configure()
    {
        TRdHttpPortalClient &c = *client;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setUserVisible(false);
        c.setUserNotify(true);
        // Loading the stored parameters logs the send side in first, so
        // that the logout at the end ends the login at once.
        c.setGwStoreParams(true);
        c.setGate_Timeout(s.connectTimeoutSec);
        // Giving a CA file turns TLS on even without the tls setting.
        c.setGate_SSL(s.tls || !s.caFile.isEmpty());
        c.setGate_SSLCAFile(s.caFile);
        c.setGate_ISAPI(s.gatePath);
        c.setGateAddr(s.host);
        c.setGatePort(s.port);
        c.setDataEncrypt(s.encryption);
        // Any encryption level above 0 also makes encryption compulsory.
        c.setDataForceEncrypt(s.encryption > 0);
        c.setDataSecureKey(s.dataKey);
        c.setLoginUserName(s.user);
        c.setLoginPassword(s.password);
        c.setRetryOtherCalls(5);

        c.OnStart = [this](TAbsPortalClient *, TRdValue *) {
            if (closing)
                return;
            // again is true from the second login on; the first login only announces itself.
            const bool again = everLoggedIn;
            everLoggedIn = true;
            emitEvent(QStringLiteral("login"), {{"user", s.user}});
            // After a lost connection, the rooms we were in are asked again.
            if (again)
                for (auto &[k, r] : rooms)
                    if (r->joined) {
                        chat->Open(r->user);
                        files->open(r->user);
                    }
        };
        // The logout reason is "quit" when we asked to stop and "gateway" otherwise; no reconnect
        // is started here.
        c.OnLogOut = [this](TAbsPortalClient *) {
            if (closing)
                return;
            visible.clear();
            roomsLost("logout");
            emitEvent(QStringLiteral("logout"), {{"reason", stopping ? "quit" : "gateway"}});
        };
        c.OnError = [this](TAbsPortalClient *, const QString &msg) {
            if (!closing)
                connectionLost(msg);
        };
        // A fatal error is reported as a refused logout and, unlike OnError, never starts the
        // reconnect timer.
        c.OnFatalError = [this](TAbsPortalClient *, const QString &msg) {
            if (closing)
                return;
            visible.clear();
            roomsLost("logout");
            emitEvent(QStringLiteral("logout"), {{"reason", "refused"}, {"message", msg}});
        };
        c.OnUserLoggedIn = [this](TAbsPortalClient *, const QString &user) {
            if (!closing)
                userIn(user);
        };
        c.OnUserLoggedOut = [this](TAbsPortalClient *, const QString &user) {
            if (!closing)
                userOut(user);
        };
    }

    // The numbering starts at 1 and follows the visible order, which is the same numbering
    // resolveCustomer accepts; the answer is always true.
    bool usersCommand()
    {
        QJsonArray list;
        int n = 0;
        for (const Customer &c : visible)
            list.append(QJsonObject{{"n", ++n}, {"customer", c.user}, {"name", c.name}, {"id", c.id}});
        emitEvent(QStringLiteral("users"), {{"count", n}, {"customers", list}});
        return true;
    }

    // The customer field is always the full user; a name is added only when the caller gave none,
    // so member events keep the member's name.
    void emitRoomEvent(const QString &name, const QString &customer, QJsonObject fields = {})
    {
        const Customer c = describeUser(customer);
        fields.insert(QStringLiteral("customer"), c.user);
        if (!fields.contains(QStringLiteral("name")))
            fields.insert(QStringLiteral("name"), c.name);
        emitEvent(name, fields);
    }

    Room &room(const QString &user)
    {
        // operator[] creates an empty slot for a new key, and it is filled once with a fresh Room;
        // later calls return the same room with its first spelling.
        std::unique_ptr<Room> &r = rooms[key(user)];
        if (!r) {
            r = std::make_unique<Room>();
            r->user = user;
        }
        return *r;
    }

    Room *findRoom(const QString &user)
    {
        auto it = rooms.find(key(user));
        return it == rooms.end() ? nullptr : it->second.get();
    }

    void setupModules()
    {
        chat = std::make_unique<TRdPChat>();
        chat->setBeTheHost(false);
        // The room is created here if needed, so chat-open also sets up a room that was never
        // joined by command.
        chat->On_ChatOpen = [this](TRdPChat *, const QString &roomName) {
            Room &r = room(roomName);
            r.chatOpen = true;
            emitRoomEvent(QStringLiteral("chat-open"), roomName);
        };
        chat->On_ChatClose = [this](TRdPChat *, const QString &roomName) {
            Room &r = room(roomName);
            r.chatOpen = false;
            r.typing = false;
            emitRoomEvent(QStringLiteral("chat-close"), roomName, {{"reason", "closed"}});
        };
        // Our own coming and going is chat-open and chat-close.
        chat->On_ChatUserJoined = [this](TRdPChat *, const QString &roomName, const QString &user) {
            if (!sameName(user, s.user))
                emitRoomEvent(QStringLiteral("member-in"), roomName,
                              {{"user", user}, {"name", describeUser(user).name}});
        };
        chat->On_ChatUserLeft = [this](TRdPChat *, const QString &roomName, const QString &user) {
            if (!sameName(user, s.user))
                emitRoomEvent(QStringLiteral("member-out"), roomName,
                              {{"user", user}, {"name", describeUser(user).name}});
        };
        chat->On_ChatMessage = [this](TRdPChat *, const QString &roomName, const QString &user, const QString &msg) {
            // Our own messages come back from the room's host.
            if (sameName(user, s.user) || msg.isEmpty())
                return;
            const QJsonObject who{{"user", user}, {"name", describeUser(user).name}};
            if (msg == TypingOn || msg == TypingOff) {
                QJsonObject f = who;
                f.insert(QStringLiteral("state"), msg == TypingOn ? "on" : "off");
                emitRoomEvent(QStringLiteral("typing"), roomName, f);
                return;
            }
            QJsonObject f = who;
            f.insert(QStringLiteral("text"), msg);
            emitRoomEvent(QStringLiteral("message"), roomName, f);
        };
        chat->setClient(client.get());

        // Both bridges report through emitRoomEvent, so their events carry customer and name
        // fields the same way chat events do.
        files = std::make_unique<AttendantFiles>(
            client.get(), s.downloadFolder,
            [this](const QString &name, const QString &customer, QJsonObject fields) {
                emitRoomEvent(name, customer, std::move(fields));
            });
        desktop = std::make_unique<AttendantDesktop>(
            client.get(), [this](const QString &name, const QString &customer, QJsonObject fields) {
                emitRoomEvent(name, customer, std::move(fields));
            });
    }

    // The current customer's room, open for chat.
    Room *currentRoom(QString &error)
    {
        // Chat commands need both a current customer and its chat marked open; each missing
        // condition has its own message.
        if (currentUser.isEmpty()) {
            error = QStringLiteral("no customer joined (\"join CUSTOMER\" first)");
            return nullptr;
        }
        Room *r = findRoom(currentUser);
        if (!r || !r->chatOpen) {
            error = QStringLiteral("the chat room of %1 is not open yet (wait for chat-open)")
                        .arg(describeUser(currentUser).name);
            return nullptr;
        }
        return r;
    }

    bool joinCommand(const QString &what, QString &error)
    {
        // resolveCustomer may return a full name that is not in the visible list; the room is
        // created for it anyway.
        const QString user = q->resolveCustomer(what, error);
        if (user.isEmpty())
            return false;
        Room &r = room(user);
        r.joined = true;
        currentUser = r.user;
        // The chat is opened only if not already open, while the file group is asked to open on
        // each join.
        if (!r.chatOpen)
            chat->Open(r.user);
        files->open(r.user);
        return true;
    }

    bool leaveCommand(const QString &what, QString &error)
    {
        QString user = currentUser;
        if (!what.isEmpty()) {
            // A customer still visible is named as on "join"; one that went
            // away by its full name or support ID.
            QString ignored;
            // resolveCustomer's error is dropped: when it finds nothing, joined rooms are searched
            // by full name or support ID, and the first match in key order wins.
            user = q->resolveCustomer(what, ignored);
            for (auto &[k, rr] : rooms)
                if (user.isEmpty() && rr->joined &&
                    (sameName(rr->user, what) || sameName(describeUser(rr->user).id, what)))
                    user = rr->user;
            if (user.isEmpty()) {
                error = QStringLiteral("not in a room of \"%1\"").arg(what);
                return false;
            }
        }
        Room *r = user.isEmpty() ? nullptr : findRoom(user);
        // Leaving needs a room marked joined; with no argument the current customer is used.
        if (!r || !r->joined) {
            error = QStringLiteral("no customer joined");
            return false;
        }
        user = r->user;  // as joined, whatever the letter case given
        // The "typing off" marker goes out before the room closes, so the customer's screen does
        // not keep showing typing.
        if (r->typing)
            chat->Send(user, QString(TypingOff));
        r->joined = false;
        r->typing = false;
        chat->Close(user);
        files->close(user);
        desktop->close(user);
        // The current customer is cleared only when it is the one leaving.
        if (sameName(user, currentUser))
            currentUser.clear();
        return true;
    }

    bool sayCommand(const QString &text, QString &error)
    {
        Room *r = currentRoom(error);
        if (!r)
            return false;
        // A message ends the typing state first, so the customer sees the typing mark end and then
        // the text.
        if (r->typing) {
            chat->Send(r->user, QString(TypingOff));
            r->typing = false;
        }
        chat->Send(r->user, text);
        return true;
    }

    bool typingCommand(bool on, QString &error)
    {
        Room *r = currentRoom(error);
        if (!r)
            return false;
        r->typing = on;
        chat->Send(r->user, QString(on ? TypingOn : TypingOff));
        return true;
    }

    // "##" + [<link>L</link>[<label>C</label>]] + TEXT + "##". The link and
    // caption come first: the customer's side removes each of them at its
    // first occurrence, which must be inside the tags, not in the text.
    bool phraseCommand(const QStringList &args, QString &error)
    {
        const QString text = args.value(0).trimmed();
        const QString link = args.value(1).trimmed();
        const QString caption = args.value(2).trimmed();
        // Any marker inside a part would be read as structure on the customer's side, so such
        // input is refused whatever its letter case.
        static const QStringList markers = {"##", "<link>", "</link>", "<label>", "</label>"};
        for (const QString &part : {text, link, caption})
            for (const QString &m : markers)
                if (part.contains(m, Qt::CaseInsensitive)) {
                    error = QStringLiteral("a phrase may not contain \"%1\"").arg(m);
                    return false;
                }
        if (text.isEmpty()) {
            error = QStringLiteral("the phrase is empty");
            return false;
        }
        if (!caption.isEmpty() && link.isEmpty()) {
            error = QStringLiteral("a caption needs a link");
            return false;
        }
        if (!link.isEmpty()) {
            const QUrl url(link, QUrl::StrictMode);
            const QString scheme = url.scheme().toLower();
            const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
            // A web link must name a host, while a mailto link need not.
            if (!url.isValid() || !(web || scheme == QLatin1String("mailto")) || (web && url.host().isEmpty())) {
                error = QStringLiteral("the link must be an http, https or mailto address: %1").arg(link);
                return false;
            }
        }
        // The phrase is checked before the room, so input errors are reported even when no chat is
        // open.
        Room *r = currentRoom(error);
        if (!r)
            return false;
        // For text T, link L and caption C the message is "##<link>L</link><label>C</label>T##";
        // without a link it is just "##T##".
        QString msg = QStringLiteral("##");
        if (!link.isEmpty()) {
            msg += QStringLiteral("<link>") + link + QStringLiteral("</link>");
            if (!caption.isEmpty())
                msg += QStringLiteral("<label>") + caption + QStringLiteral("</label>");
        }
        msg += text + QStringLiteral("##");
        chat->Send(r->user, msg);
        return true;
    }

};

AttendantConsole::AttendantConsole(const ConsoleSettings &settings)
    : d(std::make_unique<Impl>(this, settings))
{
    d->client = std::make_unique<TRdHttpPortalClient>();
    d->configure();
    d->setupModules();
    // The timer fires once, 2 seconds after connectionLost starts it; each lost connection starts
    // it again.
    d->reconnect.setSingleShot(true);
    d->reconnect.setInterval(2000);
    QObject::connect(&d->reconnect, &QTimer::timeout, [this] {
        // The state is checked again when the timer fires, since stop or a new login may have
        // happened during the wait.
        if (!d->stopping && !d->client->Active()) {
            qCInfo(lcAttendant) << "logging in again to" << d->s.host << d->s.port;
            d->client->setActive(true);
        }
    });
}

AttendantConsole::~AttendantConsole()
{
    d->reconnect.stop();
    // Nothing reaches a caller that is going away.
    OnEvent = nullptr;
    // stopping is set before the client is deactivated, so a logout that arrives during the wait
    // reports "quit" and starts no reconnect.
    if (d->client->Active()) {
        d->stopping = true;
        d->client->setActive(false);
    }
    // From here on, every client callback returns at once, including any that come during
    // Shutdown.
    d->closing = true;
    // No connection worker may be inside a module's handler when it goes.
    d->client->Shutdown();
    // Bridges before their module, modules before the client.
    d->rooms.clear();
    d->chat.reset();
    d->files.reset();
    d->desktop.reset();
    d->client.reset();
}

void AttendantConsole::start()
{
    // start clears stopping, so a connection lost later may again reconnect by itself.
    d->stopping = false;
    qCInfo(lcAttendant) << "logging in to" << d->s.host << d->s.port << "as" << d->s.user;
    d->client->setActive(true);
}

void AttendantConsole::stop()
{
    d->stopping = true;
    d->reconnect.stop();
    if (d->client->Active())
        d->client->setActive(false);
}

bool AttendantConsole::loggedIn() const
{
    return d->client->Active();
}

std::vector<Customer> AttendantConsole::customers() const
{
    return d->visible;
}

QString AttendantConsole::current() const
{
    return d->currentUser;
}

TRdHttpPortalClient &AttendantConsole::client()
{
    return *d->client;
}

AttendantDesktop &AttendantConsole::desktop()
{
    return *d->desktop;
}

QString AttendantConsole::resolveCustomer(const QString &what, QString &error) const
{
    // Resolution order: exact full name, then list number, then unique support ID, then unique
    // display name, then any text containing "|". With three customers visible, "2" picks the
    // second, while "0" or "4" goes on to the ID and name checks.
    const QString w = what.trimmed();
    error.clear();
    if (w.isEmpty()) {
        error = QStringLiteral("no customer given");
        return QString();
    }
    const auto &list = d->visible;
    for (const Customer &c : list)
        if (c.user.compare(w, Qt::CaseInsensitive) == 0)
            return c.user;
    bool isNumber = false;
    const int n = w.toInt(&isNumber);
    // Numbers are tried after full names and only inside 1..count; anything else is matched as an
    // ID or a name.
    if (isNumber && n >= 1 && n <= int(list.size()))
        return list[size_t(n - 1)].user;
    // The support ID first, then the display name; each must be unique.
    for (auto field : {&Customer::id, &Customer::name}) {
        QStringList hits;
        for (const Customer &c : list)
            if (!(c.*field).isEmpty() && (c.*field).compare(w, Qt::CaseInsensitive) == 0)
                hits << c.user;
        if (hits.size() == 1)
            return hits[0];
        if (hits.size() > 1) {
            error = QStringLiteral("\"%1\" matches more than one customer: %2").arg(w, hits.join(QStringLiteral(", ")));
            return QString();
        }
    }
    // A gateway need not tell a new listener of the customers already
    // there: a full user name is taken as it stands.
    if (w.contains(u'|'))
        return w;
    error = QStringLiteral("no visible customer matches \"%1\" (\"users\" lists them)").arg(w);
    return QString();
}

bool AttendantConsole::execute(const Command &cmd, QString &error)
{
    error.clear();
    // Every command needs an active client. Names not handled below, such as help, wait and quit,
    // get "not a console command".
    if (!d->client->Active()) {
        error = QStringLiteral("not logged in to the gateway");
        return false;
    }
    const QString &n = cmd.name;
    const QString a = cmd.args.value(0), b = cmd.args.value(1);
    if (n == QLatin1String("users"))
        return d->usersCommand();
    if (n == QLatin1String("join"))
        return d->joinCommand(a, error);
    if (n == QLatin1String("leave"))
        return d->leaveCommand(a, error);
    if (n == QLatin1String("say"))
        return d->sayCommand(a, error);
    if (n == QLatin1String("typing"))
        return d->typingCommand(a == QLatin1String("on"), error);
    if (n == QLatin1String("phrase"))
        return d->phraseCommand(cmd.args, error);
    // File commands also need the current customer's file group to be open, while desktop commands
    // need only a current customer.
    if (AttendantFiles::handles(n)) {
        if (d->currentUser.isEmpty()) {
            error = QStringLiteral("no customer joined (\"join CUSTOMER\" first)");
            return false;
        }
        if (!d->files->isOpen(d->currentUser)) {
            error = QStringLiteral("the file group of %1 is not open yet (wait for files-open)")
                        .arg(describeUser(d->currentUser).name);
            return false;
        }
        return d->files->execute(cmd, d->currentUser, error);
    }
    if (AttendantDesktop::handles(n)) {
        if (d->currentUser.isEmpty()) {
            error = QStringLiteral("no customer joined (\"join CUSTOMER\" first)");
            return false;
        }
        return d->desktop->execute(cmd, d->currentUser, error);
    }
    error = QStringLiteral("\"%1\" is not a console command").arg(n);
    return false;
}

}  // namespace attendant
