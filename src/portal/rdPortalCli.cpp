/*
 * A client for a gateway portal that uses two client modules. FGetModule polls: each Get result is
 * processed and then issues the next Get. FPutModule sends the queued outgoing rows, the parameter
 * calls and Logout. Both modules log in automatically with the same login id, and each side
 * records the cause of its failures in its own atomic so that an abort is reported once. Outgoing
 * messages collect in StoredUserData under FCS; NowSending allows one Put in flight, and
 * SenderLocked holds Puts back while a received batch is processed. Events can be moved to the
 * main thread, and BeginShutdown waits for those under way.
 */
#include "portal/rdPortalCli.h"

#include "rd/rdMainThread.h"
#include "rd/rdZlib.h"

#include <QUuid>

#include <thread>

#include <zlib.h>

namespace {

// A login refusal with this exception text, compared in upper case, counts as an ordinary logout.
// It is reported as an error, not as a fatal error.
const QString LoggedOutText = QStringLiteral("LOGGED OUT");
// 256 MiB. Inflating past this size abandons the payload.
constexpr qsizetype MaxUnpacked = 256 * 1024 * 1024;

// Gives 32 upper-case hex digits from a random UUID: the fields are zero-padded to 8, 4, 4 and
// then 2 digits per byte, with no dashes. A null UUID gives an empty string.
QString newLoginId()
{
    const QUuid u = QUuid::createUuid();
    if (u.isNull())
        return QString();
    QString s = QStringLiteral("%1%2%3")
                    .arg(u.data1, 8, 16, QLatin1Char('0'))
                    .arg(u.data2, 4, 16, QLatin1Char('0'))
                    .arg(u.data3, 4, 16, QLatin1Char('0'));
    for (uchar b : u.data4)
        s += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    return s.toUpper();
}

bool isException(const TRdValue *v)
{
    return v && v->isType() == rd_Exception;
}

// A field that is missing, or that asBoolean cannot read as a boolean, counts as false.
bool flag(const TRdRecord &r, const char *name)
{
    const TRdValueObject *o = r.GetObject(QLatin1String(name));
    if (!o)
        return false;
    try {
        return r.asBoolean(QLatin1String(name));
    } catch (const std::exception &) {
        return false;
    }
}

// A missing or unreadable field gives a null QString.
QString text(const TRdRecord &r, const char *name)
{
    if (!r.GetObject(QLatin1String(name)))
        return QString();
    try {
        return r.asText(QLatin1String(name));
    } catch (const std::exception &) {
        return QString();
    }
}

// Only a field of record type is returned; any other type gives null. The record stays owned by r.
TRdRecord *infoOf(const TRdRecord &r)
{
    auto *o = r.GetObject(QStringLiteral("info"));
    return o && o->GetType() == rd_Record ? static_cast<TRdRecord *>(o) : nullptr;
}

// Any other level uses zlib's default compression level.
int zlibLevel(TrdpCompressLevel l)
{
    switch (l) {
    case rdpCompMax:
        return 9;
    case rdpCompFast:
        return 1;
    case rdpCompOff:
        return 0;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

// Waits up to ms for a connection's queue to empty; the main thread keeps
// processing events meanwhile. A connection's own thread cannot wait for its
// queue: there the answer is whether it is empty now.
bool waitForQueue(TRdClientModule &m, int ms)
{
    // With no data client there is nothing queued, so the wait succeeds at once.
    TRdDataClient *c = m.DataClient();
    if (!c)
        return true;
    if (c->inThread())
        return m.WaitForCompletion(false, 0, false);
    const bool mainThread = rd::inMainThread();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 5 ms. On the main thread it also pumps events, so that handlers waiting for the
    // main thread can finish, and it gives up when the main thread is quitting.
    while (!m.isIdle()) {
        if (std::chrono::steady_clock::now() >= until || (mainThread && rd::mainThreadQuitting()))
            return false;
        if (mainThread)
            rd::processMainThreadEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An idle module with requests still counted is a failed wait.
    return m.RequestCount() == 0;
}

}  // namespace

TRdPortalCli::TRdPortalCli()
    : FGetModule(std::make_unique<TRdClientModule>()), FPutModule(std::make_unique<TRdClientModule>())
{
    // Sets up both modules the same way: receive is true for FGetModule. Each handler writes only
    // its own side's cause, which aborted() later reads and resets.
    for (bool receive : {true, false}) {
        TRdClientModule &m = receive ? *FGetModule : *FPutModule;
        std::atomic<int> &cause = receive ? FErrorGet : FErrorPut;
        m.setAutoSessions(true);
        m.setHyperThreading(true);
        // Every new request resets the cause to -1, so a code left over from an earlier request is
        // never reported for a later one.
        m.OnBeginRequest = [&cause](TRdDataClient *) { cause = -1; };
        m.OnConnectLost = [&cause](TRdDataClient *) { cause = -1; };
        m.OnEncryptNotSupported = [&cause](TRdDataClient *) { cause = -2; };
        m.OnEncryptRequired = [&cause](TRdDataClient *) { cause = -3; };
        m.OnEncryptWrongKey = [&cause](TRdDataClient *) { cause = -4; };
        m.OnResponseReject = [&cause](TRdDataClient *) { cause = -5; };
        // The cause becomes the response's status code, which FailureMessage shows as a number.
        m.OnResponseError = [&cause](TRdDataClient *Sender) {
            if (Sender)
                cause = Sender->Response().StatusCode();
        };
        m.OnLogin = [this](TRdDataClient *, TRdValue &Data) { prepareLogin(Data); };
        m.OnLoginResult = [this, receive](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
            loginResult(Sender, Result, receive);
        };
        m.OnResponseAbort = [this, receive](TRdDataClient *Sender) { aborted(Sender, receive); };
    }

    // Results that arrive after logout are dropped. The batch runs between LockSender and
    // UnLockSender, so no Put starts in the middle of it. The next Get is then issued on the same
    // connection.
    RGet.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (!LoggedIn())
            return;
        if (isException(Result)) {
            raiseResultError(Sender, Result, true);
            Logout();
            return;
        }
        if (Result && Result->isType() == rd_Record) {
            LockSender();
            try {
                Call_BeforeData(Sender);
                processBatch(Sender, *Result->asRecord());
                Call_AfterData(Sender);
            } catch (const std::exception &) {
                // The rest of the batch is skipped; nothing goes further.
            }
            // Runs even when the batch threw, so the sender is never left locked.
            UnLockSender(Sender);
        }
        if (LoggedIn())
            callGet(Sender, true);
    };
    // After a successful Put, the next Put is issued at once while still logged in and unlocked.
    // With nothing stored, issuePut then clears NowSending. Otherwise NowSending is cleared here,
    // so the next addRow or UnLockSender starts a new Put.
    RPut.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (isException(Result)) {
            {
                QMutexLocker g(&FCS);
                NowSending = false;
            }
            raiseResultError(Sender, Result, false);
            return;
        }
        bool next = false;
        {
            QMutexLocker g(&FCS);
            if (FLoggedIn && SenderLocked == 0)
                next = true;
            else
                NowSending = false;
        }
        if (next)
            issuePut(Sender, true);
    };
    // Without this, an aborted Put would leave NowSending set, and no Put would start again.
    RPut.OnAborted = [this](TRdDataClient *, TRdValue &, TRdValue *) {
        QMutexLocker g(&FCS);
        NowSending = false;
    };
    // The pre-start is used when both publish and subscribe are set. Its success goes on to the
    // Host start on the same connection.
    RPreStart.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (isException(Result)) {
            raiseResultError(Sender, Result, true);
            Logout();
            return;
        }
        if (LoggedIn())
            callOnGet("Host", &RStart, Sender, true, false);
    };
    RStart.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (isException(Result)) {
            raiseResultError(Sender, Result, true);
            Logout();
            return;
        }
        // The start result is delivered first, and then polling begins with Get.
        Call_Start(Sender, Result);
        if (LoggedIn())
            callGet(Sender, true);
    };
    RGetParams.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (isException(Result)) {
            raiseResultError(Sender, Result, false);
            return;
        }
        // A user with nothing stored may get null (or another empty answer)
        // instead of an empty record; the start must not wait for ever.
        TRdValue empty;
        if (!Result || Result->isType() != rd_Record) {
            empty.NewRecord();
            Result = &empty;
        }
        FParamsLoaded = true;
        Call_Params(Sender, Result);
        // exchange makes the deferred start one-shot: only the parameter load that setActive asked
        // for starts receiving.
        if (FStarting.exchange(false))
            startReceive(nullptr, true);
    };
    RSetParam.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        if (isException(Result))
            raiseResultError(Sender, Result, false);
    };
    // The login state is cleared whether or not Logout succeeded.
    RLogout.OnReturn = [this](TRdDataClient *Sender, TRdValue &, TRdValue *Result) {
        FStarting = false;
        FParamsLoaded = false;
        SetLoggedIn(false);
        if (isException(Result))
            Call_FatalError(Sender, Result);
        else
            Call_LogOut(Sender);
    };
    // Gives the object its first login id and puts all state, flags and module login settings at
    // their starting values.
    Reset();
}

TRdPortalCli::~TRdPortalCli()
{
    // Waits for the events under way first. The modules are then destroyed explicitly, before the
    // other members, because their handlers capture this.
    BeginShutdown();
    // No handler runs once the modules are gone.
    FGetModule.reset();
    FPutModule.reset();
}

// Any cause not listed, including a positive status code, falls to the default: 500 gives "Invalid
// response from the Gateway (code 500)."
QString TRdPortalCli::FailureMessage(int cause)
{
    switch (cause) {
    case -1:
        return QStringLiteral("Unable to connect to the Gateway.");
    case -2:
        return QStringLiteral("Gateway does NOT support Encryption.");
    case -3:
        return QStringLiteral("Gateway requires Encryption.");
    case -4:
        return QStringLiteral("Invalid Encryption/Secure Key.");
    case -5:
        return QStringLiteral("Response from the Gateway was rejected.");
    default:
        return QStringLiteral("Invalid response from the Gateway (code %1).").arg(cause);
    }
}

bool TRdPortalCli::LoggedIn() const
{
    QMutexLocker g(&FCS);
    return FLoggedIn;
}

void TRdPortalCli::SetLoggedIn(bool v)
{
    QMutexLocker g(&FCS);
    FLoggedIn = v;
}

bool TRdPortalCli::Active() const
{
    return LoggedIn();
}

// The tick runs from 1 to 99 and then wraps around: after 99 it becomes 1 again. After Reset, the
// first tick is 1.
int TRdPortalCli::NextMsgTick()
{
    QMutexLocker g(&FCS);
    if (++MsgTick >= 100)
        MsgTick = 1;
    return MsgTick;
}

// Each reset takes a new login id, so the next login opens a new session. Unsent rows are dropped,
// and the error causes go back to -1. Auto-repost follows FRetryFirstLogin until a login succeeds,
// when loginResult switches it to FRetryOtherCalls.
void TRdPortalCli::Reset()
{
    {
        QMutexLocker l(&FLoginCS);
        FLoginID = newLoginId();
    }
    {
        QMutexLocker g(&FCS);
        MsgTick = 0;
        SenderLocked = 0;
        NowSending = false;
        SentNext = false;
        StoredUserData.reset();
        FOpenData.reset();
        LastStoredFn = false;
        LastStoredUser.clear();
        LastStoredArr = false;
        FErrorGet = -1;
        FErrorPut = -1;
        FRefusedGet = false;
        FRefusedPut = false;
        FPutLoggedIn = false;
        FLoggedIn = false;
    }
    for (TRdClientModule *m : {FGetModule.get(), FPutModule.get()}) {
        m->ResetLogin();
        m->setAutoLogin(true);
        m->setAutoRepost(FRetryFirstLogin);
    }
}

void TRdPortalCli::setActive(bool v)
{
    // This does nothing while loading, and nothing when the state already matches.
    if (FLoading || v == LoggedIn())
        return;
    if (!v) {
        Logout();
        return;
    }
    // When the gateway stores parameters and they are not yet loaded, activation only requests
    // them. RGetParams then starts receiving through FStarting.
    if (GwStoreParams() && !FParamsLoaded) {
        Reset();
        FStarting = true;
        setGParamsLoaded(true);
        return;
    }
    Reset();
    startReceive(nullptr, false);
}

void TRdPortalCli::startReceive(TRdDataClient *Sender, bool afterParams)
{
    // Publish and subscribe gives the Control pre-start; publish alone gives the Host start.
    // Subscribe alone, or any start not coming from loaded parameters, gives the Control start.
    // Neither flag, after the parameters are loaded, goes straight to Get polling.
    if (FPublish && FSubscribe)
        callOnGet("Control", &RPreStart, Sender, false, false);
    else if (FPublish)
        callOnGet("Host", &RStart, Sender, false, false);
    else if (FSubscribe || !afterParams)
        callOnGet("Control", &RStart, Sender, false, false);
    else
        callGet(Sender, false);
}

void TRdPortalCli::callOnGet(const char *name, TRdResult *handler, TRdDataClient *Sender, bool inside, bool withTick)
{
    TRdFunctionInfo *f = FGetModule->Data().NewFunction(QLatin1String(name));
    if (withTick)
        f->setAsInteger(QStringLiteral("x"), NextMsgTick());
    else
        f->setAsBoolean(QStringLiteral("on"), true);
    // Sender is passed on only when inside is set and Sender is non-null.
    FGetModule->Call(handler, inside && Sender, inside ? Sender : nullptr);
}

void TRdPortalCli::callGet(TRdDataClient *Sender, bool inside)
{
    callOnGet("Get", &RGet, Sender, inside, true);
}

void TRdPortalCli::setUserVisible(bool v)
{
    // Changing this while logged in logs out first. The new value applies at the next activation.
    if (v == FPublish)
        return;
    if (!FLoading && LoggedIn())
        Logout();
    FPublish = v;
}

void TRdPortalCli::setUserNotify(bool v)
{
    if (v == FSubscribe)
        return;
    if (!FLoading && LoggedIn())
        Logout();
    FSubscribe = v;
}

QString TRdPortalCli::LoginUserName() const
{
    QMutexLocker l(&FLoginCS);
    return FLoginUserName;
}

QString TRdPortalCli::LoginPassword() const
{
    QMutexLocker l(&FLoginCS);
    return FLoginPassword;
}

QString TRdPortalCli::LoginID() const
{
    QMutexLocker l(&FLoginCS);
    return FLoginID;
}

void TRdPortalCli::setLoginUserName(const QString &v)
{
    // The name is trimmed before it is compared, so "bob " is the same as "bob". A change logs
    // out, drops the stored user info and makes a new login id.
    const QString t = v.trimmed();
    if (t == LoginUserName())
        return;
    if (!FLoading && LoggedIn())
        Logout();
    // gone is declared before the lock, so the old record is destroyed after FLoginCS is released.
    std::unique_ptr<TRdRecord> gone;
    QMutexLocker l(&FLoginCS);
    FLoginUserName = t;
    gone = std::move(FLoginUserInfo);
    FLoginID = newLoginId();
}

void TRdPortalCli::setLoginPassword(const QString &v)
{
    // As with the user name, a change to the trimmed password logs out first and then makes a new
    // login id.
    const QString t = v.trimmed();
    if (t == LoginPassword())
        return;
    if (!FLoading && LoggedIn())
        Logout();
    QMutexLocker l(&FLoginCS);
    FLoginPassword = t;
    FLoginID = newLoginId();
}

TRdRecord *TRdPortalCli::LoginUserInfo()
{
    // Creates an empty record on the first call. The pointer stays owned here, and becomes invalid
    // when setLoginUserInfo or a user-name change replaces the record.
    QMutexLocker l(&FLoginCS);
    if (!FLoginUserInfo)
        FLoginUserInfo = std::make_unique<TRdRecord>();
    return FLoginUserInfo.get();
}

void TRdPortalCli::setLoginUserInfo(const TRdRecord *v)
{
    // The copy is made outside the lock. After the swap, copy holds the old record, which is
    // destroyed after the lock is released.
    std::unique_ptr<TRdRecord> copy = v ? rdCopy(*v) : nullptr;
    QMutexLocker l(&FLoginCS);
    FLoginUserInfo.swap(copy);
}

void TRdPortalCli::setGParamsLoaded(bool v)
{
    // Loading ignores both values. true only issues User.Get; the loaded flag is set when
    // RGetParams answers.
    if (FLoading)
        return;
    if (!v) {
        FParamsLoaded = false;
        return;
    }
    FPutModule->Data().NewFunction(QStringLiteral("User.Get"));
    FPutModule->Call(&RGetParams);
}

int TRdPortalCli::DataEncrypt() const
{
    return FGetModule->EncryptionKey();
}

void TRdPortalCli::setDataEncrypt(int v)
{
    FGetModule->setEncryptionKey(v);
    FPutModule->setEncryptionKey(v);
}

void TRdPortalCli::setDataSecureKey(const QString &v)
{
    FGetModule->setSecureKey(v);
    FPutModule->setSecureKey(v);
}

void TRdPortalCli::setDataForceEncrypt(bool v)
{
    FGetModule->setForceEncryption(v);
    FPutModule->setForceEncryption(v);
}

void TRdPortalCli::prepareLogin(TRdValue &Data)
{
    // ReLogin is used while already logged in, and Login otherwise. Both carry the same id from
    // FLoginID.
    TRdFunctionInfo *f = Data.NewFunction(LoggedIn() ? QStringLiteral("ReLogin") : QStringLiteral("Login"));
    QMutexLocker l(&FLoginCS);
    f->setAsText(QStringLiteral("user"), FLoginUserName);
    f->setAsText(QStringLiteral("pwd"), FLoginPassword);
    f->SetObject(QStringLiteral("id"), new TRdStringValue(FLoginID.toLatin1()), false);
    if (FLoginUserInfo)
        f->setAsRecord(QStringLiteral("info"), FLoginUserInfo.get());
}

void TRdPortalCli::raiseResultError(TRdDataClient *Sender, TRdValue *Result, bool receiveSide, bool fatal)
{
    // Only the receive side ends the logged-in state; errors on the send side leave it as it is.
    FStarting = false;
    FParamsLoaded = false;
    if (receiveSide)
        SetLoggedIn(false);
    if (fatal)
        Call_FatalError(Sender, Result);
    else
        Call_Error(Sender, Result);
}

void TRdPortalCli::loginResult(TRdDataClient *Sender, TRdValue *Result, bool receiveSide)
{
    // Marks the refusal so that aborted() skips its general message. Only the text LOGGED OUT, in
    // any case, is non-fatal; every other refusal is fatal.
    if (isException(Result)) {
        // The call this login preceded is aborted next; the refusal is the
        // one report of it.
        (receiveSide ? FRefusedGet : FRefusedPut) = true;
        const bool loggedOut = Result->asException().toUpper() == LoggedOutText;
        raiseResultError(Sender, Result, receiveSide, !loggedOut);
        if (receiveSide)
            Logout();
        return;
    }
    // The send side only records its login, which Logout reads, and changes its repost setting.
    if (!receiveSide) {
        FPutLoggedIn = true;
        FPutModule->setAutoRepost(FRetryOtherCalls);
        return;
    }
    bool newly = false;
    {
        QMutexLocker g(&FCS);
        // newly makes Call_LogIn and the repost change happen only on the first successful receive
        // login, not on later ReLogin results.
        if (!FLoggedIn)
            FLoggedIn = newly = true;
    }
    if (newly) {
        FGetModule->setAutoRepost(FRetryOtherCalls);
        Call_LogIn(Sender);
    }
}

void TRdPortalCli::aborted(TRdDataClient *Sender, bool receiveSide)
{
    // Takes the side's cause and resets it to -1. Example: an encryption-required event leaves -3,
    // which gives "Gateway requires Encryption."
    const int c = (receiveSide ? FErrorGet : FErrorPut).exchange(-1);
    if (Sender)
        Sender->Session().Close();
    if ((receiveSide ? FRefusedGet : FRefusedPut).exchange(false))
        return;  // a refused login, already reported
    TRdValue err;
    err.setAsException(FailureMessage(c));
    FStarting = false;
    FParamsLoaded = false;
    if (receiveSide)
        SetLoggedIn(false);
    Call_Error(Sender, &err);
}

// Each batch field is named after a user and holds an array of entries. A boolean entry means that
// user logged in or out. A record entry under one's own name, compared without case, means a user
// joined or left one's group; under another name, it reports group changes or logins. A string
// entry is a packed message, delivered as DataFromUser.
void TRdPortalCli::processBatch(TRdDataClient *Sender, TRdRecord &batch)
{
    const QString me = LoginUserName();
    for (int i = 0; i < batch.FieldCount(); ++i) {
        // Fields that are not arrays are skipped.
        auto *arr = dynamic_cast<TRdArray *>(batch.GetObjectAt(i));
        if (!arr || arr->GetType() != rd_Array)
            continue;
        const QString n = batch.FieldName(i);
        const bool own = n.compare(me, Qt::CaseInsensitive) == 0;
        for (int j = 0; j < arr->Count(); ++j) {
            TRdValueObject *e = arr->GetObject(j);
            if (!e)
                continue;
            switch (e->GetType()) {
            case rd_Boolean:
                if (static_cast<TRdSimpleValue *>(e)->GetBoolean())
                    Call_UserLoggedIn(Sender, n, nullptr);
                else
                    Call_UserLoggedOut(Sender, n);
                break;
            case rd_Record: {
                auto &r = *static_cast<TRdRecord *>(e);
                const QString group = text(r, "fn"), user = text(r, "user");
                if (own) {
                    if (flag(r, "on"))
                        Call_UserJoinedMyGroup(Sender, group, infoOf(r), user);
                    else if (flag(r, "off"))
                        Call_UserLeftMyGroup(Sender, group, user);
                } else if (flag(r, "on")) {
                    Call_JoinedUsersGroup(Sender, group, infoOf(r), user);
                } else if (flag(r, "off")) {
                    Call_LeftUsersGroup(Sender, group, user);
                } else if (flag(r, "in")) {
                    Call_UserLoggedIn(Sender, n, infoOf(r));
                } else if (flag(r, "out")) {
                    Call_UserLoggedOut(Sender, n);
                }
                break;
            }
            case rd_String: {
                TRdObjectPtr data = UnpackPayload(static_cast<TRdStringValue *>(e)->FValue);
                // Payloads that cannot be unpacked or parsed are skipped without any report.
                if (!data)
                    break;
                if (data->GetType() == rd_Function) {
                    Call_DataFromUser(Sender, n, static_cast<TRdFunctionInfo *>(data.get()));
                } else if (data->GetType() == rd_Array) {
                    auto *msgs = static_cast<TRdArray *>(data.get());
                    for (int k = 0; k < msgs->Count(); ++k) {
                        TRdValueObject *m = msgs->GetObject(k);
                        if (m && m->GetType() == rd_Function)
                            Call_DataFromUser(Sender, n, static_cast<TRdFunctionInfo *>(m));
                    }
                }
                break;
            }
            default:
                break;
            }
        }
    }
}

QByteArray TRdPortalCli::PackPayload(const TRdValueObject &v, TrdpCompressLevel level)
{
    // File data rarely shrinks: such payloads leave in stored blocks, which
    // every reader inflates like any other stream.
    QByteArray out = rdzlib::compressAdaptive(v.toCode(), zlibLevel(level));
    // When compression gives no output, the message cannot be sent, and an ERdClientError is
    // thrown.
    if (out.isEmpty())
        throw ERdClientError(QStringLiteral("Could not compress a message."));
    return out;
}

TRdObjectPtr TRdPortalCli::UnpackPayload(const QByteArray &packed)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return nullptr;
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.constData()));
    z.avail_in = uInt(packed.size());
    // 64 KiB per round, on the stack.
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, qsizetype(sizeof buf - z.avail_out));
        // The size is checked after the append, so the output may pass MaxUnpacked by up to one
        // buffer. The break then leaves rc at Z_OK, and null is returned. Z_BUF_ERROR with no
        // input left means the stream was cut short.
        if (out.size() > MaxUnpacked || (rc == Z_BUF_ERROR && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    // Only a complete stream is parsed. Bytes after the end of the zlib stream are ignored.
    if (rc != Z_STREAM_END)
        return nullptr;
    try {
        qsizetype pos = 0;
        return ObjectFromCode(out, pos);
    } catch (const std::exception &) {
        return nullptr;
    }
}

void TRdPortalCli::packOpenRow()
{
    // Callers hold FCS. The open message, or its array, is packed into field "d" of the last row,
    // and the merge state is cleared, so the next addRow opens a new row.
    if (FOpenData && StoredUserData && StoredUserData->RowCount() > 0) {
        StoredUserData->Last();
        StoredUserData->SetObject(QStringLiteral("d"),
                                  new TRdStringValue(PackPayload(*FOpenData, FDataCompress)), false);
    }
    FOpenData.reset();
    LastStoredUser.clear();
    LastStoredFn = false;
    LastStoredArr = false;
}

void TRdPortalCli::startSendingIfIdle(TRdDataClient *Sender)
{
    bool start = false;
    {
        QMutexLocker g(&FCS);
        // A Put starts only when none is in flight, no batch holds the sender, and the client is
        // logged in.
        if (!NowSending && SenderLocked == 0 && FLoggedIn)
            NowSending = start = true;
    }
    if (start)
        issuePut(Sender, false);
}

void TRdPortalCli::addRow(TRdDataClient *Sender, bool groupRow, const QString &target, TRdFunctionInfo *rec)
{
    // rec is owned from here on and is freed unless it is stored.
    std::unique_ptr<TRdFunctionInfo> owned(rec);
    {
        QMutexLocker g(&FCS);
        if (!StoredUserData)
            StoredUserData = std::make_unique<TRdDataSet>();
        // Example: three SendToUser calls to "bob" in a row give one row, to="bob", whose data
        // becomes an array of three messages. A following SendToMyGroup to "bob" opens a new row,
        // because LastStoredFn differs. An empty target never merges.
        const bool merge = FOpenData && !LastStoredUser.isEmpty() && LastStoredFn == groupRow && LastStoredUser == target;
        if (!merge) {
            packOpenRow();
            StoredUserData->Append();
            StoredUserData->setAsText(groupRow ? QStringLiteral("fn") : QStringLiteral("to"), target);
            FOpenData = std::move(owned);
            LastStoredUser = target;
            LastStoredFn = groupRow;
        } else if (LastStoredArr) {
            auto *arr = static_cast<TRdArray *>(FOpenData.get());
            arr->SetObject(arr->Count(), owned.release(), false);
        } else {
            auto arr = std::make_unique<TRdArray>();
            arr->SetObject(0, FOpenData.release(), false);
            arr->SetObject(1, owned.release(), false);
            FOpenData = std::move(arr);
            LastStoredArr = true;
        }
    }
    startSendingIfIdle(Sender);
}

void TRdPortalCli::addFixedRow(TRdDataClient *Sender, const char *key, const QString &target, const QString &user)
{
    {
        QMutexLocker g(&FCS);
        if (!StoredUserData)
            StoredUserData = std::make_unique<TRdDataSet>();
        else
            packOpenRow();
        StoredUserData->Append();
        StoredUserData->setAsText(QLatin1String(key), target);
        // A null user leaves out the "user" field, as for DisbandMyGroup.
        if (!user.isNull())
            StoredUserData->setAsText(QStringLiteral("user"), user);
    }
    startSendingIfIdle(Sender);
}

void TRdPortalCli::SendToUser(TRdDataClient *Sender, const QString &username, TRdFunctionInfo *rec)
{
    addRow(Sender, false, username, rec);
}

void TRdPortalCli::SendToMyGroup(TRdDataClient *Sender, const QString &Group, TRdFunctionInfo *rec)
{
    addRow(Sender, true, Group, rec);
}

void TRdPortalCli::AddUserToMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group)
{
    addFixedRow(Sender, "s", Group, username);
}

void TRdPortalCli::RemoveUserFromMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group)
{
    addFixedRow(Sender, "u", Group, username);
}

void TRdPortalCli::DisbandMyGroup(TRdDataClient *Sender, const QString &Group)
{
    addFixedRow(Sender, "uf", Group, QString());
}

void TRdPortalCli::LeaveUserGroup(TRdDataClient *Sender, const QString &username, const QString &Group)
{
    addFixedRow(Sender, "t", Group, username);
}

void TRdPortalCli::SendPing(TRdDataClient *Sender)
{
    {
        QMutexLocker g(&FCS);
        // An empty dataset is enough for issuePut to send a Put with no rows.
        if (!StoredUserData)
            StoredUserData = std::make_unique<TRdDataSet>();
    }
    startSendingIfIdle(Sender);
}

bool TRdPortalCli::canSendNext()
{
    QMutexLocker g(&FCS);
    // Lets SendCycle_Prepare run once per Put; issuePut clears SentNext when it builds the Put.
    if (SentNext)
        return false;
    SentNext = true;
    return true;
}

void TRdPortalCli::LockSender()
{
    QMutexLocker g(&FCS);
    // A count, so nested locks need the same number of unlocks.
    ++SenderLocked;
}

void TRdPortalCli::UnLockSender(TRdDataClient *Sender)
{
    bool start = false;
    {
        QMutexLocker g(&FCS);
        const int was = SenderLocked;
        if (SenderLocked > 0)
            --SenderLocked;
        // Only the drop from 1 to 0 can start a Put; unlocking at 0 changes nothing.
        if (was == 1 && !NowSending && FLoggedIn)
            NowSending = start = true;
    }
    if (start)
        issuePut(Sender, false);
}

void TRdPortalCli::sendCycle(TRdDataClient *Sender)
{
    // Modules are asked to check first. Those that are ready are prepared only if canSendNext
    // allows it, and are executed only after they were prepared. Exceptions in either step are
    // swallowed.
    const std::vector<TRdPModule *> mods = modules();
    if (mods.empty())
        return;
    std::vector<TRdPModule *> ready;
    bool prepared = false;
    try {
        for (TRdPModule *m : mods)
            if (m->SendCycle_Check(Sender))
                ready.push_back(m);
        if (!ready.empty() && canSendNext()) {
            prepared = true;
            for (TRdPModule *m : ready)
                m->SendCycle_Prepare(Sender);
        }
    } catch (const std::exception &) {
        // "SEND Prepare": the diagnostic log is off.
    }
    if (!prepared)
        return;
    try {
        for (TRdPModule *m : ready)
            m->SendCycle_Execute(Sender);
    } catch (const std::exception &) {
        // "SEND Execute"
    }
}

void TRdPortalCli::issuePut(TRdDataClient *Sender, bool fromPutResult)
{
    // Runs first, so that the modules can add rows to this same Put.
    sendCycle(Sender);
    {
        QMutexLocker g(&FCS);
        // With nothing stored, the chain of Puts ends here and NowSending is cleared.
        if (!StoredUserData) {
            NowSending = false;
            return;
        }
        packOpenRow();
        TRdFunctionInfo *f = FPutModule->Data().NewFunction(QStringLiteral("Put"));
        f->setAsInteger(QStringLiteral("x"), NextMsgTick());
        // The whole dataset moves into the call, so later rows start a new StoredUserData.
        f->SetObject(QStringLiteral("p"), StoredUserData.release(), false);
        SentNext = false;
    }
    const bool inside = fromPutResult && Sender;
    FPutModule->Call(&RPut, inside, inside ? Sender : nullptr);
}

void TRdPortalCli::callParam(const char *fn, const QString &name, TRdValueObject *value)
{
    // value is owned at once, so it is freed even when loading drops the call.
    std::unique_ptr<TRdValueObject> owned(value);
    if (FLoading)
        return;
    TRdFunctionInfo *f = FPutModule->Data().NewFunction(QLatin1String(fn));
    f->SetObject(name, owned.release(), false);
    FPutModule->Call(&RSetParam);
}

void TRdPortalCli::ParamSet(TRdDataClient *, const QString &ParamName, TRdValueObject *ParamValue)
{
    callParam("User.Set", ParamName, ParamValue);
}

void TRdPortalCli::ParamAdd(TRdDataClient *, const QString &ParamName, TRdValueObject *ParamValue)
{
    callParam("User.Add", ParamName, ParamValue);
}

void TRdPortalCli::ParamDel(TRdDataClient *, const QString &ParamName, TRdValueObject *ParamValue)
{
    callParam("User.Del", ParamName, ParamValue);
}

void TRdPortalCli::Logout()
{
    {
        QMutexLocker g(&FCS);
        // Logs out once per login; a second call returns here.
        if (!FLoggedIn)
            return;
        FLoggedIn = false;
    }
    // Stops the polling side from logging in again on its own.
    FGetModule->setAutoLogin(false);
    // A send side that never logged in joins the login first (same id), so
    // that "Logout" ends it instead of failing for want of a session.
    FPutModule->setAutoLogin(!FPutLoggedIn);
    TRdFunctionInfo *f = FPutModule->Data().NewFunction(QStringLiteral("Logout"));
    f->setAsText(QStringLiteral("user"), LoginUserName());
    f->setAsText(QStringLiteral("pwd"), LoginPassword());
    FPutModule->Call(&RLogout);
    const int wait = FLogoutWait;
    // Waits up to FLogoutWait ms for the send queue, and only then for the receive queue. Reset
    // runs whatever the outcome and drops anything still queued.
    if (waitForQueue(*FPutModule, wait))
        waitForQueue(*FGetModule, wait);
    Reset();
}

void TRdPortalCli::deliver(TRdDataClient *Sender, const std::function<void()> &fn)
{
    if (!fn)
        return;
    // Calls directly when auto-sync is off, when there is no sender, or when already on the main
    // thread.
    if (!(FAutoSyncEvents && Sender && !rd::inMainThread())) {
        fn();
        return;
    }
    // Counted first, checked second: the shutdown waits for every event
    // that got past the check.
    ++FSyncing;
    // Events that arrive after the shutdown began are dropped.
    if (FClosing) {
        --FSyncing;
        return;
    }
    try {
        Sender->Sync(fn);
    } catch (...) {
        --FSyncing;
        throw;
    }
    --FSyncing;
}

void TRdPortalCli::BeginShutdown()
{
    FClosing = true;
    // A connection thread may be waiting for the main thread to run an
    // event; let it finish before the connections are stopped.
    while (FSyncing > 0) {
        rd::processMainThreadEvents();
        std::this_thread::yield();
    }
}

void TRdPortalCli::CallEvent(TRdDataClient *Sender, const TRdObjDataEvent &Event, TRdPortalComponent *Obj,
                             TRdValue *Data)
{
    // Empty events are skipped; the rest go through deliver, which may move them to the main
    // thread.
    if (Event)
        deliver(Sender, [&] { Event(Obj, Data); });
}

void TRdPortalCli::CallEvent(TRdDataClient *Sender, const TRdDataOnlyEvent &Event, TRdValue *Data)
{
    if (Event)
        deliver(Sender, [&] { Event(Data); });
}

void TRdPortalCli::CallEvent(TRdDataClient *Sender, const TRdObjEvent &Event, TRdPortalComponent *Obj)
{
    if (Event)
        deliver(Sender, [&] { Event(Obj); });
}

void TRdPortalCli::CallEvent(TRdDataClient *Sender, const TRdPlainEvent &Event)
{
    if (Event)
        deliver(Sender, Event);
}
