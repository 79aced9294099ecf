/*
 * Runs the portal calls of connected clients. It binds sessions to logins and keeps a queue per
 * login of items that other logins send with "Put". A "Get" is answered at once, or held until
 * items arrive, its deadline passes or its login ends. FLock guards all shared state: logins,
 * sessions, held puts and counters. Replies and log lines are gathered in a Pending while the lock
 * is held and run by finish after it is released. A timer thread started by the constructor
 * expires held calls, idle logins and ended sessions until shutdown stops it. Password checks and
 * user parameters reach the store outside FLock.
 */
#include "PortalCore.h"

#include <QCryptographicHash>

#include <algorithm>
#include <utility>

namespace gateway::portal {

namespace {

// A refused call: its text goes back as an exception value.
struct CallError
{
    // The message returned to the caller as an exception value and also written into the "refused"
    // log line.
    QString text;
};

const QString LoggedOutText = QStringLiteral("LOGGED OUT");
// Cap enforced in doLogin. Past it, the least recently used other session of the login is erased.
constexpr size_t MaxSessionsPerLogin = 8;

// Function names and the fixed parameter names are matched without regard to case.
bool sameName(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The value inside any number of single-value wrappers.
const TRdValueObject *unwrap(const TRdValueObject *o)
{
    // A null input gives null. A chain of wrappers deeper than RdMaxNesting also gives null, which
    // callers treat like a missing parameter.
    for (int depth = 0; o; ++depth) {
        auto *v = dynamic_cast<const TRdAbsValue *>(o);
        if (!v)
            return o;
        if (depth > RdMaxNesting)
            return nullptr;
        o = v->GetObject();
    }
    return nullptr;
}

bool isTextKind(TRdValueTypes t)
{
    return t == rd_Text || t == rd_String || t == rd_WideString;
}

bool isIntegerKind(TRdValueTypes t)
{
    return t == rd_Integer || t == rd_Cardinal || t == rd_LargeInt;
}

// Unchecked cast: every caller checks isTextKind on the value first.
QString textValue(const TRdValueObject *o)
{
    return static_cast<const TRdSimpleValue *>(o)->GetText();
}

// Text parameter; empty when missing and not required.
QString textParam(const TRdRecord &fn, const char *name, int maxLen, bool required)
{
    // A parameter that is present but not text is refused even when it is optional. maxLen counts
    // QString units.
    const TRdValueObject *o = unwrap(fn.GetObject(QLatin1String(name)));
    if (!o) {
        if (required)
            throw CallError{QStringLiteral("Missing parameter \"%1\".").arg(QLatin1String(name))};
        return QString();
    }
    if (!isTextKind(o->GetType()))
        throw CallError{QStringLiteral("Invalid parameter \"%1\".").arg(QLatin1String(name))};
    QString s = textValue(o);
    if (s.size() > maxLen)
        throw CallError{QStringLiteral("Parameter \"%1\" is too long.").arg(QLatin1String(name))};
    return s;
}

// The call counter "x"; -1 when missing.
qint64 counterParam(const TRdRecord &fn)
{
    // A missing counter returns -1. doGet and doPut require x >= 0 before they treat a call as a
    // repeat, so calls without a counter are never deduplicated.
    const TRdValueObject *o = unwrap(fn.GetObject(QStringLiteral("x")));
    if (!o)
        return -1;
    if (!isIntegerKind(o->GetType()))
        throw CallError{QStringLiteral("Invalid parameter \"x\".")};
    return fn.asLargeInt(QStringLiteral("x"));
}

bool onParam(const TRdRecord &fn)
{
    // A missing "on" means switching on. Only a boolean value is accepted.
    const TRdValueObject *o = unwrap(fn.GetObject(QStringLiteral("on")));
    if (!o)
        return true;
    if (o->GetType() != rd_Boolean)
        throw CallError{QStringLiteral("Invalid parameter \"on\".")};
    return static_cast<const TRdBooleanValue *>(o)->FValue;
}

// Names from outside go into the log without line breaks or control codes.
QString logSafe(const QString &s)
{
    // Example: a 200-character name is logged as its first 160 characters plus "...". Only codes
    // below 32 and DEL become '?'. Other characters, including quotes and spaces, are kept.
    QString out = s.left(160);
    for (QChar &c : out)
        if (c.unicode() < 32 || c.unicode() == 127)
            c = QLatin1Char('?');
    if (s.size() > 160)
        out += QStringLiteral("...");
    return out;
}

TRdObjectPtr exceptionValue(const QString &text)
{
    return std::make_unique<TRdExceptionValue>(text);
}

TRdObjectPtr trueValue()
{
    return std::make_unique<TRdBooleanValue>(true);
}

// Measures the encoded size of a value, so the limit on "info" applies to its encoded bytes, not
// its field count.
qint64 codeSize(const TRdValueObject &o)
{
    TRdCodeBuffer b;
    o.to_Code(b);
    return b.size();
}

// A stored value that cannot be decoded, or is not a record, gives an empty record. User.Add and
// User.Del then start from nothing instead of failing.
std::unique_ptr<TRdRecord> recordFromCode(const QByteArray &code)
{
    try {
        qsizetype pos = 0;
        TRdObjectPtr o = ObjectFromCode(code, pos);
        if (o && o->GetType() == rd_Record)
            return std::unique_ptr<TRdRecord>(static_cast<TRdRecord *>(o.release()));
    } catch (const ERdError &) {
    }
    return std::make_unique<TRdRecord>();
}

}  // namespace

// The timer thread is started in the body, after every member initialiser has run, so timerLoop
// only ever sees a fully built object.
PortalCore::PortalCore(PortalConfig config, PortalStore *store, LogSink log)
    : FConfig(std::move(config)), FStore(store), FLog(std::move(log)), FThrottle(FConfig.throttle)
{
    FTimer = std::thread([this] { timerLoop(); });
}

// shutdown joins the timer thread, so that thread never outlives the object.
PortalCore::~PortalCore()
{
    shutdown();
}

// Only the first call does the work: it answers held Gets with null and releases every held Put
// with its stored result. Later calls only notify and join. The join happens after FLock is
// released, because timerLoop needs the lock to see FStopping. It is skipped when shutdown runs on
// the timer thread itself.
void PortalCore::shutdown()
{
    Pending p;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (!FStopping) {
            FStopping = true;
            for (auto &[key, l] : FLogins)
                if (l->held) {
                    p.reply(std::move(l->held->reply), nullptr);
                    l->held.reset();
                }
            releasePuts(p, true);
        }
    }
    FWake.notify_all();
    if (FTimer.joinable() && FTimer.get_id() != std::this_thread::get_id())
        FTimer.join();
    finish(p);
}

// Runs with FLock released. Log lines are written first, then replies are sent in the order they
// were queued, and null reply callbacks are skipped. Both lists are cleared, so a Pending can be
// reused after finish.
void PortalCore::finish(Pending &p)
{
    if (FLog)
        for (const QString &line : p.log)
            FLog(line);
    p.log.clear();
    for (auto &[reply, value] : p.replies)
        if (reply)
            reply(std::move(value));
    p.replies.clear();
}

// A consistent snapshot taken under FLock. Queue sizes and held counts are summed over all current
// logins.
PortalCore::Stats PortalCore::stats() const
{
    std::lock_guard<std::mutex> g(FLock);
    Stats s;
    s.logins = int(FLogins.size());
    s.sessions = int(FSessions.size());
    for (auto &[key, l] : FLogins) {
        s.heldGets += l->held ? 1 : 0;
        s.queuedItems += qint64(l->queue.size());
    }
    s.heldPuts = int(FHeldPuts.size());
    s.droppedItems = FDropped;
    s.undeliverable = FUndeliverable;
    return s;
}

bool PortalCore::isLoggedIn(const QString &user) const
{
    std::lock_guard<std::mutex> g(FLock);
    return FLogins.count(userKey(user)) > 0;
}

// Three paths. Login and ReLogin lock on their own, so the password check runs unlocked. User.*
// calls copy the login's name and key under FLock and then work on the store without it. Every
// other call runs whole under FLock. Errors become exception values plus a log line. replied is
// set when the reply has been passed on elsewhere, either held or already answered by doGet.
void PortalCore::call(const std::string &session, const QString &peer, const TRdFunctionInfo &fn, Reply reply,
                      quint64 connection)
{
    Pending p;
    TRdObjectPtr result;
    bool replied = false;
    const QString name = fn.FunctionName();
    QString who;
    try {
        if (sameName(name, "Login") || sameName(name, "ReLogin")) {
            result = doLogin(session, peer, fn, sameName(name, "ReLogin"), p);
        } else if (name.startsWith(QLatin1String("User."), Qt::CaseInsensitive)) {
            int mode = sameName(name, "User.Get") ? 0
                       : sameName(name, "User.Set") ? 1
                       : sameName(name, "User.Add") ? 2
                       : sameName(name, "User.Del") ? 3
                                                    : -1;
            if (mode < 0)
                throw CallError{QStringLiteral("Unknown function \"%1\".").arg(logSafe(name))};
            // Only the name and key are copied, because the Login can be erased by another thread
            // once FLock is released.
            Login snapshot;
            {
                std::lock_guard<std::mutex> g(FLock);
                if (FStopping)
                    throw CallError{QStringLiteral("The gateway is shutting down.")};
                QString err;
                Login *l = sessionLogin(session, err);
                if (!l)
                    throw CallError{err};
                who = l->name;
                snapshot.name = l->name;
                snapshot.key = l->key;
            }
            // The store is used outside the core's lock.
            result = mode == 0 ? doUserGet(snapshot) : doUserSet(snapshot, fn, mode, p);
        } else {
            std::lock_guard<std::mutex> g(FLock);
            if (FStopping)
                throw CallError{QStringLiteral("The gateway is shutting down.")};
            auto sit = FSessions.find(session);
            // A Logout on an unknown or ended session returns true rather than an error. Any other
            // call on such a session fails in sessionLogin.
            if (sameName(name, "Logout") && (sit == FSessions.end() || sit->second.ended)) {
                // Logging out a login that has already ended succeeds.
                result = trueValue();
            } else {
                QString err;
                Login *l = sessionLogin(session, err);
                if (!l)
                    throw CallError{err};
                who = l->name;
                if (sameName(name, "Get")) {
                    // doGet always disposes of the reply, answering it or holding it, so call must
                    // not answer it again.
                    doGet(*l, session, fn, reply, connection, p);
                    replied = true;
                } else if (sameName(name, "Put")) {
                    std::vector<quint64> full;
                    result = doPut(*l, fn, connection, p, full);
                    // full lists the serials of receivers left with more than putHoldBytes queued.
                    // The sender's answer is then held until they drain or putHoldMs passes, which
                    // slows a sender that outruns its receivers. The timer is woken only if this
                    // deadline comes before its planned wake.
                    if (!full.empty()) {
                        const auto deadline = Clock::now() + std::chrono::milliseconds(FConfig.putHoldMs);
                        FHeldPuts.push_back(
                            HeldPut{std::move(reply), std::move(result), deadline, l->name, std::move(full)});
                        replied = true;
                        if (deadline < FNextWake)
                            FWake.notify_one();
                    }
                } else if (sameName(name, "Host")) {
                    result = doHost(*l, fn, false, p);
                } else if (sameName(name, "Control")) {
                    result = doHost(*l, fn, true, p);
                } else if (sameName(name, "Logout")) {
                    result = doLogout(*l, fn, p);
                } else {
                    throw CallError{QStringLiteral("Unknown function \"%1\".").arg(logSafe(name))};
                }
            }
        }
    } catch (const CallError &e) {
        // CallError is a refusal whose text goes back to the client. Store failures reach the
        // client only as "Storage error." and other exceptions as "Invalid call.", while the
        // details go to the log.
        result = exceptionValue(e.text);
        log(p, QStringLiteral("refused call=%1 user=%2 session=%3 peer=%4 reason=\"%5\"")
                   .arg(logSafe(name), logSafe(who), QString::fromStdString(session).left(40), logSafe(peer),
                        logSafe(e.text)));
    } catch (const StoreError &e) {
        result = exceptionValue(QStringLiteral("Storage error."));
        log(p, QStringLiteral("error call=%1 user=%2 storage: %3").arg(logSafe(name), logSafe(who), e.what()));
    } catch (const std::exception &e) {
        result = exceptionValue(QStringLiteral("Invalid call."));
        log(p, QStringLiteral("error call=%1 user=%2 session=%3: %4")
                   .arg(logSafe(name), logSafe(who), QString::fromStdString(session).left(40),
                        logSafe(QString::fromUtf8(e.what()))));
    }
    // The reply goes through Pending, so it is sent only after every lock has been released, in
    // finish.
    if (!replied)
        p.reply(std::move(reply), std::move(result));
    finish(p);
}

// The session is removed from its login only when the serials match, so closing a session of an
// older login never touches a newer one under the same key. A held Get is not answered here;
// releaseHeld does that.
void PortalCore::sessionClosed(const std::string &session)
{
    std::lock_guard<std::mutex> g(FLock);
    auto it = FSessions.find(session);
    if (it == FSessions.end())
        return;
    auto lit = FLogins.find(it->second.userKey);
    if (lit != FLogins.end() && lit->second->serial == it->second.serial)
        lit->second->sessions.erase(session);
    FSessions.erase(it);
}

// Answers the login's held Get with null, but only when that Get belongs to this session. closed
// only changes the reason in the log line.
void PortalCore::releaseHeld(const std::string &session, bool closed)
{
    Pending p;
    {
        std::lock_guard<std::mutex> g(FLock);
        auto sit = FSessions.find(session);
        if (sit == FSessions.end())
            return;
        auto lit = FLogins.find(sit->second.userKey);
        if (lit == FLogins.end() || lit->second->serial != sit->second.serial)
            return;
        Login &l = *lit->second;
        if (!l.held || l.held->session != session)
            return;
        p.reply(std::move(l.held->reply), nullptr);
        l.held.reset();
        l.lastActivity = Clock::now();
        log(p, QStringLiteral("get released user=%1 reason=%2")
                   .arg(logSafe(l.name), closed ? QStringLiteral("closed") : QStringLiteral("new request")));
    }
    finish(p);
}

// The caller must hold FLock. If the login is gone or replaced by one with another serial, the
// session is marked ended, so its later calls keep getting "LOGGED OUT" until the timer drops it.
// On success both the session's and the login's activity times are refreshed.
PortalCore::Login *PortalCore::sessionLogin(const std::string &session, QString &error)
{
    auto sit = FSessions.find(session);
    if (sit == FSessions.end()) {
        error = QStringLiteral("Not logged in.");
        return nullptr;
    }
    Session &s = sit->second;
    auto lit = FLogins.find(s.userKey);
    if (s.ended || lit == FLogins.end() || lit->second->serial != s.serial) {
        s.ended = true;
        error = LoggedOutText;
        return nullptr;
    }
    auto now = Clock::now();
    s.last = now;
    lit->second->lastActivity = now;
    return lit->second.get();
}

// Four steps in order: check the parameters, check the throttle, check the password outside FLock,
// then create or reuse the login and bind the session under FLock.
TRdObjectPtr PortalCore::doLogin(const std::string &session, const QString &peer, const TRdFunctionInfo &fn,
                                 bool relogin, Pending &p)
{
    const QString user = textParam(fn, "user", FConfig.maxNameLength, true).trimmed();
    const QString pwd = textParam(fn, "pwd", FConfig.maxPasswordLength, false);
    const QString id = textParam(fn, "id", FConfig.maxLoginIdLength, false);
    if (user.isEmpty())
        throw CallError{QStringLiteral("Missing parameter \"user\".")};
    // The info record is copied, so the login keeps it after the call's arguments are gone.
    std::unique_ptr<TRdRecord> info;
    if (const TRdValueObject *o = unwrap(fn.GetObject(QStringLiteral("info")))) {
        if (o->GetType() != rd_Record)
            throw CallError{QStringLiteral("Invalid parameter \"info\".")};
        if (codeSize(*o) > FConfig.maxInfoBytes)
            throw CallError{QStringLiteral("Parameter \"info\" is too long.")};
        info = rdCopy(*static_cast<const TRdRecord *>(o));
    }

    const QString kind = relogin ? QStringLiteral("relogin") : QStringLiteral("login");
    bool continuing = false;  // another session of a login that is on
    // A non-empty id equal to that of the login already on under this name marks a further session
    // of the same login. Such a session skips the throttle wait but still needs the password.
    if (!id.isEmpty()) {
        std::lock_guard<std::mutex> g(FLock);
        auto it = FLogins.find(userKey(user));
        continuing = it != FLogins.end() && it->second->loginId == id;
    }
    // Someone guessing a name's password does not lock out the login that
    // is on under it; its password is still checked.
    if (const int wait = continuing ? 0 : FThrottle.waitSec(user, peer); wait > 0) {
        // Refused without looking at the password: guessing costs time, and
        // the gateway no hashing.
        log(p, QStringLiteral("%1 throttled user=%2 peer=%3 wait=%4s").arg(kind, logSafe(user), logSafe(peer)).arg(wait));
        throw CallError{QStringLiteral("Too many failed logins; try again in %1 s.").arg(wait)};
    }

    // Customers: "USUARIO|" ID "|" company "|" computer "|", with company,
    // separator and computer as password. Everyone else needs an account.
    bool ok = false;
    // Example: with separator "/", the user "USUARIO|42|Shop|PC7|" splits into five fields with an
    // empty last one, so the password must be "Shop/PC7". An empty separator refuses every
    // customer, and so does an empty second field.
    const bool customer = isCustomerName(user);
    if (customer) {
        const QStringList f = user.split(QLatin1Char('|'));
        ok = f.size() == 5 && f[4].isEmpty() && !f[1].isEmpty() && !FConfig.passwordSeparator.isEmpty() &&
             pwd == f[2] + FConfig.passwordSeparator + f[3];
    } else if (FStore) {
        ok = FStore->checkPassword(user, pwd);  // slow on purpose: outside the lock
    }
    if (!ok) {
        // A failure counts against both the name and the address. The delay it causes goes into
        // the log line only, while the client gets the same generic message either way.
        const int delay = FThrottle.failed(user, peer);
        QString line = QStringLiteral("%1 refused user=%2 peer=%3").arg(kind, logSafe(user), logSafe(peer));
        if (delay > 0)
            line += QStringLiteral(" delay=%1s").arg(delay);
        log(p, line);
        throw CallError{QStringLiteral("Invalid user name or password.")};
    }
    // A customer's password follows from its name: its success says nothing
    // of the address, which keeps its count.
    FThrottle.succeeded(user, customer ? QString() : peer);

    std::lock_guard<std::mutex> g(FLock);
    if (FStopping)
        throw CallError{QStringLiteral("The gateway is shutting down.")};
    const QString key = userKey(user);
    auto now = Clock::now();
    Login *l = nullptr;
    auto it = FLogins.find(key);
    // A login is reused when the ids match, including when both are empty. Otherwise a ReLogin
    // fails and a Login replaces whatever is on under the key.
    if (it != FLogins.end() && it->second->loginId == id) {
        l = it->second.get();
    } else if (relogin) {
        // Continuing a login this gateway does not hold (it ended, was taken
        // over, or the gateway restarted and lost it, with its visibility):
        // the client has to start again, which announces it anew.
        throw CallError{LoggedOutText};
    } else {
        // The previous login under this key is ended first. Its peers are notified and its held
        // Get gets "LOGGED OUT".
        if (it != FLogins.end())
            endLogin(*it->second, QStringLiteral("taken over"), true, p);
        auto nl = std::make_unique<Login>();
        // Serials only grow. Sessions and held Puts refer to a login by serial, so a new login
        // under the same key is told apart from the old one.
        nl->serial = ++FSerial;
        nl->name = user;
        nl->key = key;
        nl->loginId = id;
        nl->customer = customer;
        l = nl.get();
        FLogins[key] = std::move(nl);
        log(p, QStringLiteral("%1 user=%2 peer=%3 %4").arg(kind, logSafe(user), logSafe(peer),
                                                          customer ? QStringLiteral("customer")
                                                                   : QStringLiteral("account")));
    }
    // info is replaced only when the call carried one. Otherwise a reused login keeps its earlier
    // info.
    if (info)
        l->info = std::move(info);
    l->lastActivity = now;

    // Bind the session, leaving whatever login it had before.
    Session &s = FSessions[session];
    // A session that was bound to another login, or to an older one under the same key, is first
    // removed from that login's set. This happens only when the old login still has the serial the
    // session recorded.
    if (!s.userKey.isEmpty() && (s.userKey != key || s.serial != l->serial)) {
        auto old = FLogins.find(s.userKey);
        if (old != FLogins.end() && old->second->serial == s.serial)
            old->second->sessions.erase(session);
    }
    s.userKey = key;
    s.serial = l->serial;
    s.ended = false;
    s.last = now;
    l->sessions.insert(session);
    // Example: a 9th session pushes the set to 9. The other session with the oldest last time is
    // erased from FSessions entirely, so its next call gets "Not logged in." rather than "LOGGED
    // OUT". The session just bound is never picked.
    while (l->sessions.size() > MaxSessionsPerLogin) {
        // A client that keeps opening sessions loses its oldest ones.
        auto oldest = l->sessions.end();
        for (auto i = l->sessions.begin(); i != l->sessions.end(); ++i)
            if (*i != session && (oldest == l->sessions.end() || FSessions[*i].last < FSessions[*oldest].last))
                oldest = i;
        FSessions.erase(*oldest);
        l->sessions.erase(oldest);
    }
    return trueValue();
}

// "user" must name this login; comparing through userKey makes the match ignore case, as
// everywhere else. "pwd" is only checked for type and length. The login ends with a null answer to
// its held Get.
TRdObjectPtr PortalCore::doLogout(Login &l, const TRdFunctionInfo &fn, Pending &p)
{
    const QString user = textParam(fn, "user", FConfig.maxNameLength, false).trimmed();
    textParam(fn, "pwd", FConfig.maxPasswordLength, false);
    if (userKey(user) != l.key)
        throw CallError{QStringLiteral("Invalid user name.")};
    endLogin(l, QStringLiteral("logout"), false, p);
    return trueValue();
}

// "Control" switches whether this login listens for hosts, and "Host" whether it is visible to
// listeners. Setting a state it already has enqueues nothing but is still logged.
TRdObjectPtr PortalCore::doHost(Login &l, const TRdFunctionInfo &fn, bool control, Pending &p)
{
    const bool on = onParam(fn);
    std::set<Login *> touched;
    if (control) {
        if (on && !l.control) {
            // A new listener hears of everyone already visible.
            for (auto &[key, o] : FLogins)
                if (o.get() != &l && o->host && mayReach(*o, l)) {
                    TRdObjectPtr v;
                    if (o->info) {
                        auto rec = groupNote(false, QString(), o->name, o->info.get());
                        rec->setAsBoolean(QStringLiteral("off"), false);
                        rec->setAsBoolean(QStringLiteral("in"), true);
                        v = std::move(rec);
                    } else {
                        v = trueValue();
                    }
                    // 64 is the nominal size counted against the byte limit for a notice, since
                    // its encoded size is not measured.
                    enqueue(l, o->name, std::move(v), 64, touched);
                }
        }
        l.control = on;
    } else if (on != l.host) {
        l.host = on;
        announce(l, on, touched);
    }
    log(p, QStringLiteral("%1 user=%2 on=%3").arg(control ? QStringLiteral("control") : QStringLiteral("host"),
                                                   logSafe(l.name), on ? QStringLiteral("1") : QStringLiteral("0")));
    flushTouched(touched, p);
    return trueValue();
}

// Order: replace any held Get, resend a lost answer, deliver the queue, answer empty when holding
// is off, or else hold the call.
void PortalCore::doGet(Login &l, const std::string &session, const TRdFunctionInfo &fn, Reply &reply,
                       quint64 connection, Pending &p)
{
    const qint64 x = counterParam(fn);
    if (l.held) {
        // A newer "Get" replaces the one still held.
        p.reply(std::move(l.held->reply), nullptr);
        l.held.reset();
    }
    LastAnswer &last = l.lastGet;
    // A repeat needs the same non-negative x and a different connection. The same x on the same
    // connection falls through and is treated as a new request.
    if (last.value && x >= 0 && x == last.x && connection != last.connection) {
        // The same call again on a new connection: its answer was lost.
        last.connection = connection;
        p.reply(std::move(reply), rdCopy(*last.value));
        log(p, QStringLiteral("resent user=%1 x=%2").arg(logSafe(l.name)).arg(x));
        return;
    }
    // Any other "Get" shows that the answer before it arrived.
    last = LastAnswer{};
    if (!l.queue.empty()) {
        p.reply(std::move(reply), takeQueue(l, x, connection));
        // The queue is empty now, so Puts held back for this receiver may be released.
        releasePuts(p);
        return;
    }
    if (FConfig.getHoldMs <= 0) {
        p.reply(std::move(reply), nullptr);
        return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(FConfig.getHoldMs);
    // Each login holds at most one Get. It records its session so that releaseHeld can match it,
    // and x and connection for takeQueue.
    l.held = std::make_unique<HeldGet>(HeldGet{std::move(reply), deadline, session, x, connection});
    if (deadline < FNextWake)
        FWake.notify_one();
}

// Builds one array per sender name, keeping queue order within each sender. Example: items a1 from
// A, b1 from B and a2 from A give {A:[a1,a2], B:[b1]}. A copy is kept in lastGet, so a Get
// repeated on a new connection can be answered again.
std::unique_ptr<TRdRecord> PortalCore::takeQueue(Login &l, qint64 x, quint64 connection)
{
    auto rec = std::make_unique<TRdRecord>();
    for (QueueItem &it : l.queue) {
        auto *arr = dynamic_cast<TRdArray *>(rec->GetObject(it.from));
        if (!arr)
            arr = rec->NewArray(it.from);
        arr->SetObject(arr->Count(), it.value.release(), false);
    }
    l.queue.clear();
    l.queueBytes = 0;
    l.lastGet.x = x;
    l.lastGet.connection = connection;
    l.lastGet.value = rdCopy(*rec);
    return rec;
}

// Answers a held Get only when items are waiting. An empty queue leaves it held until items arrive
// or its deadline passes.
void PortalCore::answerHeld(Login &l, Pending &p)
{
    if (l.held && !l.queue.empty()) {
        p.reply(std::move(l.held->reply), takeQueue(l, l.held->x, l.held->connection));
        l.held.reset();
        l.lastActivity = Clock::now();
        releasePuts(p);
    }
}

// A held Put is released when all is set, when its deadline has passed, or when every receiver
// holds putHoldBytes or less. A receiver whose serial no longer matches any login counts as caught
// up. Only deadline releases outside shutdown are logged.
void PortalCore::releasePuts(Pending &p, bool all)
{
    if (FHeldPuts.empty())
        return;
    const auto now = Clock::now();
    auto caughtUp = [this](quint64 serial) {
        for (const auto &[key, l] : FLogins)
            if (l->serial == serial)
                return l->queueBytes <= FConfig.putHoldBytes;
        return true;  // gone
    };
    for (auto it = FHeldPuts.begin(); it != FHeldPuts.end();) {
        const bool late = it->deadline <= now;
        if (all || late || std::all_of(it->receivers.begin(), it->receivers.end(), caughtUp)) {
            if (late && !all)
                log(p, QStringLiteral("put released user=%1 reason=receiver behind").arg(logSafe(it->sender)));
            p.reply(std::move(it->reply), std::move(it->result));
            it = FHeldPuts.erase(it);
        } else {
            ++it;
        }
    }
}

// Oldest items are dropped while the queue exceeds queueMaxItems, or exceeds queueMaxBytes with
// more than one item, so a single oversized item is still kept. Example: with queueMaxItems 4096,
// the 4097th item pushes out the first. Drops are counted per login for the next log line.
void PortalCore::enqueue(Login &to, const QString &from, TRdObjectPtr value, qint64 bytes, std::set<Login *> &touched)
{
    to.queue.push_back(QueueItem{from, std::move(value), bytes});
    to.queueBytes += bytes;
    while (int(to.queue.size()) > FConfig.queueMaxItems ||
           (to.queueBytes > FConfig.queueMaxBytes && to.queue.size() > 1)) {
        to.queueBytes -= to.queue.front().bytes;
        to.queue.pop_front();
        ++to.dropped;
        ++FDropped;
    }
    // Held Gets are answered later in flushTouched, after the whole batch is queued, so one answer
    // carries every item from the call.
    touched.insert(&to);
}

// Logs each login's drops once per batch and resets its count, then answers any held Get that now
// has items.
void PortalCore::flushTouched(std::set<Login *> &touched, Pending &p)
{
    for (Login *l : touched) {
        if (l->dropped > 0) {
            log(p, QStringLiteral("queue full user=%1 dropped=%2 total=%3")
                       .arg(logSafe(l->name))
                       .arg(l->dropped)
                       .arg(FDropped));
            l->dropped = 0;
        }
        answerHeld(*l, p);
    }
    touched.clear();
}

// The base group notice: on and off are set from on, in and out are false, and "fn" carries the
// group name. Callers that announce a host override off and in afterwards.
std::unique_ptr<TRdRecord> PortalCore::groupNote(bool on, const QString &group, const QString &user,
                                                 const TRdRecord *info)
{
    auto rec = std::make_unique<TRdRecord>();
    rec->setAsBoolean(QStringLiteral("on"), on);
    rec->setAsBoolean(QStringLiteral("off"), !on);
    rec->setAsBoolean(QStringLiteral("in"), false);
    rec->setAsBoolean(QStringLiteral("out"), false);
    rec->setAsText(QStringLiteral("user"), user);
    rec->setAsText(QStringLiteral("fn"), group);
    if (info)
        rec->setAsRecord(QStringLiteral("info"), info);
    return rec;
}

// Only listeners other than l that l may reach are told. With info and on, they get a record
// marked "in"; otherwise a plain boolean.
void PortalCore::announce(Login &l, bool on, std::set<Login *> &touched)
{
    for (auto &[key, o] : FLogins) {
        if (o.get() == &l || !o->control || !mayReach(l, *o))
            continue;
        TRdObjectPtr v;
        if (on && l.info) {
            auto rec = groupNote(false, QString(), l.name, l.info.get());
            rec->setAsBoolean(QStringLiteral("off"), false);
            rec->setAsBoolean(QStringLiteral("in"), true);
            v = std::move(rec);
        } else {
            v = std::make_unique<TRdBooleanValue>(on);
        }
        enqueue(*o, l.name, std::move(v), 64, touched);
    }
}

// The caller holds FLock, and l is destroyed before this returns. First members and owners hear of
// group exits, listeners hear the host leave, the held Get is answered and the sessions are marked
// ended. Touched logins are flushed before l is erased, then held Puts are released, since a gone
// receiver counts as caught up.
void PortalCore::endLogin(Login &l, const QString &reason, bool loggedOutAnswer, Pending &p)
{
    std::set<Login *> touched;
    // Members of my groups hear that they left them.
    for (auto &[gk, grp] : l.groups)
        for (auto &[mk, mname] : grp.members) {
            auto it = FLogins.find(mk);
            if (it == FLogins.end())
                continue;
            // The member drops its link to the group, so its own end later does not reach into a
            // group that no longer exists.
            it->second->memberOf.erase({l.key, gk});
            enqueue(*it->second, l.name, groupNote(false, grp.name, l.name, nullptr), 96, touched);
        }
    // Owners of the groups I was in hear that I left.
    for (auto &[ok, gk] : l.memberOf) {
        auto it = FLogins.find(ok);
        if (it == FLogins.end())
            continue;
        Login &owner = *it->second;
        auto git = owner.groups.find(gk);
        if (git == owner.groups.end())
            continue;
        git->second.members.erase(l.key);
        // The owner's notice names the owner as sender, as doPut does for an owner's own notes.
        enqueue(owner, owner.name, groupNote(false, git->second.name, l.name, nullptr), 96, touched);
        // A group left with no members is removed from its owner.
        if (git->second.members.empty())
            owner.groups.erase(git);
    }
    if (l.host)
        announce(l, false, touched);
    if (l.held) {
        p.reply(std::move(l.held->reply), loggedOutAnswer ? exceptionValue(LoggedOutText) : nullptr);
        l.held.reset();
    }
    const auto now = Clock::now();
    for (const std::string &s : l.sessions) {
        auto sit = FSessions.find(s);
        if (sit != FSessions.end()) {
            // Kept a while so that its next call hears "LOGGED OUT".
            sit->second.ended = true;
            sit->second.last = now;
        }
    }
    if (!l.queue.empty())
        log(p, QStringLiteral("discarded user=%1 items=%2").arg(logSafe(l.name)).arg(l.queue.size()));
    log(p, QStringLiteral("logout user=%1 reason=%2").arg(logSafe(l.name), reason));
    // l is taken out of touched because its queue is discarded with it. Its held Get has already
    // been answered above.
    touched.erase(&l);
    flushTouched(touched, p);
    FLogins.erase(l.key);  // l is gone from here on
    releasePuts(p);
}

// Every row carries exactly one of the keys "to", "fn", "s", "u", "uf" or "t". All rows are
// checked first, then a repeated call is detected, then the rows are applied in order. Receivers
// over putHoldBytes are reported through full.
TRdObjectPtr PortalCore::doPut(Login &l, const TRdFunctionInfo &fn, quint64 connection, Pending &p,
                                std::vector<quint64> &full)
{
    const qint64 x = counterParam(fn);
    const TRdValueObject *po = unwrap(fn.GetObject(QStringLiteral("p")));
    if (!po || po->GetType() != rd_DataSet)
        throw CallError{QStringLiteral("Invalid parameter \"p\".")};
    const auto &ds = *static_cast<const TRdDataSet *>(po);
    if (ds.RowCount() > FConfig.maxPutRows)
        throw CallError{QStringLiteral("Too many rows.")};

    // The enum order matches keys[], so a column index found for keys[k] gives Kind(k).
    enum Kind { To, Fn, S, U, Uf, T };
    static const char *const keys[] = {"to", "fn", "s", "u", "uf", "t"};
    int keyIdx[6];
    for (int k = 0; k < 6; ++k)
        keyIdx[k] = ds.FieldIndex(QLatin1String(keys[k]));
    const int userIdx = ds.FieldIndex(QStringLiteral("user"));
    const int dIdx = ds.FieldIndex(QStringLiteral("d"));

    struct Row
    {
        Kind kind;
        QString target, user;
        QByteArray payload;
    };
    std::vector<Row> rows;
    rows.reserve(size_t(ds.RowCount()));
    qint64 total = 0;
    // Check every row before applying any, so a bad call changes nothing.
    for (int r = 0; r < ds.RowCount(); ++r) {
        const TRdArray *data = ds.RowAt(r);
        auto cell = [&](int idx) -> const TRdValueObject * {
            return idx < 0 || !data ? nullptr : unwrap(data->GetObject(idx));
        };
        auto text = [&](int idx, const char *what) {
            const TRdValueObject *o = cell(idx);
            if (!o || !isTextKind(o->GetType()))
                throw CallError{QStringLiteral("Invalid \"%1\" in row %2.").arg(QLatin1String(what)).arg(r + 1)};
            QString s = textValue(o);
            if (s.isEmpty() || s.size() > FConfig.maxNameLength)
                throw CallError{QStringLiteral("Invalid \"%1\" in row %2.").arg(QLatin1String(what)).arg(r + 1)};
            return s;
        };
        int found = -1;
        // Exactly one key column may be present in a row: none is invalid and two are ambiguous.
        for (int k = 0; k < 6; ++k)
            if (cell(keyIdx[k])) {
                if (found >= 0)
                    throw CallError{QStringLiteral("Ambiguous row %1.").arg(r + 1)};
                found = k;
            }
        if (found < 0)
            throw CallError{QStringLiteral("Invalid row %1.").arg(r + 1)};
        // Every kind needs the key's text, non-empty and at most maxNameLength long.
        Row row{Kind(found), text(keyIdx[found], keys[found]), QString(), QByteArray()};
        if (row.kind == To || row.kind == Fn) {
            const TRdValueObject *d = cell(dIdx);
            if (!d || d->GetType() != rd_String)
                throw CallError{QStringLiteral("Invalid \"d\" in row %1.").arg(r + 1)};
            row.payload = static_cast<const TRdStringValue *>(d)->FValue;
            total += row.payload.size();
            // Each payload may reach maxPayloadBytes, and all payloads together may reach four
            // times that, counted in row order up to the failing row.
            if (row.payload.size() > FConfig.maxPayloadBytes || total > 4 * FConfig.maxPayloadBytes)
                throw CallError{QStringLiteral("Payload too large in row %1.").arg(r + 1)};
        } else if (row.kind != Uf) {
            row.user = text(userIdx, "user");
        }
        rows.push_back(std::move(row));
    }

    // The same "Put" again on a new connection (its answer was lost) is not
    // routed twice.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const Row &row : rows) {
        // Fields are separated by zero bytes and the payload length is included, so different
        // splits of the same bytes give different digests.
        const QByteArray head = QByteArray::number(int(row.kind)) + '\0' + row.target.toUtf8() + '\0' +
                                row.user.toUtf8() + '\0' + QByteArray::number(row.payload.size()) + '\0';
        hash.addData(head);
        hash.addData(row.payload);
    }
    const QByteArray digest = hash.result();
    LastAnswer &last = l.lastPut;
    // The same x on a new connection with the same content returns true without routing anything
    // again. A change in content or connection is routed normally.
    if (x >= 0 && x == last.x && connection != last.connection && digest == last.digest) {
        last.connection = connection;
        log(p, QStringLiteral("repeated put user=%1 x=%2").arg(logSafe(l.name)).arg(x));
        return trueValue();
    }

    std::set<Login *> touched;
    qint64 undeliverable = 0, refused = 0;
    auto payloadValue = [](const QByteArray &b) { return std::make_unique<TRdStringValue>(b); };
    for (Row &row : rows) {
        // gk is the target as a key, used by the group kinds. Only "to" looks the target up as a
        // login.
        const QString gk = userKey(row.target);
        switch (row.kind) {
        case To: {
            auto it = FLogins.find(userKey(row.target));
            if (it == FLogins.end()) {
                ++undeliverable;
                break;
            }
            // Rows the sender may not send to that login are counted as refused and dropped.
            if (!mayReach(l, *it->second)) {
                ++refused;
                break;
            }
            enqueue(*it->second, l.name, payloadValue(row.payload), row.payload.size() + 32, touched);
            break;
        }
        // Sends to each member of the sender's own group "target" that it may reach. Members it
        // may not reach, or that have logged out, are skipped without a count. An unknown group
        // counts as undeliverable.
        case Fn: {
            auto git = l.groups.find(gk);
            if (git == l.groups.end()) {
                ++undeliverable;
                break;
            }
            for (auto &[mk, mname] : git->second.members) {
                auto it = FLogins.find(mk);
                if (it != FLogins.end() && mayReach(l, *it->second))
                    enqueue(*it->second, l.name, payloadValue(row.payload), row.payload.size() + 32, touched);
            }
            break;
        }
        // Adds "user" to the sender's group "target", creating the group if maxGroupsPerUser
        // allows it. Each side receives a notice that carries the other's info.
        case S: {
            auto it = FLogins.find(userKey(row.user));
            if (it == FLogins.end() || it->second.get() == &l) {
                ++undeliverable;
                break;
            }
            Login &m = *it->second;
            if (!mayReach(l, m)) {
                ++refused;
                break;
            }
            auto git = l.groups.find(gk);
            if (git == l.groups.end()) {
                if (int(l.groups.size()) >= FConfig.maxGroupsPerUser) {
                    log(p, QStringLiteral("group limit user=%1").arg(logSafe(l.name)));
                    break;
                }
                git = l.groups.emplace(gk, Group{row.target, {}}).first;
            }
            // Adding a member already in the group changes nothing and sends nothing.
            if (git->second.members.count(m.key))
                break;
            if (int(git->second.members.size()) >= FConfig.maxGroupMembers) {
                log(p, QStringLiteral("group full user=%1").arg(logSafe(l.name)));
                break;
            }
            git->second.members[m.key] = m.name;
            m.memberOf.insert({l.key, gk});
            enqueue(l, l.name, groupNote(true, git->second.name, m.name, m.info.get()), 128, touched);
            enqueue(m, l.name, groupNote(true, git->second.name, l.name, l.info.get()), 128, touched);
            log(p, QStringLiteral("group add owner=%1 group=%2 user=%3")
                       .arg(logSafe(l.name), logSafe(git->second.name), logSafe(m.name)));
            break;
        }
        // Removes "user" from the sender's group and deletes the group once it is empty. Both
        // sides are told; the member only if still logged in.
        case U: {
            auto git = l.groups.find(gk);
            const QString mk = userKey(row.user);
            if (git == l.groups.end() || !git->second.members.count(mk))
                break;
            const QString mname = git->second.members[mk];
            const QString gname = git->second.name;
            git->second.members.erase(mk);
            if (git->second.members.empty())
                l.groups.erase(git);
            enqueue(l, l.name, groupNote(false, gname, mname, nullptr), 96, touched);
            auto it = FLogins.find(mk);
            if (it != FLogins.end()) {
                it->second->memberOf.erase({l.key, gk});
                enqueue(*it->second, l.name, groupNote(false, gname, l.name, nullptr), 96, touched);
            }
            log(p, QStringLiteral("group remove owner=%1 group=%2 user=%3")
                       .arg(logSafe(l.name), logSafe(gname), logSafe(mname)));
            break;
        }
        // Disbands the group: the owner gets one notice per member, and each member still logged
        // in is told.
        case Uf: {
            auto git = l.groups.find(gk);
            if (git == l.groups.end())
                break;
            Group grp = std::move(git->second);
            l.groups.erase(git);
            for (auto &[mk, mname] : grp.members) {
                enqueue(l, l.name, groupNote(false, grp.name, mname, nullptr), 96, touched);
                auto it = FLogins.find(mk);
                if (it != FLogins.end()) {
                    it->second->memberOf.erase({l.key, gk});
                    enqueue(*it->second, l.name, groupNote(false, grp.name, l.name, nullptr), 96, touched);
                }
            }
            log(p, QStringLiteral("group disband owner=%1 group=%2").arg(logSafe(l.name), logSafe(grp.name)));
            break;
        }
        case T: {
            // Leaving another user's group: row.user names its owner.
            auto it = FLogins.find(userKey(row.user));
            if (it == FLogins.end() || it->second.get() == &l)
                break;
            Login &owner = *it->second;
            auto git = owner.groups.find(gk);
            if (git == owner.groups.end() || !git->second.members.count(l.key))
                break;
            const QString gname = git->second.name;
            git->second.members.erase(l.key);
            if (git->second.members.empty())
                owner.groups.erase(git);
            l.memberOf.erase({owner.key, gk});
            enqueue(owner, owner.name, groupNote(false, gname, l.name, nullptr), 96, touched);
            enqueue(l, owner.name, groupNote(false, gname, owner.name, nullptr), 96, touched);
            log(p, QStringLiteral("group leave owner=%1 group=%2 user=%3")
                       .arg(logSafe(owner.name), logSafe(gname), logSafe(l.name)));
            break;
        }
        }
    }
    if (refused > 0)
        log(p, QStringLiteral("refused rows user=%1 rows=%2 reason=\"customer to customer\"")
                   .arg(logSafe(l.name))
                   .arg(refused));
    if (undeliverable > 0) {
        FUndeliverable += undeliverable;
        log(p, QStringLiteral("undeliverable user=%1 rows=%2").arg(logSafe(l.name)).arg(undeliverable));
    }
    // The sender is left out of receivers, so notices it queued to itself never hold back its own
    // Put.
    std::vector<Login *> receivers;
    for (Login *t : touched)
        if (t != &l)
            receivers.push_back(t);
    flushTouched(touched, p);
    // What a held "Get" took at once no longer counts.
    for (Login *t : receivers)
        if (t->queueBytes > FConfig.putHoldBytes)
            full.push_back(t->serial);
    // Only x, connection and digest are kept. A repeated Put answers true and needs no stored
    // value.
    last = LastAnswer{x, connection, digest, nullptr};
    return trueValue();
}

// Every stored parameter is decoded into a field of the result. Without a store, the result is an
// empty record.
TRdObjectPtr PortalCore::doUserGet(Login &l)
{
    auto rec = std::make_unique<TRdRecord>();
    if (!FStore)
        return rec;
    for (auto &[name, code] : FStore->params(l.key)) {
        try {
            qsizetype pos = 0;
            TRdObjectPtr o = ObjectFromCode(code, pos);
            if (o)
                rec->SetObject(name, o.release(), false);
        } catch (const ERdError &) {
            // An unreadable stored value is left out.
        }
    }
    return rec;
}

// mode 1 (Set) replaces the value, or removes it when the value is missing. mode 2 (Add) merges
// the given record's fields over the stored record. mode 3 (Del) drops the stored fields that the
// given record names. FParamLock makes each read-change-write a single step across threads. The
// count limit applies only when a name is new.
TRdObjectPtr PortalCore::doUserSet(Login &l, const TRdFunctionInfo &fn, int mode, Pending &p)
{
    if (!FStore)
        throw CallError{QStringLiteral("Parameters are not stored on this gateway.")};
    if (fn.FieldCount() != 1)
        throw CallError{QStringLiteral("Expected one parameter.")};
    const QString name = fn.FieldName(0);
    if (name.isEmpty() || name.size() > FConfig.maxParamNameLength)
        throw CallError{QStringLiteral("Invalid parameter name.")};
    const TRdValueObject *v = unwrap(fn.GetObjectAt(0));

    std::lock_guard<std::mutex> g(FParamLock);
    if (mode == 1 && !v) {
        FStore->removeParam(l.key, name);
        return trueValue();
    }
    bool exists = false;
    QByteArray old = FStore->param(l.key, name, &exists);
    if (!exists && FStore->paramCount(l.key) >= FConfig.maxParamsPerUser)
        throw CallError{QStringLiteral("Too many parameters.")};

    QByteArray code;
    if (mode == 1) {
        code = v->toCode();
    } else {
        if (!v || v->GetType() != rd_Record)
            throw CallError{QStringLiteral("Invalid parameter \"%1\".").arg(logSafe(name))};
        const auto &given = *static_cast<const TRdRecord *>(v);
        std::unique_ptr<TRdRecord> cur = exists ? recordFromCode(old) : std::make_unique<TRdRecord>();
        auto next = std::make_unique<TRdRecord>();
        // Stored fields are carried over, except in Del mode, where a field also named in the
        // given record is left out.
        for (int i = 0; i < cur->FieldCount(); ++i) {
            const QString f = cur->FieldName(i);
            const TRdValueObject *o = cur->GetObjectAt(i);
            if (!o || (mode == 3 && given.GetObject(f)))
                continue;
            next->SetObject(f, const_cast<TRdValueObject *>(o), true);
        }
        if (mode == 2)
            for (int i = 0; i < given.FieldCount(); ++i) {
                const QString f = given.FieldName(i);
                const TRdValueObject *o = given.GetObjectAt(i);
                // In Add mode, given fields with an empty name or a name longer than maxNameLength
                // are skipped without an error.
                if (o && !f.isEmpty() && f.size() <= FConfig.maxNameLength)
                    next->SetObject(f, const_cast<TRdValueObject *>(o), true);
            }
        // The entry limit is checked on the merged record, so an Add can fail even when the given
        // record alone is small.
        if (next->FieldCount() > FConfig.maxListEntries)
            throw CallError{QStringLiteral("Too many entries in \"%1\".").arg(logSafe(name))};
        code = next->toCode();
    }
    // The limit applies to the encoded bytes that would be stored, in every mode that writes.
    if (code.size() > FConfig.maxParamBytes)
        throw CallError{QStringLiteral("Parameter \"%1\" is too long.").arg(logSafe(name))};
    FStore->setParam(l.key, name, code);
    static const char *const verbs[] = {"get", "set", "add", "del"};
    log(p, QStringLiteral("param %1 user=%2 name=%3").arg(QLatin1String(verbs[mode]), logSafe(l.name), logSafe(name)));
    return trueValue();
}

// Holds FLock except while running finish or waiting. Each pass answers expired held Gets with
// null, ends idle logins, releases held Puts and drops ended sessions quiet for longer than the
// idle time. It sleeps until the earliest deadline, but at most a quarter of the idle time plus 1
// ms and never over 1 s. Example: idleTimeoutMs 180000 gives 1000 ms, and 2000 gives 501 ms.
void PortalCore::timerLoop()
{
    std::unique_lock<std::mutex> g(FLock);
    while (!FStopping) {
        const auto now = Clock::now();
        const auto idle = std::chrono::milliseconds(std::max(1, FConfig.idleTimeoutMs));
        auto next = now + std::min<std::chrono::milliseconds>(idle / 4 + std::chrono::milliseconds(1),
                                                               std::chrono::milliseconds(1000));
        Pending p;
        std::vector<QString> expired;
        for (auto &[key, l] : FLogins) {
            if (l->held) {
                if (l->held->deadline <= now) {
                    p.reply(std::move(l->held->reply), nullptr);
                    l->held.reset();
                    l->lastActivity = now;
                } else {
                    next = std::min(next, l->held->deadline);
                }
            } else if (now - l->lastActivity > idle) {
                expired.push_back(key);
            }
        }
        for (const QString &key : expired) {
            auto it = FLogins.find(key);
            if (it != FLogins.end())
                endLogin(*it->second, QStringLiteral("idle"), true, p);
        }
        releasePuts(p);
        for (const HeldPut &h : FHeldPuts)
            next = std::min(next, h.deadline);
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            if (it->second.ended && now - it->second.last > idle)
                it = FSessions.erase(it);
            else
                ++it;
        }
        // call and doGet compare new deadlines with FNextWake and wake the thread only when one
        // comes sooner.
        FNextWake = next;
        if (!p.replies.empty() || !p.log.empty()) {
            g.unlock();
            finish(p);
            g.lock();
            // After work that ran without the lock, the loop starts again at once instead of
            // waiting, because state may have changed meanwhile.
            continue;
        }
        FWake.wait_until(g, next);
    }
}

}
