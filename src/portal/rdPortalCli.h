#pragma once
// The gateway protocol: login on two remote-call clients (receive side and
// send side), the receive loop ("Get"), the outbox with its "Put" chain, the
// stored parameters, logout and the failure causes.

#include "portal/rdPortalMod.h"
#include "rd/rdCliModule.h"


#include <atomic>
#include <memory>
#include <mutex>

enum TrdpCompressLevel { rdpCompNormal, rdpCompMax, rdpCompFast, rdpCompOff };

class TRdPortalCli : public TAbsPortalClient
{
public:
    TRdPortalCli();
    ~TRdPortalCli() override;

    bool Active() const override;
    void setActive(bool v) override;
    bool UserVisible() const override { return FPublish; }
    void setUserVisible(bool v) override;
    bool UserNotify() const override { return FSubscribe; }
    void setUserNotify(bool v) override;
    QString LoginUserName() const override;
    void setLoginUserName(const QString &v) override;
    QString LoginPassword() const;
    void setLoginPassword(const QString &v);
    // Creates an empty record when there is none.
    TRdRecord *LoginUserInfo();
    void setLoginUserInfo(const TRdRecord *v);
    bool GParamsLoaded() const override { return FParamsLoaded; }
    void setGParamsLoaded(bool v) override;
    bool AutoSyncEvents() const { return FAutoSyncEvents; }
    void setAutoSyncEvents(bool v) { FAutoSyncEvents = v; }
    TrdpCompressLevel DataCompress() const { return FDataCompress; }
    void setDataCompress(TrdpCompressLevel v) { FDataCompress = v; }
    int DataEncrypt() const;
    void setDataEncrypt(int v);
    QString DataSecureKey() const { return FGetModule->SecureKey(); }
    void setDataSecureKey(const QString &v);
    bool DataForceEncrypt() const { return FGetModule->ForceEncryption(); }
    void setDataForceEncrypt(bool v);
    int RetryFirstLogin() const { return FRetryFirstLogin; }
    void setRetryFirstLogin(int v) { FRetryFirstLogin = v; }
    int RetryOtherCalls() const { return FRetryOtherCalls; }
    void setRetryOtherCalls(int v) { FRetryOtherCalls = v; }
    TRdClientModule *Module() const { return FPutModule.get(); }
    // True while component settings are being loaded: property side effects
    // are skipped.
    bool Loading() const { return FLoading; }
    void setLoading(bool v) { FLoading = v; }
    // The id sent with every login (a new one after each reset).
    QString LoginID() const;
    // How long a log out waits for each connection's queue, in
    // milliseconds (10 seconds unless set).
    int LogoutWait() const { return FLogoutWait; }
    void setLogoutWait(int ms) { FLogoutWait = ms; }

    bool canSendNext() override;
    void ParamSet(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) override;
    void ParamAdd(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) override;
    void ParamDel(TRdDataClient *Sender, const QString &ParamName, TRdValueObject *ParamValue) override;
    void LockSender() override;
    void UnLockSender(TRdDataClient *Sender) override;
    void SendPing(TRdDataClient *Sender) override;
    void SendToUser(TRdDataClient *Sender, const QString &username, TRdFunctionInfo *rec) override;
    void SendToMyGroup(TRdDataClient *Sender, const QString &Group, TRdFunctionInfo *rec) override;
    void AddUserToMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group) override;
    void RemoveUserFromMyGroup(TRdDataClient *Sender, const QString &username, const QString &Group) override;
    void DisbandMyGroup(TRdDataClient *Sender, const QString &Group) override;
    void LeaveUserGroup(TRdDataClient *Sender, const QString &username, const QString &Group) override;

    void CallEvent(TRdDataClient *Sender, const TRdObjDataEvent &Event, TRdPortalComponent *Obj,
                   TRdValue *Data) override;
    void CallEvent(TRdDataClient *Sender, const TRdDataOnlyEvent &Event, TRdValue *Data) override;
    void CallEvent(TRdDataClient *Sender, const TRdObjEvent &Event, TRdPortalComponent *Obj) override;
    void CallEvent(TRdDataClient *Sender, const TRdPlainEvent &Event) override;

    // Packs a payload the way rows are packed, and back (tests and tools).
    static QByteArray PackPayload(const TRdValueObject &v, TrdpCompressLevel level);
    // One function object or an array of them; none when it does not unpack.
    static TRdObjectPtr UnpackPayload(const QByteArray &packed);
    // The failure message of a cause.
    static QString FailureMessage(int cause);

protected:
    // No more events reach the main thread; waits for those under way.
    void BeginShutdown();
    void Reset();
    void Logout();
    int NextMsgTick();
    bool LoggedIn() const;
    void SetLoggedIn(bool v);

    std::unique_ptr<TRdClientModule> FGetModule, FPutModule;
    std::atomic<bool> FPublish{false}, FSubscribe{false}, FStarting{false}, FParamsLoaded{false};
    bool FLoggedIn = false;
    std::atomic<int> FErrorGet{-1}, FErrorPut{-1};
    std::atomic<bool> FRefusedGet{false}, FRefusedPut{false};
    std::atomic<bool> FPutLoggedIn{false};  // the send side's login succeeded
    int MsgTick = 0;

    // Outbox, guarded by FCS.
    std::unique_ptr<TRdDataSet> StoredUserData;
    bool LastStoredFn = false;
    QString LastStoredUser;
    bool LastStoredArr = false;
    TRdObjectPtr FOpenData;  // "d" of the open row until it is packed
    bool NowSending = false, SentNext = false;
    int SenderLocked = 0;
    // A standard mutex: ThreadSanitizer sees its locking, not QRecursiveMutex's.
    mutable std::recursive_mutex FCS;

    TRdResult RGet, RPut, RPreStart, RStart, RLogout, RSetParam, RGetParams;

private:
    void prepareLogin(TRdValue &Data);
    void loginResult(TRdDataClient *Sender, TRdValue *Result, bool receiveSide);
    void aborted(TRdDataClient *Sender, bool receiveSide);
    void raiseResultError(TRdDataClient *Sender, TRdValue *Result, bool receiveSide, bool fatal = false);
    void startReceive(TRdDataClient *Sender, bool afterParams);
    void callOnGet(const char *name, TRdResult *handler, TRdDataClient *Sender, bool inside, bool withTick);
    void callGet(TRdDataClient *Sender, bool inside);
    void processBatch(TRdDataClient *Sender, TRdRecord &batch);
    void packOpenRow();
    void addRow(TRdDataClient *Sender, bool groupRow, const QString &target, TRdFunctionInfo *rec);
    void addFixedRow(TRdDataClient *Sender, const char *key, const QString &target, const QString &user);
    void startSendingIfIdle(TRdDataClient *Sender);
    void issuePut(TRdDataClient *Sender, bool fromPutResult);
    void sendCycle(TRdDataClient *Sender);
    void callParam(const char *fn, const QString &name, TRdValueObject *value);
    void deliver(TRdDataClient *Sender, const std::function<void()> &fn);

    // The login settings, read by the connections' threads at each login.
    mutable QMutex FLoginCS;
    QString FLoginUserName, FLoginPassword, FLoginID;
    std::unique_ptr<TRdRecord> FLoginUserInfo;
    bool FAutoSyncEvents = false;
    TrdpCompressLevel FDataCompress = rdpCompNormal;
    int FRetryFirstLogin = 0, FRetryOtherCalls = 0;
    bool FLoading = false;
    std::atomic<bool> FClosing{false};
    std::atomic<int> FSyncing{0};
    std::atomic<int> FLogoutWait{10000};
};
