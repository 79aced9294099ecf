#pragma once
// Remote-call client: packs function calls into one POST body (code format,
// optionally compressed and encrypted after a key handshake), queues it on a
// data client and hands every result to the handler named with its call.

#include "rd/rdCrypt.h"
#include "rd/rdDataCli.h"
#include "rd/rdInfo.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TRdClientModule;

// Raised by a result handler's OnReturn to finish that result later in the
// main thread.
class EPostInteractive : public std::exception
{
public:
    const char *what() const noexcept override { return "EPostInteractive"; }
};

// Errors raised to the module's callers.
class ERdClientModule : public ERdClientError
{
public:
    using ERdClientError::ERdClientError;
};

// Receives the result of the calls it was named with. Every handler is in a
// process-wide registry while it exists; the module only calls registered
// handlers, and destroying one waits for a delivery to it under way on
// another thread, so destroying one while its calls are in flight is safe.
class TRdResult
{
public:
    // Sender is the connection (none for results finished in the main
    // thread); Result is none for OnPrepare and OnAborted.
    using Event = std::function<void(TRdDataClient *Sender, TRdValue &Data, TRdValue *Result)>;

    TRdResult();
    virtual ~TRdResult();
    TRdResult(const TRdResult &) = delete;
    TRdResult &operator=(const TRdResult &) = delete;

    Event OnPrepare, OnReturn, OnAborted;

    static bool isRegistered(const TRdResult *r);
    // Runs fn while r is guaranteed to stay registered; false when it is not.
    static bool callIfRegistered(const TRdResult *r, const std::function<void()> &fn);
};

enum TRdCompressLevel { cNone, cFast, cDefault, cMax };
enum TRdObjectLinkSupport { ol_None, ol_Manual, ol_AutoServer, ol_AutoClient, ol_AutoBoth };

// The calls of one request, in order, with the handler of each (or none).
class TRdClientModuleCallsArray : public TRdObject
{
public:
    int Count() const { return int(FCalls.size()); }
    std::vector<std::unique_ptr<TRdValue>> FCalls;
    std::vector<TRdResult *> FEvents;
};

// Call data of one thread.
struct TRdClientModuleData
{
    std::unique_ptr<TRdClientRequest> FRequest;
    std::unique_ptr<TRdValue> FData;
    int FPostLevel = 0;
    std::unique_ptr<TRdClientModuleCallsArray> FCalls;
};

// Encryption state of one session and module.
class TRdCryptClient : public TRdObject
{
public:
    void Init();

    bool HaveHello = false;
    bool HaveStart = false;
    bool AllReady = false;
    uint32_t ControlCounter = 0;
    QByteArray ClientHello, ServerHello, ClientKey, ServerKey, ControlKey;
    std::unique_ptr<TRdCrypt> CRead, CWrite;
};

// A result waiting for the main thread.
struct TRdInteractiveResult
{
    TRdResult *FEvent = nullptr;
    std::unique_ptr<TRdValue> Data;
    std::unique_ptr<TRdValue> Result;
};

class TRdClientModule : public TRdAbsDataClientLink
{
public:
    using Event = std::function<void(TRdDataClient *Sender)>;
    using CallEvent = std::function<void(TRdDataClient *Sender, TRdValue &Data)>;
    using ResultEvent = std::function<void(TRdDataClient *Sender, TRdValue &Data, TRdValue *Result)>;
    using ResultErrorEvent =
        std::function<void(TRdDataClient *Sender, TRdValue &Data, TRdValue *Result, const QString &Error)>;

    TRdClientModule();
    ~TRdClientModule() override;

    // Properties.
    QString ModuleFileName() const;
    void setModuleFileName(const QString &v);
    QString ModuleHost() const;
    void setModuleHost(const QString &v);
    TRdDataFormat DataFormat() const { return FDataFormat; }
    void setDataFormat(TRdDataFormat v) { FDataFormat = v; }
    TRdCompressLevel Compression() const { return FCompression; }
    void setCompression(TRdCompressLevel v) { FCompression = v; }
    int EncryptionKey() const { return FEncryptionKey; }
    void setEncryptionKey(int v);
    QString SecureKey() const;
    void setSecureKey(const QString &v);
    bool ForceEncryption() const { return FForceEncryption; }
    void setForceEncryption(bool v);
    bool AutoSessions() const { return FAutoSessions; }
    void setAutoSessions(bool v);
    int AutoSessionsPing() const { return FAutoSessionsPing; }
    void setAutoSessionsPing(int seconds) { FAutoSessionsPing = seconds; }
    int AutoRepost() const { return FAutoRepost; }
    void setAutoRepost(int v) { FAutoRepost = v; }
    bool AutoLogin() const { return FAutoLogin; }
    void setAutoLogin(bool v);
    bool HyperThreading() const { return FHyperThreading; }
    void setHyperThreading(bool v) { FHyperThreading = v; }
    void *FunctionGroup() const { return FFunctionGroup; }
    void setFunctionGroup(void *v) { FFunctionGroup = v; }
    TRdObjectLinkSupport ObjectLinks() const { return FObjectLinks; }
    void setObjectLinks(TRdObjectLinkSupport v) { FObjectLinks = v; }

    // Building and posting calls (per thread).
    TRdValue &Data();
    TRdFunctionInfo &Param();
    void Call(TRdResult *ResultHandler = nullptr, bool FromInsideEvent = false, TRdDataClient *Sender = nullptr);
    void StartCalls();
    void Post(bool FromInsideEvent = false, TRdDataClient *Sender = nullptr);
    void CancelCalls();
    int CallsLevel();
    TRdClientRequest &Request();
    void ResetLogin();

    // Events.
    Event OnBeginRequest, OnResponseDone, OnResponseAbort, OnResponseReject, OnResponseError, OnRepostCheck,
        OnConnectLost, OnSessionOpen, OnSessionClose, OnSessionExpired, OnEncryptNotSupported, OnEncryptRequired,
        OnEncryptWrongKey;
    CallEvent OnLogin, OnPing;
    ResultEvent OnLoginResult, OnLoginAborted, OnPingResult, OnPingAborted;
    ResultErrorEvent OnResultError;

    // Queue callbacks.
    void Call_BeginRequest(TRdDataClient *Sender) override;
    void Call_ResponseData(TRdDataClient *Sender) override;
    void Call_ResponseDone(TRdDataClient *Sender) override;
    void Call_RepostCheck(TRdDataClient *Sender) override;
    void Call_ResponseAbort(TRdDataClient *Sender) override;
    void Call_ResponseReject(TRdDataClient *Sender) override;
    void Call_SessionOpen(TRdDataClient *Sender) override;
    void Call_SessionClose(TRdDataClient *Sender) override;
    void Call_ConnectLost(TRdDataClient *Sender) override;

    // Name of the encryption state in the session store.
    QString cryptStateName() const;

private:
    TRdClientModuleData &threadData();
    void releaseThreadData();
    void doPost(TRdClientModuleData &d, bool FromInsideEvent, TRdDataClient *Sender);
    std::unique_ptr<TRdClientRequest> newModuleRequest() const;

    TRdCryptClient *crypt(TRdDataClient *Sender) const;
    TRdCryptClient &ensureCrypt(TRdDataClient *Sender);
    void dropCrypt(TRdDataClient *Sender);
    void restartCiphers(TRdCryptClient &c);
    void insertHandshake(TRdDataClient *Sender, const char *action);
    void writeHandshake(TRdDataClient *Sender, const QByteArray &action);
    void writeCallBody(TRdDataClient *Sender, TRdClientModuleCallsArray &calls);
    void setSessionParam(TRdDataClient *Sender);

    void processResponse(TRdDataClient *Sender);
    void processHandshakeResponse(TRdDataClient *Sender, const QByteArray &action);
    void processCallResponse(TRdDataClient *Sender);
    void deliverResults(TRdDataClient *Sender, TRdClientModuleCallsArray &calls, const QByteArray &text);
    void wrongKey(TRdDataClient *Sender, bool asConflict);
    void failResponse(TRdDataClient *Sender, const Event &event, bool dropState = true);
    void responseError(TRdDataClient *Sender, const QString &message);
    // Decides whether the active request is sent again; false when it is not.
    bool repostDecision(TRdDataClient *Sender);
    void repostOrAbort(TRdDataClient *Sender);
    void abortRequest(TRdDataClient *Sender);
    void fire(const Event &e, TRdDataClient *Sender);
    void deliverTo(TRdDataClient *Sender, TRdResult *h, TRdResult::Event TRdResult::*event, TRdValue &Data,
                   TRdValue *Result);
    void queueInteractive(TRdInteractiveResult r);
    void runInteractive();
    void startPing(TRdDataClient *Sender);
    void stopPing(TRdDataClient *Sender);
    void pingDue(TRdDataClient *Sender);

    mutable QMutex FCS;
    QString FModuleFileName, FModuleHost, FSecureKey;
    TRdDataFormat FDataFormat = fmt_RD;
    TRdCompressLevel FCompression = cNone;
    std::atomic<int> FEncryptionKey{0};
    std::atomic<bool> FForceEncryption{false}, FAutoSessions{false}, FAutoLogin{false}, FHyperThreading{false};
    std::atomic<int> FAutoSessionsPing{0}, FAutoRepost{0};
    std::atomic<bool> FResetLogin{false};
    void *FFunctionGroup = nullptr;
    TRdObjectLinkSupport FObjectLinks = ol_None;

    TRdClientModuleData FMyData;
    std::thread::id FOwnerThread;
    bool ownThread() const;
    std::map<std::thread::id, std::unique_ptr<TRdClientModuleData>> FThreadData;

    TRdResult FLoginResult, FPingResult;

    std::mutex FInteractiveLock;
    std::deque<TRdInteractiveResult> FInteractive;
    std::atomic<bool> FInteractiveScheduled{false};
    std::shared_ptr<std::atomic<bool>> FAlive;

    std::mutex FPingLock;
    std::condition_variable FPingCond;
    bool FPingStop = false;
    int FPingRunning = 0;
};
