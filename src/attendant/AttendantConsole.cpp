#include "attendant/AttendantConsole.h"

#include "portal/rdPortalHttpCli.h"
#include "services/F_Funcoes_Simples.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QTimer>

namespace attendant {

Q_LOGGING_CATEGORY(lcAttendant, "suvento.attendant")

Customer describeUser(const QString &user)
{
    // A "#" and what follows is a login's own suffix, not part of the name.
    const int hash = user.indexOf(u'#');
    const QString base = hash >= 0 ? user.left(hash) : user;
    Customer c;
    c.user = user;
    if (base.contains(u'|')) {
        c.name = Texto_Campo(base, 3).trimmed();
        c.id = Texto_Campo(base, 2).trimmed();
    }
    if (c.name.isEmpty())
        c.name = base;
    return c;
}

struct AttendantConsole::Impl
{
    explicit Impl(AttendantConsole *owner, const ConsoleSettings &settings) : q(owner), s(settings) {}

    AttendantConsole *q;
    ConsoleSettings s;
    std::unique_ptr<TRdHttpPortalClient> client;
    std::vector<Customer> visible;
    QString currentUser;
    bool everLoggedIn = false;
    bool stopping = false;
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

    void userIn(const QString &user)
    {
        for (const Customer &c : visible)
            if (c.user.compare(user, Qt::CaseInsensitive) == 0)
                return;
        visible.push_back(describeUser(user));
        emitEvent(QStringLiteral("customer-in"), customerFields(user));
    }

    void userOut(const QString &user)
    {
        for (auto it = visible.begin(); it != visible.end(); ++it)
            if (it->user.compare(user, Qt::CaseInsensitive) == 0) {
                visible.erase(it);
                emitEvent(QStringLiteral("customer-out"), customerFields(user));
                return;
            }
    }

    void connectionLost(const QString &msg)
    {
        visible.clear();
        if (msg.toUpper().contains(QLatin1String("LOGGED OUT"))) {
            // Another login of this account took over: going on would only
            // take it back.
            emitEvent(QStringLiteral("logout"), {{"reason", "taken over"}, {"message", msg}});
            return;
        }
        emitEvent(QStringLiteral("error"), {{"message", msg}});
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
        c.setGate_SSL(s.tls || !s.caFile.isEmpty());
        c.setGate_SSLCAFile(s.caFile);
        c.setGate_ISAPI(s.gatePath);
        c.setGateAddr(s.host);
        c.setGatePort(s.port);
        c.setDataEncrypt(s.encryption);
        c.setDataForceEncrypt(s.encryption > 0);
        c.setDataSecureKey(s.dataKey);
        c.setLoginUserName(s.user);
        c.setLoginPassword(s.password);
        c.setRetryOtherCalls(5);

        c.OnStart = [this](TAbsPortalClient *, TRdValue *) {
            everLoggedIn = true;
            emitEvent(QStringLiteral("login"), {{"user", s.user}});
        };
        c.OnLogOut = [this](TAbsPortalClient *) {
            visible.clear();
            emitEvent(QStringLiteral("logout"), {{"reason", stopping ? "quit" : "gateway"}});
        };
        c.OnError = [this](TAbsPortalClient *, const QString &msg) { connectionLost(msg); };
        c.OnFatalError = [this](TAbsPortalClient *, const QString &msg) {
            visible.clear();
            emitEvent(QStringLiteral("logout"), {{"reason", "refused"}, {"message", msg}});
        };
        c.OnUserLoggedIn = [this](TAbsPortalClient *, const QString &user) { userIn(user); };
        c.OnUserLoggedOut = [this](TAbsPortalClient *, const QString &user) { userOut(user); };
    }

    bool usersCommand()
    {
        QJsonArray list;
        int n = 0;
        for (const Customer &c : visible)
            list.append(QJsonObject{{"n", ++n}, {"customer", c.user}, {"name", c.name}, {"id", c.id}});
        emitEvent(QStringLiteral("users"), {{"count", n}, {"customers", list}});
        return true;
    }
};

AttendantConsole::AttendantConsole(const ConsoleSettings &settings)
    : d(std::make_unique<Impl>(this, settings))
{
    d->client = std::make_unique<TRdHttpPortalClient>();
    d->configure();
    d->reconnect.setSingleShot(true);
    d->reconnect.setInterval(2000);
    QObject::connect(&d->reconnect, &QTimer::timeout, [this] {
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
    if (d->client->Active()) {
        d->stopping = true;
        d->client->setActive(false);
    }
    d->client.reset();
}

void AttendantConsole::start()
{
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

QString AttendantConsole::resolveCustomer(const QString &what, QString &error) const
{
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
    error = QStringLiteral("no visible customer matches \"%1\" (\"users\" lists them)").arg(w);
    return QString();
}

bool AttendantConsole::execute(const Command &cmd, QString &error)
{
    error.clear();
    if (!d->client->Active()) {
        error = QStringLiteral("not logged in to the gateway");
        return false;
    }
    if (cmd.name == QLatin1String("users"))
        return d->usersCommand();
    error = QStringLiteral("\"%1\" is not available in this build").arg(cmd.name);
    return false;
}

}  // namespace attendant
