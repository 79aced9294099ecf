/*
 * Client side of a module call protocol carried over a data client connection. Calls are collected
 * per thread and posted as one request. Before them, the module may run an encryption handshake
 * (HELLO, then START) and an automatic login. Each call is written encoded, optionally compressed
 * and encrypted, and the response is parsed into one result per call for that call's result
 * handler. Handlers enter a process-wide registry, so a delivery skips a destroyed handler and a
 * handler's destructor waits for deliveries on other threads. Encryption state lives in the
 * connection's session; response status codes decide between reposting and aborting, and an
 * optional ping timer keeps sessions alive.
 */
#include "rd/rdCliModule.h"

#include "rd/rdControlCode.h"
#include "rd/rdMainThread.h"
#include "rd/rdZlib.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTimer>

#include <map>
#include <set>

#include <zlib.h>

namespace {

// These are keys in a request's information store: the calls array, the login flag (also kept in
// the session once login succeeded) and whether this module wrote the request body.
const QString kCallMark = QStringLiteral("CLIMOD.CALL$");
const QString kLoginMark = QStringLiteral("CLIMOD.LOGIN$");
const QString kWrittenMark = QStringLiteral("ClientModule$");
// Marks the module's handshake requests with their action.
const QString kHandshakeMark = QStringLiteral("CLIMOD.HANDSHAKE$");
// Set once the response of a request has been fully handled here.
const QString kHandledMark = QStringLiteral("CLIMOD.HANDLED$");
// Marks the keep-alive requests built by pingDue.
const QString kPingMark = QStringLiteral("CLIMOD.PING$");

// An object taken out of an information store, killed unless put back.
struct KillObject
{
    // Kill is the object's own way of being disposed of; a null pointer is ignored.
    void operator()(TRdObject *o) const
    {
        if (o)
            o->Kill();
    }
};
using TRdObjectHold = std::unique_ptr<TRdObject, KillObject>;

// The object is detached from the store; unless the caller calls release() on the hold, it is
// killed when the hold goes out of scope.
TRdObjectHold takeObj(TRdInfo &info, const QString &name)
{
    TRdObject *o = info.Obj(name);
    if (o)
        info.setObj(name, nullptr);  // removes without destroying
    return TRdObjectHold(o);
}

// The result handlers alive, and the threads delivering to each right now.
struct ResultRegistry
{
    // live holds the handlers constructed and not yet destroyed. busy maps each handler to the
    // threads now inside callIfRegistered for it; it is a multiset because one thread may nest
    // deliveries to the same handler.
    std::mutex lock;
    std::condition_variable left;
    std::set<const TRdResult *> live;
    std::map<const TRdResult *, std::multiset<std::thread::id>> busy;

    // Deliveries to r from other threads than this one.
    bool busyElsewhere(const TRdResult *r)
    {
        auto it = busy.find(r);
        if (it == busy.end())
            return false;
        // Counts the entries that belong to other threads: busy {A, A, B} queried from thread A
        // gives 3 > 2, which is true.
        return it->second.size() > it->second.count(std::this_thread::get_id());
    }
};

ResultRegistry &registry()
{
    // A function-local static is built on first use, so handlers constructed early still find the
    // registry.
    static ResultRegistry r;
    return r;
}

// Each byte covers the full 0..255 range; len is the configured EncryptionKey, so the length of
// the random values is set by that property.
QByteArray randomKey(int len)
{
    QByteArray out(len, '\0');
    for (int i = 0; i < len; ++i)
        out[i] = char(QRandomGenerator::system()->bounded(256));
    return out;
}

// Inflates one zlib stream; throws on damage.
QByteArray zlibInflate(const QByteArray &in)
{
    // The stream struct is zero-initialised, so zlib uses its default allocators.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw ERdClientModule(QStringLiteral("Decompression failed."));
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    zs.avail_in = uInt(in.size());
    QByteArray out;
    char buf[65536];
    int rc = Z_OK;
    // Each pass fills the 64 KiB buffer and appends whatever was produced. Z_STREAM_END ends the
    // loop with success; any other error leaves rc holding that error.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        out.append(buf, qsizetype(sizeof buf - zs.avail_out));
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)
            break;  // input ended before the stream did
    }
    inflateEnd(&zs);
    // Only a stream that reached its end counts; truncated or damaged input throws.
    if (rc != Z_STREAM_END)
        throw ERdClientModule(QStringLiteral("Decompression failed."));
    return out;
}

QString errorText(const std::exception &e)
{
    // The library's own error types carry their message; any other exception falls back to what(),
    // read as UTF-8.
    if (auto *r = dynamic_cast<const ERdError *>(&e))
        return r->Message();
    if (auto *c = dynamic_cast<const ERdClientError *>(&e))
        return c->Message();
    return QString::fromUtf8(e.what());
}

// The encoding of a default value. It is written in place of a call slot without a value, so the
// results still pair with the calls by position.
QByteArray nullElement()
{
    TRdValue v;
    return v.asCode();
}

}

// ---------------------------------------------------------------------------
// TRdResult

TRdResult::TRdResult()
{
    ResultRegistry &reg = registry();
    std::lock_guard<std::mutex> l(reg.lock);
    // Registration makes the handler reachable through callIfRegistered.
    reg.live.insert(this);
}

TRdResult::~TRdResult()
{
    // No delivery starts from now on; those under way on other threads end
    // first. One on this thread is the handler going away inside its own
    // callback, which touches nothing of it afterwards.
    ResultRegistry &reg = registry();
    std::unique_lock<std::mutex> l(reg.lock);
    // Leaving live first means no new callIfRegistered can start for this handler while the
    // destructor waits.
    reg.live.erase(this);
    rd::waitProcessingEvents(l, reg.left, [&] { return !reg.busyElsewhere(this); });
}

bool TRdResult::isRegistered(const TRdResult *r)
{
    ResultRegistry &reg = registry();
    std::lock_guard<std::mutex> l(reg.lock);
    // This only reports the moment it is called; the handler may be destroyed right after, which
    // is why deliveries go through callIfRegistered instead.
    return r && reg.live.count(r);
}

bool TRdResult::callIfRegistered(const TRdResult *r, const std::function<void()> &fn)
{
    // Only the handler's own destruction waits for its delivery, not the
    // construction or destruction of any other handler.
    ResultRegistry &reg = registry();
    {
        std::lock_guard<std::mutex> l(reg.lock);
        if (!r || !reg.live.count(r))
            return false;
        // The thread is recorded as busy under the same lock as the live check, so the destructor
        // cannot finish between the check and the call.
        reg.busy[r].insert(std::this_thread::get_id());
    }
    // Leave removes exactly one entry for this thread even when fn throws, and wakes any
    // destructor waiting on left.
    struct Leave
    {
        ResultRegistry &reg;
        const TRdResult *r;
        ~Leave()
        {
            std::lock_guard<std::mutex> l(reg.lock);
            auto it = reg.busy.find(r);
            it->second.erase(it->second.find(std::this_thread::get_id()));
            if (it->second.empty())
                reg.busy.erase(it);
            reg.left.notify_all();
        }
    } leave{reg, r};
    // Exceptions from fn reach the caller after Leave has run.
    fn();
    return true;
}

void TRdCryptClient::Init()
{
    // Back to the state before any handshake: no flags, keys, ciphers or counter.
    HaveHello = HaveStart = AllReady = false;
    ControlCounter = 0;
    ClientHello.clear();
    ServerHello.clear();
    ClientKey.clear();
    ServerKey.clear();
    ControlKey.clear();
    CRead.reset();
    CWrite.reset();
}

// ---------------------------------------------------------------------------
// Properties

TRdClientModule::TRdClientModule()
    : FOwnerThread(std::this_thread::get_id()), FAlive(std::make_shared<std::atomic<bool>>(true))
{
    // A result that is not an exception marks the session as logged in, so Call_BeginRequest stops
    // inserting login requests for it.
    FLoginResult.OnReturn = [this](TRdDataClient *Sender, TRdValue &Data, TRdValue *Result) {
        if (Result && Result->isType() != rd_Exception && Sender)
            Sender->Session().setAsBoolean(kLoginMark, true);
        else if (Sender)
            // A refused login ends the call it was sent for instead of
            // preceding it again and again.
            Sender->markActiveAborted();
        if (OnLoginResult)
            syncEvent(Sender, [&] { OnLoginResult(Sender, Data, Result); });
    };
    FLoginResult.OnAborted = [this](TRdDataClient *Sender, TRdValue &Data, TRdValue *Result) {
        if (OnLoginAborted)
            syncEvent(Sender, [&] { OnLoginAborted(Sender, Data, Result); });
    };
    // Each answered ping schedules the next one.
    FPingResult.OnReturn = [this](TRdDataClient *Sender, TRdValue &Data, TRdValue *Result) {
        if (OnPingResult)
            syncEvent(Sender, [&] { OnPingResult(Sender, Data, Result); });
        startPing(Sender);
    };
    // A failed ping ends the session it was keeping alive.
    FPingResult.OnAborted = [this](TRdDataClient *Sender, TRdValue &Data, TRdValue *Result) {
        if (OnPingAborted)
            syncEvent(Sender, [&] { OnPingAborted(Sender, Data, Result); });
        if (Sender)
            Sender->Session().Close();
    };
}

TRdClientModule::~TRdClientModule()
{
    *FAlive = false;
    {
        // A ping under way on a connection's thread ends first.
        std::unique_lock<std::mutex> l(FPingLock);
        FPingStop = true;
        rd::waitProcessingEvents(l, FPingCond, [this] { return FPingRunning == 0; });
    }
    setClient(nullptr);
}

QString TRdClientModule::ModuleFileName() const
{
    QMutexLocker l(&FCS);
    return FModuleFileName;
}

void TRdClientModule::setModuleFileName(const QString &v)
{
    QMutexLocker l(&FCS);
    // The name always starts with "/": "mod" becomes "/mod", and an empty name stays empty.
    FModuleFileName = (v.isEmpty() || v.startsWith(QLatin1Char('/'))) ? v : QLatin1Char('/') + v;
}

QString TRdClientModule::ModuleHost() const
{
    QMutexLocker l(&FCS);
    return FModuleHost;
}

void TRdClientModule::setModuleHost(const QString &v)
{
    // Only the ASCII letters a to z are raised; other characters stay as they are, so "abc-Ä"
    // becomes "ABC-Ä".
    QString up = v;
    for (QChar &c : up)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 32);
    QMutexLocker l(&FCS);
    FModuleHost = up;
}

QString TRdClientModule::SecureKey() const
{
    QMutexLocker l(&FCS);
    return FSecureKey;
}

void TRdClientModule::setSecureKey(const QString &v)
{
    QMutexLocker l(&FCS);
    FSecureKey = v;
}

void TRdClientModule::setEncryptionKey(int v)
{
    // The key value is the byte length of the random hello and key values of the handshake. 0
    // turns encryption off and with it the forcing; any other value needs sessions.
    if (v < 0)
        throw ERdClientModule(QStringLiteral("Negative values not allowed for EncryptionKey."));
    FEncryptionKey = v;
    if (v == 0)
        FForceEncryption = false;
    else
        FAutoSessions = true;
}

void TRdClientModule::setForceEncryption(bool v)
{
    // Forcing encryption needs sessions and gives a 16-byte key length when none was set.
    FForceEncryption = v;
    if (v) {
        FAutoSessions = true;
        if (FEncryptionKey == 0)
            FEncryptionKey = 16;
    }
}

void TRdClientModule::setAutoSessions(bool v)
{
    FAutoSessions = v;
    // Turning sessions off also turns off everything that depends on them.
    if (!v) {
        FEncryptionKey = 0;
        FAutoLogin = false;
        FForceEncryption = false;
    }
}

void TRdClientModule::setAutoLogin(bool v)
{
    FAutoLogin = v;
    if (v)
        FAutoSessions = true;
}

QString TRdClientModule::cryptStateName() const
{
    // A separate state per module address within one session: host "H" and file "/m" give
    // "H/m.$CLI-CRYPT$".
    return ModuleHost() + ModuleFileName() + QStringLiteral(".$CLI-CRYPT$");
}

// ---------------------------------------------------------------------------
// Building calls

// The main thread (or, without an application object, the creating thread)
// uses the module's own call data.
bool TRdClientModule::ownThread() const
{
    // With an application object, the main thread is the owner; without one, the constructing
    // thread is.
    if (QCoreApplication::instance())
        return rd::inMainThread();
    return std::this_thread::get_id() == FOwnerThread;
}

TRdClientModuleData &TRdClientModule::threadData()
{
    // Without FHyperThreading, every thread shares FMyData. Otherwise each other thread gets its
    // own data, created on first use and keyed by thread id under FCS.
    if (!FHyperThreading || ownThread())
        return FMyData;
    QMutexLocker l(&FCS);
    auto &slot = FThreadData[std::this_thread::get_id()];
    if (!slot)
        slot = std::make_unique<TRdClientModuleData>();
    return *slot;
}

void TRdClientModule::releaseThreadData()
{
    // The module's own data is reset in place; another thread's entry is removed instead.
    if (!FHyperThreading || ownThread()) {
        FMyData.FRequest.reset();
        FMyData.FData.reset();
        FMyData.FCalls.reset();
        FMyData.FPostLevel = 0;
        return;
    }
    // gone is declared before the locker, so the data is destroyed only after FCS has been
    // unlocked.
    std::unique_ptr<TRdClientModuleData> gone;
    QMutexLocker l(&FCS);
    auto it = FThreadData.find(std::this_thread::get_id());
    if (it != FThreadData.end()) {
        gone = std::move(it->second);
        FThreadData.erase(it);
    }
}

TRdValue &TRdClientModule::Data()
{
    TRdClientModuleData &d = threadData();
    if (!d.FData)
        d.FData = std::make_unique<TRdValue>();
    return *d.FData;
}

TRdFunctionInfo &TRdClientModule::Param()
{
    TRdValue &v = Data();
    // Param needs function-typed data; other kinds of value throw.
    if (v.isType() != rd_Function)
        throw ERdClientModule(QStringLiteral("Use Prepare() or Data.newFunction() to prepare a function object first."));
    return *v.asFunction();
}

int TRdClientModule::CallsLevel()
{
    return threadData().FPostLevel;
}

TRdClientRequest &TRdClientModule::Request()
{
    TRdClientModuleData &d = threadData();
    if (!d.FRequest)
        d.FRequest = std::make_unique<TRdClientRequest>();
    return *d.FRequest;
}

void TRdClientModule::ResetLogin()
{
    FResetLogin = true;
}

void TRdClientModule::Call(TRdResult *ResultHandler, bool FromInsideEvent, TRdDataClient *Sender)
{
    TRdClientModuleData &d = threadData();
    // Call moves the current data and its handler into this thread's batch and starts fresh data
    // for the next call. It posts right away unless a StartCalls bracket is open.
    if (!d.FData || d.FData->isNull())
        throw ERdClientModule(QStringLiteral("No data defined. Use the Data property before \"Call\"."));
    if (!d.FCalls)
        d.FCalls = std::make_unique<TRdClientModuleCallsArray>();
    d.FCalls->FCalls.push_back(std::move(d.FData));
    d.FCalls->FEvents.push_back(ResultHandler);
    d.FData = std::make_unique<TRdValue>();
    if (d.FPostLevel == 0)
        doPost(d, FromInsideEvent, Sender);
}

void TRdClientModule::StartCalls()
{
    TRdClientModuleData &d = threadData();
    // StartCalls brackets nest, and only the outermost Post sends the batch.
    ++d.FPostLevel;
    d.FData = std::make_unique<TRdValue>();
}

void TRdClientModule::Post(bool FromInsideEvent, TRdDataClient *Sender)
{
    TRdClientModuleData &d = threadData();
    if (d.FPostLevel <= 0)
        throw ERdClientModule(
            QStringLiteral("Have to use \"StartCalls\" before \"Post\"\r\nto post multiple calls in one request."));
    if (--d.FPostLevel > 0)
        return;
    // A bracket that queued nothing only discards this thread's state.
    if (d.FCalls && d.FCalls->Count() > 0)
        doPost(d, FromInsideEvent, Sender);
    else
        releaseThreadData();
}

void TRdClientModule::CancelCalls()
{
    TRdClientModuleData &d = threadData();
    if (d.FPostLevel <= 0)
        throw ERdClientModule(QStringLiteral("\"CancelCalls\" can only be used in pair with \"StartCalls\""));
    // All nesting levels are dropped at once, together with the queued calls, data and request.
    releaseThreadData();
}

// A new POST request to the module file and host, used for the handshake, login and ping requests
// that the module builds itself.
std::unique_ptr<TRdClientRequest> TRdClientModule::newModuleRequest() const
{
    const QString file = ModuleFileName();
    if (file.isEmpty())
        throw ERdClientModule(QStringLiteral("Module FileName is undefined. Can not Post the request."));
    auto req = std::make_unique<TRdClientRequest>();
    req->setFileName(file.toLatin1());
    const QString host = ModuleHost();
    if (!host.isEmpty())
        req->setHost(host.toLatin1());
    req->setMethod("POST");
    return req;
}

void TRdClientModule::doPost(TRdClientModuleData &d, bool FromInsideEvent, TRdDataClient *Sender)
{
    const QString file = ModuleFileName();
    if (file.isEmpty())
        throw ERdClientModule(QStringLiteral("Module FileName is undefined. Can not Post the request."));
    // A request prepared through Request() is reused with its own settings; file, host and method
    // are always set here.
    std::unique_ptr<TRdClientRequest> req = d.FRequest ? std::move(d.FRequest) : std::make_unique<TRdClientRequest>();
    req->setFileName(file.toLatin1());
    const QString host = ModuleHost();
    if (!host.isEmpty())
        req->setHost(host.toLatin1());
    req->setMethod("POST");
    // XML-RPC requests need a Host: the connection's server address fills it when none is set,
    // along with a default user agent and the XML content type.
    if (FDataFormat == fmt_XMLRPC) {
        if (req->Host().isEmpty()) {
            TRdDataClient *c = Sender ? Sender : DataClient();
            if (c)
                req->setHost(c->ServerAddr().toLatin1());
        }
        if (req->UserAgent().isEmpty())
            req->setUserAgent("RD Client");
        req->setContentType("text/xml");
    }
    // The request now owns the calls array. releaseThreadData then clears the rest, so this thread
    // can start a new batch at once.
    req->Info().setObj(kCallMark, d.FCalls.release());
    releaseThreadData();
    if (Sender)
        Sender->PostRequest(std::make_unique<TRdDataRequestInfo>(std::move(req), this), FromInsideEvent);
    else
        PostRequest(std::move(req), FromInsideEvent);
}

// ---------------------------------------------------------------------------
// Encryption state

TRdCryptClient *TRdClientModule::crypt(TRdDataClient *Sender) const
{
    // Returns null when the session holds no state under this name, or an object of another type;
    // Sender must not be null.
    return dynamic_cast<TRdCryptClient *>(Sender->Session().Obj(cryptStateName()));
}

TRdCryptClient &TRdClientModule::ensureCrypt(TRdDataClient *Sender)
{
    TRdCryptClient *c = crypt(Sender);
    if (!c) {
        auto fresh = std::make_unique<TRdCryptClient>();
        c = fresh.get();
        Sender->Session().setObj(cryptStateName(), fresh.release());
    }
    return *c;
}

void TRdClientModule::dropCrypt(TRdDataClient *Sender)
{
    // The hold is discarded at once, so the state object is killed.
    takeObj(Sender->Session(), cryptStateName());
}

void TRdClientModule::restartCiphers(TRdCryptClient &c)
{
    // Both ciphers restart from the keys of the finished handshake, as after START, and the
    // counter returns to zero; this is used for RESET reposts.
    c.CWrite = std::make_unique<TRdCrypt>();
    c.CWrite->setKeyEx(c.ServerKey + c.ClientHello);
    c.CRead = std::make_unique<TRdCrypt>();
    c.CRead->setKeyEx(c.ClientKey + c.ServerHello);
    c.ControlCounter = 0;
}

void TRdClientModule::setSessionParam(TRdDataClient *Sender)
{
    // The ID query carries the session id, asks for a new session with "NEW" when sessions are
    // automatic, or is left out.
    TRdClientRequest &req = Sender->Request();
    const QByteArray sid = Sender->Session().ID();
    if (!sid.isEmpty())
        req.Query().setValue("ID", sid);
    else if (FAutoSessions)
        req.Query().setValue("ID", "NEW");
    else
        req.Query().remove("ID");
}

// The inserted request carries the action both in its query and in its information store, where
// Call_BeginRequest finds it. The call request that triggered it writes nothing this time.
void TRdClientModule::insertHandshake(TRdDataClient *Sender, const char *action)
{
    try {
        auto req = newModuleRequest();
        req->Query().setValue("ACTION", action);
        req->Info().setAsRawString(kHandshakeMark, QByteArray(action));
        Sender->InsertRequest(std::make_unique<TRdDataRequestInfo>(std::move(req), this));
    } catch (...) {
        // The next begin-request tries again.
    }
}

void TRdClientModule::writeHandshake(TRdDataClient *Sender, const QByteArray &action)
{
    TRdClientRequest &req = Sender->Request();
    const QByteArray sid = Sender->Session().ID();
    if (!sid.isEmpty())
        req.Query().setValue("ID", sid);
    else
        req.Query().remove("ID");
    TRdCryptClient &c = ensureCrypt(Sender);
    QByteArray body;
    // HELLO starts from a fresh state: random client hello, "\r", then the control code, encrypted
    // with SecureKey when one is set.
    if (action == "HELLO") {
        c.Init();
        c.ClientHello = randomKey(FEncryptionKey);
        c.ControlKey = RdControlCode::make(c.ControlCounter);
        body = c.ClientHello + '\r' + c.ControlKey;
        const QString secure = SecureKey();
        if (!secure.isEmpty()) {
            TRdCrypt first;
            first.setKey(secure);
            first.CryptEx(body);
        }
    } else {
        // START sends a random client key, encrypted with the writer keyed by the server hello
        // that the HELLO reply set up.
        c.ClientKey = randomKey(FEncryptionKey);
        c.ControlKey = RdControlCode::make(c.ControlCounter);
        body = c.ClientKey + '\r' + c.ControlKey;
        if (c.CWrite)
            c.CWrite->CryptEx(body);
    }
    // The mark records that this module wrote the body itself.
    req.Info().setAsBoolean(kWrittenMark, true);
    Sender->Write(body);
}

void TRdClientModule::writeCallBody(TRdDataClient *Sender, TRdClientModuleCallsArray &calls)
{
    // The writer is null without a handshake, and the calls then go unencrypted.
    TRdCryptClient *c = crypt(Sender);
    TRdCrypt *w = c ? c->CWrite.get() : nullptr;
    bool compressed = false;
    // XML-RPC calls go as plain XML requests, with no compression, encryption or control tail.
    if (FDataFormat == fmt_XMLRPC) {
        for (auto &call : calls.FCalls) {
            if (!call || call->isNull())
                throw ERdClientModule(QStringLiteral("XML-RPC Error! Can not make a \"NIL\" call!"));
            Sender->Write(call->toXMLrpcRequest());
        }
        return;
    }
    if (FCompression == cNone) {
        for (auto &call : calls.FCalls) {
            // Without compression, each call is encrypted and written by itself.
            QByteArray code = call ? call->asCode() : nullElement();
            if (w)
                w->CryptEx(code);
            Sender->Write(code);
        }
    } else {
        QByteArray joined;
        for (auto &call : calls.FCalls)
            joined += call ? call->asCode() : nullElement();
        QByteArray out = joined;
        // Bodies that cannot shrink go as they are: the marker says so.
        if (joined.size() >= 256 && !rdzlib::looksIncompressible(joined)) {
            // cFast uses level 1, cMax level 9, and any other setting zlib's default.
            const int level = FCompression == cFast ? 1 : FCompression == cMax ? 9 : Z_DEFAULT_COMPRESSION;
            QByteArray packed = rdzlib::compress(joined, level);
            // The packed body must be at least two bytes shorter, so that with its "\0" marker it
            // is still shorter: for 300 joined bytes, 298 packed bytes are used and 299 are not.
            if (!packed.isEmpty() && packed.size() < joined.size() - 1) {
                out = packed + '\0';
                compressed = true;
            }
        }
        if (w)
            w->CryptEx(out);
        Sender->Write(out);
    }
    // An encrypted body ends with a fresh encrypted control code, preceded by "\r" unless the body
    // was compressed.
    if (w) {
        c->ControlKey = RdControlCode::make(c->ControlCounter);
        QByteArray tail = compressed ? c->ControlKey : '\r' + c->ControlKey;
        w->CryptEx(tail);
        Sender->Write(tail);
    }
}

// ---------------------------------------------------------------------------
// Begin request

void TRdClientModule::Call_BeginRequest(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    try {
        // A pending ResetLogin closes the session once; exchange clears the flag in the same step.
        if (FResetLogin.exchange(false))
            Sender->Session().Close();

        QByteArray handshake = req.Info().asRawString(kHandshakeMark);
        // The handshake applies only to the RD format with a key length above zero.
        if (FDataFormat == fmt_RD && FEncryptionKey > 0) {
            if (handshake == "START") {
                if (TRdCryptClient *c = crypt(Sender); !c || !c->HaveHello) {
                    // The first step's keys went with a lost connection: a
                    // second step without them could never match the
                    // gateway's, so the handshake starts over.
                    handshake = "HELLO";
                    req.Query().setValue("ACTION", "HELLO");
                    req.Info().setAsRawString(kHandshakeMark, handshake);
                }
            }
            // A handshake request carries only its handshake body.
            if (!handshake.isEmpty()) {
                writeHandshake(Sender, handshake);
                return;
            }
            // A call request waits for the handshake: HELLO or START is inserted first. Both flags
            // are also set when the gateway declines encryption, so calls then pass unencrypted.
            TRdCryptClient *c = crypt(Sender);
            if (!c || !c->HaveHello) {
                insertHandshake(Sender, "HELLO");
                return;
            }
            if (!c->HaveStart) {
                insertHandshake(Sender, "START");
                return;
            }
        }

        setSessionParam(Sender);

        // Until the session is logged in, OnLogin fills a login call. That call is inserted as its
        // own request, answered through FLoginResult, and the current request is not written this
        // time.
        if (FAutoLogin && !Sender->Session().asBoolean(kLoginMark) && !req.Info().asBoolean(kLoginMark)) {
            if (!OnLogin)
                throw ERdClientModule(QStringLiteral("OnLogin event missing for ClientModule \"") + ModuleFileName()
                                      + QStringLiteral("\", but AutoLogin is TRUE."));
            auto login = std::make_unique<TRdValue>();
            syncEvent(Sender, [&] { OnLogin(Sender, *login); });
            auto calls = std::make_unique<TRdClientModuleCallsArray>();
            calls->FCalls.push_back(std::move(login));
            calls->FEvents.push_back(&FLoginResult);
            auto lreq = newModuleRequest();
            lreq->Info().setAsBoolean(kLoginMark, true);
            lreq->Info().setObj(kCallMark, calls.release());
            Sender->InsertRequest(std::make_unique<TRdDataRequestInfo>(std::move(lreq), this));
            return;
        }

        // A request that the base class skipped or that the response rejected stops here.
        TRdAbsDataClientLink::Call_BeginRequest(Sender);
        if (req.Skipped() || Sender->Response().Rejected())
            return;
        fire(OnBeginRequest, Sender);

        auto *calls = dynamic_cast<TRdClientModuleCallsArray *>(req.Info().Obj(kCallMark));
        if (!calls)
            throw ERdClientModule(QStringLiteral("Internal error! ClientModule objects undefined!"));

        // Handlers may drop their calls before anything is sent.
        int removed = 0;
        // OnPrepare may set a call to null to drop it. The pair is then erased and the index is
        // stepped back so that no entry is missed.
        for (size_t i = 0; i < calls->FCalls.size(); ++i) {
            TRdResult *h = calls->FEvents[i];
            auto &call = calls->FCalls[i];
            if (!h || !call || call->isNull())
                continue;
            deliverTo(Sender, h, &TRdResult::OnPrepare, *call, nullptr);
            if (call->isNull()) {
                calls->FCalls.erase(calls->FCalls.begin() + qsizetype(i));
                calls->FEvents.erase(calls->FEvents.begin() + qsizetype(i));
                --i;
                ++removed;
            }
        }
        // The request is skipped only when dropping left no calls at all.
        if (removed > 0 && calls->FCalls.empty()) {
            req.Skip();
            return;
        }

        // A RESET repost restarts both ciphers and the counter from the finished handshake's keys
        // before the body is written.
        if (FDataFormat == fmt_RD && req.Query().Value("ACTION") == "RESET") {
            if (TRdCryptClient *c = crypt(Sender); c && c->AllReady)
                restartCiphers(*c);
        }
        req.Info().setAsBoolean(kWrittenMark, true);
        writeCallBody(Sender, *calls);
    } catch (const std::exception &e) {
        // Nothing usable can be sent: the request ends as a failed one.
        Sender->Response().setStatus(0, errorText(e).toUtf8());
        fire(OnResponseError, Sender);
        // The mark keeps Call_ResponseAbort from aborting this request a second time.
        req.Info().setAsBoolean(kHandledMark, true);
        abortRequest(Sender);
        req.Skip();
    }
}

// ---------------------------------------------------------------------------
// Responses

// The handler is looked up where its event runs: in the main thread with
// AutoSyncEvents, where it may have been destroyed meanwhile.
void TRdClientModule::deliverTo(TRdDataClient *Sender, TRdResult *h, TRdResult::Event TRdResult::*event,
                                TRdValue &Data, TRdValue *Result)
{
    bool assigned = false;
    // The first check runs on the current thread and only sees whether the event is set; the call
    // itself checks the registry again, because the handler may be gone by the time it runs.
    TRdResult::callIfRegistered(h, [&] { assigned = bool(h->*event); });
    if (!assigned)
        return;
    syncEvent(Sender, [&] {
        TRdResult::callIfRegistered(h, [&] {
            if (h->*event)
                (h->*event)(Sender, Data, Result);
        });
    });
}

void TRdClientModule::fire(const Event &e, TRdDataClient *Sender)
{
    // An unassigned event is skipped.
    if (e)
        syncEvent(Sender, [&] { e(Sender); });
}

void TRdClientModule::Call_ResponseData(TRdDataClient *Sender)
{
    TRdAbsDataClientLink::Call_ResponseData(Sender);
    // Only a complete response is processed.
    if (!Sender->Response().Done())
        return;
    // Response processing as a whole runs in the main thread; its events
    // are then on the main thread already and run directly.
    syncEvent(Sender, [&] { processResponse(Sender); });
}

void TRdClientModule::processResponse(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    TRdClientResponse &resp = Sender->Response();
    const QByteArray handshake = req.Info().asRawString(kHandshakeMark);
    // 200 goes on to the body. 409 and 417 are key mismatches. 410 ends the session and reposts
    // the request without an ID, directly the first time and through repostOrAbort after that. 412
    // reports that the server requires encryption.
    switch (resp.StatusCode()) {
    case 200:
        break;
    case 409:
        wrongKey(Sender, true);
        return;
    case 410: {
        dropCrypt(Sender);
        fire(OnSessionExpired, Sender);
        Sender->Session().Close();
        req.Query().remove("ID");
        if (req.Reposted() == 0)
            req.Repost();
        else
            repostOrAbort(Sender);
        return;
    }
    case 412:
        failResponse(Sender, OnEncryptRequired);
        return;
    case 417:
        wrongKey(Sender, false);
        return;
    case 503:
        // Busy with an earlier request of this session that the client gave
        // up on (its connection was lost): the keys still hold, send again.
        failResponse(Sender, OnResponseError, false);
        return;
    default:
        failResponse(Sender, OnResponseError);
        return;
    }
    // The handshake mark chooses which body parser runs.
    if (!handshake.isEmpty())
        processHandshakeResponse(Sender, handshake);
    else
        processCallResponse(Sender);
}

void TRdClientModule::failResponse(TRdDataClient *Sender, const Event &event, bool dropState)
{
    // dropState false keeps the encryption state, as for 503.
    if (dropState)
        dropCrypt(Sender);
    fire(event, Sender);
    repostOrAbort(Sender);
}

void TRdClientModule::wrongKey(TRdDataClient *Sender, bool asConflict)
{
    if (asConflict) {
        // The reset decision comes first; the request is not reposting yet,
        // so it ends with the state dropped.
        TRdCryptClient *c = crypt(Sender);
        TRdClientRequest &req = Sender->Request();
        // A 409 keeps the state only when a RESET repost can follow: the handshake is complete,
        // the request is reposting and it has been reposted fewer than two times. A 417 always
        // drops the state.
        if (!(c && c->AllReady && req.Reposting() && req.Reposted() < 2))
            dropCrypt(Sender);
    } else {
        dropCrypt(Sender);
    }
    fire(OnEncryptWrongKey, Sender);
    repostOrAbort(Sender);
}

void TRdClientModule::responseError(TRdDataClient *Sender, const QString &message)
{
    // Status 0 with the message, then the same path as any failed response.
    Sender->Response().setStatus(0, message.toUtf8());
    failResponse(Sender, OnResponseError);
}

void TRdClientModule::processHandshakeResponse(TRdDataClient *Sender, const QByteArray &action)
{
    TRdClientResponse &resp = Sender->Response();
    TRdClientSession &session = Sender->Session();
    // The body is read once and shared by both handshake steps.
    const QByteArray body = resp.ReadEx();
    if (action == "HELLO") {
        const QByteArray cookie = resp.Cookie().Value("ID");
        const QByteArray sid = session.ID();
        if (!cookie.isEmpty() && cookie != sid) {
            // A new session: the handshake state so far moves with it.
            TRdObjectHold keep = takeObj(session, cryptStateName());
            session.Open(cookie);
            auto fresh = std::make_unique<TRdCryptClient>();
            if (auto *old = dynamic_cast<TRdCryptClient *>(keep.get())) {
                // Only the values the HELLO request was written with carry over; the ciphers are
                // rebuilt from the reply below.
                fresh->ClientHello = old->ClientHello;
                fresh->ControlKey = old->ControlKey;
                fresh->ControlCounter = old->ControlCounter;
            }
            session.setObj(cryptStateName(), fresh.release());
        } else if (sid.isEmpty() && cookie.isEmpty() && FForceEncryption) {
            responseError(Sender, QStringLiteral("Session required for encryption."));
            return;
        }
        TRdCryptClient &c = ensureCrypt(Sender);
        c.HaveHello = true;
        if (!body.isEmpty()) {
            // The reply must be longer than the control code and must decrypt, with the client
            // hello as key, to text ending in that code. With an 8-byte code, a 24-byte reply
            // leaves a 16-byte server hello.
            if (body.size() <= c.ControlKey.size()) {
                wrongKey(Sender, false);
                return;
            }
            QByteArray plain = body;
            c.CRead = std::make_unique<TRdCrypt>();
            c.CRead->setKeyEx(c.ClientHello);
            c.CRead->DeCryptEx(plain);
            if (!plain.endsWith(c.ControlKey)) {
                wrongKey(Sender, false);
                return;
            }
            c.ServerHello = plain.left(plain.size() - c.ControlKey.size());
            c.CWrite = std::make_unique<TRdCrypt>();
            c.CWrite->setKeyEx(c.ServerHello);
        } else if (FForceEncryption) {
            failResponse(Sender, OnEncryptNotSupported);
            return;
        } else {
            c.Init();
            c.HaveHello = c.HaveStart = true;
        }
        return;
    }
    // START
    TRdCryptClient *cp = crypt(Sender);
    // A START reply without any state counts as a wrong key.
    if (!cp) {
        failResponse(Sender, OnEncryptWrongKey);
        return;
    }
    TRdCryptClient &c = *cp;
    c.HaveStart = true;
    if (!body.isEmpty()) {
        // The START reply is decrypted with the client key plus the server hello. The server key
        // then rekeys the writer with the client hello, and the handshake is complete.
        if (body.size() <= c.ControlKey.size() || !c.CRead || !c.CWrite) {
            wrongKey(Sender, false);
            return;
        }
        QByteArray plain = body;
        c.CRead->setKeyEx(c.ClientKey + c.ServerHello);
        c.CRead->DeCryptEx(plain);
        if (!plain.endsWith(c.ControlKey)) {
            wrongKey(Sender, false);
            return;
        }
        c.ServerKey = plain.left(plain.size() - c.ControlKey.size());
        c.CWrite->setKeyEx(c.ServerKey + c.ClientHello);
        c.AllReady = true;
    } else if (FForceEncryption) {
        failResponse(Sender, OnEncryptNotSupported);
    } else {
        c.Init();
        c.HaveHello = c.HaveStart = true;
    }
}

void TRdClientModule::processCallResponse(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    TRdClientResponse &resp = Sender->Response();
    TRdClientSession &session = Sender->Session();
    auto *calls = dynamic_cast<TRdClientModuleCallsArray *>(req.Info().Obj(kCallMark));
    if (!calls) {
        responseError(Sender, QStringLiteral("Internal error! ClientModule objects undefined!"));
        return;
    }

    // The body is read with this session's state even when the cookie below
    // ends or replaces the session.
    TRdObjectHold held = takeObj(session, cryptStateName());
    auto *c = dynamic_cast<TRdCryptClient *>(held.get());
    const QByteArray sidBefore = session.ID();

    // A cookie "-" plus the request's ID ends the session: ID "abc" and cookie "-abc" close it. A
    // request that asked for "NEW", or a differing cookie, opens the cookie's session.
    if (resp.Cookie().contains("ID")) {
        const QByteArray cookie = resp.Cookie().Value("ID");
        const QByteArray reqId = req.Query().Value("ID");
        if (cookie == "-" + reqId)
            session.Close();
        else if (reqId == "NEW")
            session.Open(cookie);
        else if (cookie != session.ID())
            session.Open(cookie);
    }
    // The state goes back only to an unchanged, non-empty session, or when there was no session
    // before or after. Otherwise the hold kills it when the function returns.
    const bool sameSession = session.ID() == sidBefore && !sidBefore.isEmpty();
    auto putBack = [&] {
        if (held && (sameSession || (sidBefore.isEmpty() && session.ID().isEmpty())))
            session.setObj(cryptStateName(), held.release());
    };

    QByteArray text = resp.ReadEx();
    TRdCrypt *r = c ? c->CRead.get() : nullptr;
    if (r) {
        // An encrypted reply must be longer than the control code and must decrypt to text ending
        // in it. Otherwise the request takes the 409 path, which may repost it with RESET.
        if (text.isEmpty() || text.size() <= c->ControlKey.size()) {
            putBack();
            wrongKey(Sender, true);
            return;
        }
        r->DeCryptEx(text);
        if (!text.endsWith(c->ControlKey)) {
            putBack();
            wrongKey(Sender, true);
            return;
        }
        text.chop(c->ControlKey.size());
    } else if (FForceEncryption && FEncryptionKey > 0) {
        held.reset();
        failResponse(Sender, OnEncryptNotSupported);
        return;
    }
    putBack();
    try {
        // A trailing "\0" marks a zlib body, as writeCallBody writes it.
        if (!text.isEmpty() && text.endsWith('\0')) {
            text.chop(1);
            text = zlibInflate(text);
        }
        deliverResults(Sender, *calls, text);
    } catch (const std::exception &e) {
        responseError(Sender, errorText(e));
        return;
    }
    req.Info().setAsBoolean(kHandledMark, true);
    // Every call's data and handler are released with the request.
    calls->FCalls.clear();
    calls->FEvents.clear();
}

void TRdClientModule::deliverResults(TRdDataClient *Sender, TRdClientModuleCallsArray &calls, const QByteArray &text)
{
    // Each parse advances pos past one result, and each result pairs with the call at the same
    // index. Extra, missing or zero results throw, and the whole response then fails.
    qsizetype pos = 0;
    int i = 0;
    while (pos < text.size()) {
        std::unique_ptr<TRdValue> result =
            FDataFormat == fmt_XMLRPC ? TRdValue::FromXMLrpc(text, pos) : TRdValue::FromCode(text, pos);
        if (!result)
            throw ERdClientModule(QStringLiteral("Response missing a result."));
        if (i >= calls.Count())
            throw ERdClientModule(QStringLiteral("More Results received than Calls sent."));
        TRdResult *h = calls.FEvents[size_t(i)];
        TRdValue *call = calls.FCalls[size_t(i)].get();
        TRdValue emptyCall;
        TRdValue &data = call ? *call : emptyCall;
        if (h) {
            try {
                deliverTo(Sender, h, &TRdResult::OnReturn, data, result.get());
            } catch (const EPostInteractive &) {
                TRdInteractiveResult ir;
                ir.FEvent = h;
                ir.Data = std::move(calls.FCalls[size_t(i)]);
                ir.Result = std::move(result);
                calls.FEvents[size_t(i)] = nullptr;
                queueInteractive(std::move(ir));
            } catch (const std::exception &e) {
                // Other handler errors go to OnResultError and do not stop the remaining results.
                if (OnResultError) {
                    const QString msg = errorText(e);
                    syncEvent(Sender, [&] { OnResultError(Sender, data, result.get(), msg); });
                }
            } catch (...) {
                if (OnResultError)
                    syncEvent(Sender, [&] { OnResultError(Sender, data, result.get(), QString()); });
            }
        }
        ++i;
    }
    if (i == 0)
        throw ERdClientModule(QStringLiteral("No data received."));
    if (i < calls.Count())
        throw ERdClientModule(QStringLiteral("Response missing a result."));
}

// ---------------------------------------------------------------------------
// Reposting and aborts

bool TRdClientModule::repostDecision(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    const int limit = FAutoRepost;
    // FAutoRepost -1 reposts without limit. Past the limit, OnRepostCheck and the base class
    // decide.
    if (limit == -1 || req.Reposted() < limit)
        req.Repost();
    else {
        fire(OnRepostCheck, Sender);
        TRdAbsDataClientLink::Call_RepostCheck(Sender);
    }
    const bool handshake = !req.Info().asRawString(kHandshakeMark).isEmpty();
    TRdCryptClient *c = crypt(Sender);
    // A call request whose handshake is complete is marked RESET for its first reposts. Otherwise
    // the action is cleared and the state dropped, so the handshake runs again. The result is
    // whether the request is reposting.
    if (!handshake && c && c->AllReady && req.Reposting() && req.Reposted() < 2) {
        req.Query().setValue("ACTION", "RESET");
    } else {
        if (!handshake)
            req.Query().remove("ACTION");
        dropCrypt(Sender);
    }
    return req.Reposting();
}

void TRdClientModule::repostOrAbort(TRdDataClient *Sender)
{
    if (!repostDecision(Sender)) {
        // Not reposting: the request is marked handled, the connection's active call is marked
        // aborted, and the handlers are told.
        Sender->Request().Info().setAsBoolean(kHandledMark, true);
        Sender->markActiveAborted();
        abortRequest(Sender);
    }
}

void TRdClientModule::abortRequest(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    fire(OnResponseAbort, Sender);
    TRdAbsDataClientLink::Call_ResponseAbort(Sender);
    auto *calls = dynamic_cast<TRdClientModuleCallsArray *>(req.Info().Obj(kCallMark));
    if (!calls)
        return;
    // Each handler still in the array gets OnAborted, and its exceptions are swallowed so that the
    // remaining handlers are reached too. Handlers already given to the interactive queue are
    // skipped, because their slots are null.
    for (size_t i = 0; i < calls->FCalls.size(); ++i) {
        TRdResult *h = calls->FEvents[i];
        if (!h)
            continue;
        TRdValue emptyCall;
        TRdValue &data = calls->FCalls[i] ? *calls->FCalls[i] : emptyCall;
        try {
            deliverTo(Sender, h, &TRdResult::OnAborted, data, nullptr);
        } catch (...) {
        }
    }
    calls->FCalls.clear();
    calls->FEvents.clear();
}

void TRdClientModule::Call_RepostCheck(TRdDataClient *Sender)
{
    // Only the effect on the request matters here; whether it reposts is left to the caller.
    repostDecision(Sender);
}

void TRdClientModule::Call_ResponseAbort(TRdDataClient *Sender)
{
    TRdClientRequest &req = Sender->Request();
    // A request that was answered or already aborted does not notify its handlers again.
    if (req.Info().asBoolean(kHandledMark))
        return;
    req.Info().setAsBoolean(kHandledMark, true);
    abortRequest(Sender);
}

void TRdClientModule::Call_ResponseReject(TRdDataClient *Sender)
{
    fire(OnResponseReject, Sender);
    TRdAbsDataClientLink::Call_ResponseReject(Sender);
}

void TRdClientModule::Call_ResponseDone(TRdDataClient *Sender)
{
    fire(OnResponseDone, Sender);
    TRdAbsDataClientLink::Call_ResponseDone(Sender);
}

void TRdClientModule::Call_SessionOpen(TRdDataClient *Sender)
{
    fire(OnSessionOpen, Sender);
    TRdAbsDataClientLink::Call_SessionOpen(Sender);
    startPing(Sender);
}

void TRdClientModule::Call_SessionClose(TRdDataClient *Sender)
{
    stopPing(Sender);
    fire(OnSessionClose, Sender);
    TRdAbsDataClientLink::Call_SessionClose(Sender);
}

void TRdClientModule::Call_ConnectLost(TRdDataClient *Sender)
{
    fire(OnConnectLost, Sender);
    TRdAbsDataClientLink::Call_ConnectLost(Sender);
}

// ---------------------------------------------------------------------------
// Results finished in the main thread

void TRdClientModule::queueInteractive(TRdInteractiveResult r)
{
    {
        std::lock_guard<std::mutex> l(FInteractiveLock);
        FInteractive.push_back(std::move(r));
    }
    // Only the first result queued while no run is scheduled starts a run; later ones wait in the
    // queue for it.
    if (FInteractiveScheduled.exchange(true))
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // Without an application object, the queue runs at once on this thread.
        runInteractive();
        return;
    }
    // The weak pointer lets a timer that outlives the module see that it is gone and do nothing.
    std::weak_ptr<std::atomic<bool>> alive = FAlive;
    rd::postToMainThread([this, alive] {
        QTimer::singleShot(1, QCoreApplication::instance(), [this, alive] {
            auto a = alive.lock();
            if (a && *a)
                runInteractive();
        });
    });
}

void TRdClientModule::runInteractive()
{
    // Each run finishes one result. The handler gets a null Sender, and its exceptions are
    // swallowed.
    TRdInteractiveResult r;
    bool more;
    {
        std::lock_guard<std::mutex> l(FInteractiveLock);
        if (FInteractive.empty()) {
            FInteractiveScheduled = false;
            return;
        }
        r = std::move(FInteractive.front());
        FInteractive.pop_front();
        more = !FInteractive.empty();
    }
    try {
        TRdResult::callIfRegistered(r.FEvent, [&] {
            if (r.FEvent->OnReturn && r.Data)
                r.FEvent->OnReturn(nullptr, *r.Data, r.Result.get());
        });
    } catch (...) {
    }
    // When the queue looked empty, the flag is cleared and the queue checked again under the lock,
    // so a result queued in between still gets a run.
    if (!more) {
        FInteractiveScheduled = false;
        std::lock_guard<std::mutex> l(FInteractiveLock);
        if (FInteractive.empty())
            return;
        FInteractiveScheduled = true;
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        runInteractive();
        return;
    }
    std::weak_ptr<std::atomic<bool>> alive = FAlive;
    QTimer::singleShot(1, app, [this, alive] {
        auto a = alive.lock();
        if (a && *a)
            runInteractive();
    });
}

// ---------------------------------------------------------------------------
// Ping

void TRdClientModule::startPing(TRdDataClient *Sender)
{
    // The interval is FAutoSessionsPing seconds; zero or less turns pinging off.
    const int secs = FAutoSessionsPing;
    if (secs <= 0 || !Sender)
        return;
    // A timer of the connection: it runs on the connection's thread and
    // goes with the connection or with this module's link to it.
    Sender->startTimer(this, secs * 1000, [this, Sender] { pingDue(Sender); });
}

void TRdClientModule::stopPing(TRdDataClient *Sender)
{
    if (Sender)
        Sender->stopTimer(this);
}

void TRdClientModule::pingDue(TRdDataClient *Sender)
{
    {
        // FPingStop, set by the destructor, refuses new pings. FPingRunning counts the running
        // ones for the destructor's wait, and Leave lowers it on every way out.
        std::lock_guard<std::mutex> l(FPingLock);
        if (FPingStop)
            return;
        ++FPingRunning;
    }
    struct Leave
    {
        TRdClientModule &m;
        ~Leave()
        {
            std::lock_guard<std::mutex> l(m.FPingLock);
            --m.FPingRunning;
            m.FPingCond.notify_all();
        }
    } leave{*this};
    // A connection that is busy or still has requests queued waits another interval.
    if (!Sender->isIdle() || Sender->RequestCount() > 0) {
        // Busy: try again after another interval.
        startPing(Sender);
        return;
    }
    try {
        // OnPing may fill the ping call. Its result goes to FPingResult, which schedules the next
        // ping; a failure to build the request schedules one too.
        auto ping = std::make_unique<TRdValue>();
        if (OnPing)
            syncEvent(Sender, [&] { OnPing(Sender, *ping); });
        auto calls = std::make_unique<TRdClientModuleCallsArray>();
        calls->FCalls.push_back(std::move(ping));
        calls->FEvents.push_back(&FPingResult);
        auto req = newModuleRequest();
        req->Info().setAsBoolean(kPingMark, true);
        req->Info().setObj(kCallMark, calls.release());
        Sender->PostRequest(std::make_unique<TRdDataRequestInfo>(std::move(req), this));
    } catch (...) {
        startPing(Sender);
    }
}
