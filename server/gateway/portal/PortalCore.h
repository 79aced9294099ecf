#pragma once
// The gateway's portal functions, independent of the transport: logins and
// their sessions, visibility announcements, groups, per-user queues with the
// held "Get", "Put" routing and stored parameters. The remote-call server
// hands every call of a session here together with a reply callback.
//
// Threads: call() may run on any thread; replies are made outside the
// core's lock, on the caller's thread or on the core's timer thread (held
// "Get" answers and expiry).

#include "LoginThrottle.h"
#include "PortalStore.h"

#include "rd/rdInfo.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gateway::portal {

struct PortalConfig
{
    // Joins company and computer name in a customer's password; customers are
    // refused while it is empty.
    QString passwordSeparator;
    int getHoldMs = 30000;       // how long an empty "Get" is held
    int idleTimeoutMs = 180000;  // a login without calls for this long ends
    // Per-user queue bounds; the oldest entries are dropped beyond them.
    int queueMaxItems = 4096;
    qint64 queueMaxBytes = 32 * 1024 * 1024;
    // A "Put" that leaves a receiver's queue above putHoldBytes is answered
    // once that receiver has fetched its queue, or after putHoldMs: a sender
    // that sends its next "Put" only after the answer (file chunks) cannot
    // outrun its receiver into the bounds above.
    qint64 putHoldBytes = 2 * 1024 * 1024;
    int putHoldMs = 10000;
    // Field limits of the calls.
    int maxNameLength = 512;
    int maxPasswordLength = 1024;
    int maxLoginIdLength = 64;
    int maxInfoBytes = 16 * 1024;
    int maxPutRows = 20000;
    qint64 maxPayloadBytes = 32 * 1024 * 1024;
    int maxGroupsPerUser = 64;
    int maxGroupMembers = 1024;
    int maxParamNameLength = 128;
    int maxParamBytes = 256 * 1024;
    int maxParamsPerUser = 256;
    int maxListEntries = 4096;
    LoginThrottleLimits throttle;
};

using Reply = std::function<void(TRdObjectPtr result)>;  // none: the null value
using LogSink = std::function<void(const QString &line)>;

class PortalCore
{
public:
    // store may be none (no accounts, no stored parameters).
    PortalCore(PortalConfig config, PortalStore *store, LogSink log = {});
    ~PortalCore();
    PortalCore(const PortalCore &) = delete;
    PortalCore &operator=(const PortalCore &) = delete;

    // Runs one call made on a remote-call session, which came on the given
    // TCP connection. reply is called exactly once, now or later (a held
    // "Get").
    void call(const std::string &session, const QString &peer, const TRdFunctionInfo &fn, Reply reply,
              quint64 connection = 0);
    // The transport closed or expired the session.
    void sessionClosed(const std::string &session);
    // The client gave up on the session's current call: a "Get" held for it
    // is answered with null now. closed: because its connection closed.
    void releaseHeld(const std::string &session, bool closed);
    // Answers every held "Get" with null and stops the timer; later calls
    // are refused.
    void shutdown();

    struct Stats
    {
        int logins = 0;
        int sessions = 0;
        int heldGets = 0;
        int heldPuts = 0;
        qint64 queuedItems = 0;
        qint64 droppedItems = 0;
        qint64 undeliverable = 0;
    };
    Stats stats() const;
    // Whether a user is logged in (tests and tools).
    bool isLoggedIn(const QString &user) const;

    static QString userKey(const QString &name) { return name.toUpper(); }
    // The user-name form of customers, admitted by the password formula.
    static bool isCustomerName(const QString &name) { return name.startsWith(QLatin1String("USUARIO|")); }

private:
    using Clock = std::chrono::steady_clock;
    struct QueueItem
    {
        QString from;
        TRdObjectPtr value;
        qint64 bytes = 0;
    };
    struct Group
    {
        QString name;
        std::map<QString, QString> members;  // key -> name as logged in
    };
    struct HeldGet
    {
        Reply reply;
        Clock::time_point deadline;
        std::string session;
        qint64 x = -1;
        quint64 connection = 0;
    };
    // A "Put" answer waiting for its receivers (by login serial) to catch up.
    struct HeldPut
    {
        Reply reply;
        TRdObjectPtr result;
        Clock::time_point deadline;
        QString sender;
        std::vector<quint64> receivers;
    };
    // The last answer of a call, kept so that the same call sent again (its
    // answer lost with the connection) gets it again; a "Get" until the next
    // "Get" shows it arrived.
    struct LastAnswer
    {
        qint64 x = -1;
        quint64 connection = 0;
        QByteArray digest;  // "Put": of the rows
        std::unique_ptr<TRdRecord> value;
    };
    struct Login
    {
        quint64 serial = 0;
        QString name, key, loginId;
        std::unique_ptr<TRdRecord> info;
        bool customer = false;
        bool host = false, control = false;
        LastAnswer lastGet, lastPut;
        std::set<std::string> sessions;
        std::deque<QueueItem> queue;
        qint64 queueBytes = 0;
        qint64 dropped = 0;
        std::unique_ptr<HeldGet> held;
        Clock::time_point lastActivity;
        std::map<QString, Group> groups;                    // owned, by upper-cased name
        std::set<std::pair<QString, QString>> memberOf;      // (owner key, group key)
    };
    struct Session
    {
        QString userKey;
        quint64 serial = 0;
        bool ended = false;  // its login ended: calls answer "LOGGED OUT"
        Clock::time_point last;
    };
    // Replies to make once the lock is released.
    struct Pending
    {
        std::vector<std::pair<Reply, TRdObjectPtr>> replies;
        std::vector<QString> log;
        void reply(Reply r, TRdObjectPtr v) { replies.emplace_back(std::move(r), std::move(v)); }
    };

    TRdObjectPtr doLogin(const std::string &session, const QString &peer, const TRdFunctionInfo &fn, bool relogin,
                         Pending &p);
    // Under FLock: the session's live login, or an exception text.
    Login *sessionLogin(const std::string &session, QString &error);
    TRdObjectPtr doLogout(Login &l, const TRdFunctionInfo &fn, Pending &p);
    TRdObjectPtr doHost(Login &l, const TRdFunctionInfo &fn, bool control, Pending &p);
    void doGet(Login &l, const std::string &session, const TRdFunctionInfo &fn, Reply &reply, quint64 connection,
               Pending &p);
    // full: the receivers whose queues this call left above putHoldBytes.
    TRdObjectPtr doPut(Login &l, const TRdFunctionInfo &fn, quint64 connection, Pending &p,
                       std::vector<quint64> &full);
    // Answers the held "Put" calls whose receivers caught up, ended or kept
    // them too long (all: every one).
    void releasePuts(Pending &p, bool all = false);
    // Whether rows of from may reach to: a customer reaches attendants and
    // itself only.
    static bool mayReach(const Login &from, const Login &to)
    {
        return &from == &to || !from.customer || !to.customer;
    }
    TRdObjectPtr doUserGet(Login &l);
    TRdObjectPtr doUserSet(Login &l, const TRdFunctionInfo &fn, int mode, Pending &p);

    void endLogin(Login &l, const QString &reason, bool loggedOutAnswer, Pending &p);
    void enqueue(Login &to, const QString &from, TRdObjectPtr value, qint64 bytes, std::set<Login *> &touched);
    void announce(Login &l, bool on, std::set<Login *> &touched);
    void answerHeld(Login &l, Pending &p);
    // The queue as the answer of the "Get" x, kept as its last answer.
    std::unique_ptr<TRdRecord> takeQueue(Login &l, qint64 x, quint64 connection);
    std::unique_ptr<TRdRecord> groupNote(bool on, const QString &group, const QString &user, const TRdRecord *info);
    void flushTouched(std::set<Login *> &touched, Pending &p);
    void finish(Pending &p);
    void timerLoop();
    void log(Pending &p, const QString &line) { p.log.push_back(line); }

    PortalConfig FConfig;
    PortalStore *FStore;
    LogSink FLog;
    LoginThrottle FThrottle;

    mutable std::mutex FLock;
    std::mutex FParamLock;  // read-modify-write of stored lists
    Clock::time_point FNextWake = Clock::time_point::max();
    std::map<QString, std::unique_ptr<Login>> FLogins;
    std::map<std::string, Session> FSessions;
    std::vector<HeldPut> FHeldPuts;
    quint64 FSerial = 0;
    qint64 FDropped = 0, FUndeliverable = 0;
    bool FStopping = false;
    std::condition_variable FWake;
    std::thread FTimer;
};

}
