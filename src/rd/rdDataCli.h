#pragma once
// Request queue of an HTTP client connection (TRdDataClient) and its libcurl
// connection (TRdHttpClient). Requests go out strictly one after another; all
// request processing and callbacks of one connection run in its worker thread
// when MultiThreaded is on.

#include "rd/rdInfo.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

class TRdDataClient;
class TRdAbsDataClientLink;

// Errors raised to the callers of the request queue.
class ERdClientError : public std::runtime_error
{
public:
    explicit ERdClientError(const QString &msg) : std::runtime_error(msg.toStdString()), FMessage(msg) {}
    QString Message() const { return FMessage; }

private:
    QString FMessage;
};

class ERdWaitForCompletion : public ERdClientError
{
public:
    using ERdClientError::ERdClientError;
};

// Ordered name/value pairs (query values, cookies). Names are looked up
// case-insensitively; nothing is escaped.
class TRdHttpValues
{
public:
    QByteArray Value(const QByteArray &name) const;
    bool contains(const QByteArray &name) const;
    // An empty value for a missing name adds nothing; for a present name it
    // keeps the name with an empty value.
    void setValue(const QByteArray &name, const QByteArray &value);
    // Sets the value even when it is empty.
    void add(const QByteArray &name, const QByteArray &value);
    void remove(const QByteArray &name);
    int count() const { return int(FItems.size()); }
    QByteArray Name(int i) const { return FItems[i].first; }
    QByteArray ValueAt(int i) const { return FItems[i].second; }
    bool isEmpty() const { return FItems.isEmpty(); }
    void Clear() { FItems.clear(); }
    // name=value pairs joined by sep, in the order the names were first set.
    QByteArray Text(const QByteArray &sep = "&") const;
    void setText(const QByteArray &text, char sep = '&');

private:
    int indexOf(const QByteArray &name) const;
    QList<QPair<QByteArray, QByteArray>> FItems;
};

// Header values by name, looked up case-insensitively.
class TRdHttpHeader
{
public:
    virtual ~TRdHttpHeader() = default;
    QByteArray Value(const QByteArray &name) const;
    // An empty value removes the header.
    void setValue(const QByteArray &name, const QByteArray &value);
    bool hasValue(const QByteArray &name) const { return FHeaders.contains(name); }
    int HeaderCount() const { return FHeaders.count(); }
    QByteArray HeaderName(int i) const { return FHeaders.Name(i); }
    QByteArray HeaderValue(int i) const { return FHeaders.ValueAt(i); }

    QByteArray ContentType() const { return Value("CONTENT-TYPE"); }
    void setContentType(const QByteArray &v) { setValue("Content-Type", v); }
    // -1 when no Content-Length header is set.
    qint64 ContentLength() const;
    void setContentLength(qint64 len);
    bool isChunked() const;
    QByteArray Host() const { return Value("HOST"); }
    void setHost(const QByteArray &v) { setValue("Host", v); }
    QByteArray UserAgent() const { return Value("USER-AGENT"); }
    void setUserAgent(const QByteArray &v) { setValue("User-Agent", v); }
    QByteArray Referer() const { return Value("REFERER"); }
    void setReferer(const QByteArray &v) { setValue("Referer", v); }
    QByteArray ForwardedFor() const { return Value("X-FORWARDED-FOR"); }
    // Request: values of "COOKIE"; response: values of "SET-COOKIE".
    TRdHttpValues &Cookie() { return FCookie; }
    const TRdHttpValues &Cookie() const { return FCookie; }
    void ClearHeader();

protected:
    TRdHttpValues FHeaders;
    TRdHttpValues FCookie;
};

class TRdRequest : public TRdHttpHeader
{
public:
    // Private to the request: markers and objects of its handler.
    TRdInfo &Info() { return FInfo; }
    TRdHttpValues &Query() { return FQuery; }
    const TRdHttpValues &Query() const { return FQuery; }
    TRdHttpValues &Params() { return FParams; }
    QByteArray Method() const { return FMethod; }
    void setMethod(const QByteArray &m) { FMethod = m.toUpper(); }
    QByteArray FileName() const { return FFileName; }
    void setFileName(const QByteArray &f) { FFileName = f; }
    QByteArray FilePath() const { return FFilePath; }
    void setFilePath(const QByteArray &f) { FFilePath = f; }
    QByteArray FullName() const { return FFullName; }
    void setFullName(const QByteArray &f) { FFullName = f; }
    bool Close() const { return FClose; }
    void setClose(bool c) { FClose = c; }
    // File name, then "?" and the query text when there is one.
    QByteArray URI() const;

private:
    TRdInfo FInfo;
    TRdHttpValues FQuery, FParams;
    QByteArray FMethod = "GET", FFileName, FFilePath, FFullName;
    bool FClose = false;
};

class TRdClientRequest : public TRdRequest
{
public:
    using Event = std::function<void(TRdDataClient *Sender)>;
    Event OnBegin, OnData, OnDone, OnAbort, OnReject;

    bool Started() const { return FStarted; }
    bool Active() const { return FActive; }
    bool Complete() const { return FComplete; }
    qint64 DataOut() const { return FDataOut; }
    bool Skipped() const { return FSkipped; }
    bool Reposting() const { return FReposting; }
    bool AutoLength() const { return FAutoLength; }
    int Reposted() const { return FReposted; }
    void Skip() { FSkipped = true; }
    void Repost();
    // Body buffered for the next send.
    const QByteArray &Body() const { return FBody; }

private:
    friend class TRdDataClient;
    friend class TRdHttpClient;
    void resetSendState();
    bool FStarted = false, FActive = false, FComplete = false, FSkipped = false;
    bool FReposting = false, FAutoLength = false;
    qint64 FDataOut = 0;
    int FReposted = 0;
    QByteArray FBody;
};

class TRdResponse : public TRdHttpHeader
{
public:
    int StatusCode() const { return FStatusCode; }
    void setStatusCode(int c) { FStatusCode = c; }
    QByteArray StatusText() const { return FStatusText; }
    void setStatusText(const QByteArray &t) { FStatusText = t; }
    void setStatus(int code, const QByteArray &text) { FStatusCode = code; FStatusText = text; }

protected:
    int FStatusCode = 0;
    QByteArray FStatusText;
};

class TRdClientResponse : public TRdResponse
{
public:
    bool Started() const { return FStarted; }
    bool Rejected() const { return FRejected; }
    bool Receiving() const { return FReceiving; }
    bool Done() const { return FDone; }
    bool ManualRead() const { return FManualRead; }
    void setManualRead(bool v) { FManualRead = v; }
    qint64 DataIn() const { return FBody.size(); }
    void Reject() { FRejected = true; }
    // The body received so far, as an 8-bit string and as bytes.
    QByteArray Read() const { return FBody; }
    QByteArray ReadEx() const { return FBody; }
    void Clear();

private:
    friend class TRdDataClient;
    friend class TRdHttpClient;
    bool FStarted = false, FRejected = false, FReceiving = false, FDone = false, FManualRead = false;
    QByteArray FBody;
};

enum TRdSessionLockType { sesNoLock, sesIPLock, sesFwdLock, sesIPFwdLock };

// The session store: named values and owned objects (such as a module's
// encryption state) that live as long as the server session.
class TRdClientSession : public TRdInfo
{
public:
    explicit TRdClientSession(TRdDataClient *client) : FClient(client) {}
    const char *ClassName() const override { return "TRdClientSession"; }
    QByteArray ID() const;
    double Created() const { return FCreated; }
    QByteArray PeerAddr() const;
    QByteArray ForwardedFor() const { return FForwardedFor; }
    TRdSessionLockType LockType() const { return FLockType; }
    void setLockType(TRdSessionLockType t) { FLockType = t; }
    TRdDataClient *Client() const { return FClient; }

    // Closes an open session, clears the store, takes the ID, the time and the
    // connection's peer address, then fires the session-open callbacks.
    void Open(const QByteArray &id);
    // Fires the session-close callbacks when an ID is set, clears the ID and
    // empties the store.
    void Close();
    // Close, and forget the peer address.
    void Init();

private:
    TRdDataClient *FClient;
    mutable QMutex FLock;
    QByteArray FID, FPeerAddr, FForwardedFor;
    double FCreated = 0;
    TRdSessionLockType FLockType = sesNoLock;
};

// One queued request with its handler.
class TRdClientRequestInfo
{
public:
    virtual ~TRdClientRequestInfo() = default;
    virtual void Call_ResponseDone(TRdDataClient *) {}
    virtual void Call_ResponseData(TRdDataClient *) {}
    virtual void Call_ResponseAbort(TRdDataClient *) {}
    virtual void Call_ResponseReject(TRdDataClient *) {}
    virtual void Call_BeginRequest(TRdDataClient *) {}
    virtual void Call_DataReceived(TRdDataClient *Sender) { Call_ResponseData(Sender); }
    virtual void Call_ConnectLost(TRdDataClient *) {}
    virtual void Call_RepostCheck(TRdDataClient *) {}
    virtual void Call_SessionOpen(TRdDataClient *) {}
    virtual void Call_SessionClose(TRdDataClient *) {}
    virtual bool hasHandler() const { return false; }
    virtual TRdClientRequest *Get_Request() = 0;

    bool FWasInjected = false;
    bool FWasAborted = false;
};

class TRdDataRequestInfo : public TRdClientRequestInfo
{
public:
    TRdDataRequestInfo(std::unique_ptr<TRdClientRequest> req, TRdAbsDataClientLink *events)
        : FRequest(std::move(req)), FEvents(events) {}
    void Call_ResponseDone(TRdDataClient *Sender) override;
    void Call_ResponseData(TRdDataClient *Sender) override;
    void Call_ResponseAbort(TRdDataClient *Sender) override;
    void Call_ResponseReject(TRdDataClient *Sender) override;
    void Call_BeginRequest(TRdDataClient *Sender) override;
    void Call_ConnectLost(TRdDataClient *Sender) override;
    void Call_RepostCheck(TRdDataClient *Sender) override;
    void Call_SessionOpen(TRdDataClient *Sender) override;
    void Call_SessionClose(TRdDataClient *Sender) override;
    bool hasHandler() const override { return FEvents != nullptr; }
    TRdClientRequest *Get_Request() override { return FRequest.get(); }

    std::unique_ptr<TRdClientRequest> FRequest;
    TRdAbsDataClientLink *FEvents;
};

// A component attached to a data client, directly (Client) or through other
// links (Link). Queue operations go to the client at the end of the chain;
// the request callbacks of requests it posted arrive here.
class TRdAbsDataClientLink
{
public:
    virtual ~TRdAbsDataClientLink();

    TRdDataClient *Client() const { return FClient; }
    void setClient(TRdDataClient *client);
    TRdAbsDataClientLink *Link() const { return FLink; }
    void setLink(TRdAbsDataClientLink *link);
    // The client at the end of the chain, or none.
    TRdDataClient *DataClient() const;

    bool AutoSyncEvents() const { return FAutoSyncEvents; }
    void setAutoSyncEvents(bool v) { FAutoSyncEvents = v; }

    // Queues Req (taking it over) with this link as its handler.
    void PostRequest(std::unique_ptr<TRdClientRequest> Req, bool FromInsideEvent = false);
    void InsertRequest(std::unique_ptr<TRdClientRequest> Req);
    int RequestCount() const;
    void SkipRequests();
    void CancelRequests();
    bool WaitForCompletion(bool UserInteractionAllowed = false, int Timeout = 0, bool AllowMessageProcessing = true);
    void WaitForCompletionEx(bool UserInteractionAllowed = false, int Timeout = 0, bool AllowMessageProcessing = true);
    bool isIdle() const;
    bool isMultiThreaded() const;

    // Request callbacks; by default each passes along the chain to the
    // client's own events.
    virtual void Call_BeginRequest(TRdDataClient *Sender);
    virtual void Call_ResponseData(TRdDataClient *Sender);
    virtual void Call_ResponseDone(TRdDataClient *Sender);
    virtual void Call_RepostCheck(TRdDataClient *Sender);
    virtual void Call_ResponseAbort(TRdDataClient *Sender);
    virtual void Call_ResponseReject(TRdDataClient *Sender);
    virtual void Call_SessionOpen(TRdDataClient *Sender);
    virtual void Call_SessionClose(TRdDataClient *Sender);
    virtual void Call_ConnectLost(TRdDataClient *Sender);

protected:
    // Runs fn in the main thread when AutoSyncEvents is on.
    void syncEvent(TRdDataClient *Sender, const std::function<void()> &fn);

private:
    friend class TRdDataClient;
    void postInfo(std::unique_ptr<TRdClientRequestInfo> info, bool FromInsideEvent, bool insert);
    TRdDataClient *FClient = nullptr;
    TRdAbsDataClientLink *FLink = nullptr;
    bool FAutoSyncEvents = false;
};

struct TRdReconnectParams
{
    bool ConnectError = false;
    bool ConnectFail = false;
    bool ConnectLost = false;
    int Wait = 0; // seconds
};

struct TRdTimeoutParams
{
    int AfterConnecting = 0; // seconds; 0 keeps the default
};

struct TRdRequestFixup
{
    bool EncodeFileName = false;
    bool EncodeQuery = false;
    bool ForceOldHttp10 = false;
};

// The request queue. The connection itself is provided by a subclass.
class TRdDataClient
{
public:
    using Event = std::function<void(TRdDataClient *Sender)>;

    TRdDataClient();
    TRdDataClient(const TRdDataClient &) = delete;
    TRdDataClient &operator=(const TRdDataClient &) = delete;
    virtual ~TRdDataClient();

    // Connection settings.
    QString ServerAddr() const;
    void setServerAddr(const QString &a);
    QString ServerPort() const;
    void setServerPort(const QString &p);
    bool MultiThreaded() const { return FMultiThreaded; }
    // Change only while disconnected and idle.
    void setMultiThreaded(bool v);
    TRdReconnectParams ReconnectOn() const;
    void setReconnectOn(const TRdReconnectParams &r);
    TRdTimeoutParams Timeout() const;
    void setTimeout(const TRdTimeoutParams &t);
    bool AutoConnect() const { return FAutoConnect; }
    void setAutoConnect(bool v) { FAutoConnect = v; }
    TRdRequestFixup RequestFixup() const { return FRequestFixup; }
    void setRequestFixup(const TRdRequestFixup &f) { FRequestFixup = f; }

    void Connect();
    // Marks to-disconnect and closes the connection.
    void Disconnect();
    void DisconnectNow(bool SkipPendingRequests = false);
    bool isConnected() const { return FConnected; }
    bool isConnecting() const { return FConnecting; }
    QByteArray PeerAddr() const;
    bool inThread() const;
    bool inMainThread() const;
    // Runs fn in the main thread while the calling thread waits.
    void Sync(const std::function<void()> &fn);

    // The queue.
    void PostRequest(std::unique_ptr<TRdClientRequest> Req, bool FromInsideEvent = false);
    void PostRequest(std::unique_ptr<TRdClientRequestInfo> Info, bool FromInsideEvent = false);
    void InsertRequest(std::unique_ptr<TRdClientRequest> Req);
    void InsertRequest(std::unique_ptr<TRdClientRequestInfo> Info);
    void SkipRequests();
    void CancelRequests();
    int RequestCount() const;
    bool isIdle() const;
    bool WaitForCompletion(bool UserInteractionAllowed = false, int Timeout = 0, bool AllowMessageProcessing = true);
    void WaitForCompletionEx(bool UserInteractionAllowed = false, int Timeout = 0, bool AllowMessageProcessing = true);

    TRdClientSession &Session() { return *FSession; }
    // The active request and response, or the client's own when none is
    // active. Only meaningful inside request callbacks.
    TRdClientRequest &Request() { return *FRequest; }
    TRdClientResponse &Response() { return *FResponse; }
    // Writes body data for the current request; allowed during begin-request.
    void Write(const QByteArray &data);
    void WriteEx(const QByteArray &data) { Write(data); }

    Event OnBeginRequest, OnResponseData, OnResponseDone, OnResponseAbort, OnResponseReject, OnRepostCheck,
        OnSessionOpen, OnSessionClose;
    Event OnConnect, OnConnectError, OnConnectFail, OnConnectLost, OnDisconnect, OnReconnect;

    // Link bookkeeping (called by the links).
    void addLink(TRdAbsDataClientLink *link);
    void removeLink(TRdAbsDataClientLink *link);
    // A handler that aborted the active request itself says so here, so a
    // request it was inserted in front of is aborted as well.
    void markActiveAborted();
    // Session callbacks: the active request's handler, or the client's event.
    void fireSessionOpen();
    void fireSessionClose();

protected:
    enum class PerformResult { Ok, ConnectFail, ConnectError, Lost };
    // The connection machinery, always called in the connection's thread.
    // Connects; on failure fills err and says whether it was a connect error
    // (address could not be used) rather than a failed connect.
    virtual bool transportConnect(QString &err, bool &isError) = 0;
    // Sends the request with its buffered body and fills the response.
    virtual PerformResult transportPerform(TRdClientRequest &req, TRdClientResponse &resp) = 0;
    // True when the connection (if any) is still usable.
    virtual bool transportAlive() = 0;
    virtual void transportClose() = 0;
    // Makes a blocking transportPerform/transportConnect return soon; any thread.
    virtual void transportInterrupt() = 0;
    // True when the last perform left the connection closed.
    virtual bool transportClosedByPeer() = 0;
    void setPeerAddr(const QByteArray &a);
    // Derived destructors call this first: no callbacks run afterwards.
    void stopWorker();

private:
    struct Job
    {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fn;
        int kind = 0;
    };
    enum JobKind { jobStart = 1, jobConnect = 2, jobReconnect = 3, jobOther = 4 };

    void postJob(std::function<void()> fn, int kind, int delayMs = 0);
    void drainInline();
    void workerLoop();
    bool hasPendingJob(int kind);

    void processQueue();
    bool applyDrops();
    void takeNext();
    void finishRequest();
    void abortActive();
    void rejectActive();
    void doConnect();
    void handleConnectFailure(bool isError);
    void handleConnectionLost(bool hadActive);
    void scheduleReconnect(bool fromActive);
    bool wantsConnection() const;
    void fire(const Event &e);
    void safeCall(const std::function<void()> &fn);
    bool hasWork() const;
    void markIdleIfEmpty();
    std::unique_ptr<TRdClientRequestInfo> wrap(std::unique_ptr<TRdClientRequest> Req);

    mutable QMutex FSettingsCS;
    QString FServerAddr, FServerPort;
    TRdReconnectParams FReconnectOn;
    TRdTimeoutParams FTimeout;
    TRdRequestFixup FRequestFixup;
    bool FMultiThreaded = false;
    std::atomic<bool> FAutoConnect{false};
    std::atomic<bool> FWantConnect{false};
    std::atomic<bool> FToDisconnect{false};
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FReconnectScheduled{false};
    QByteArray FPeerAddr;

    // Queue state, guarded by FCS.
    mutable std::recursive_mutex FCS;
    std::deque<std::unique_ptr<TRdClientRequestInfo>> FRequestList;
    std::unique_ptr<TRdClientRequestInfo> FActiveRequest;
    int FRequestSkipped = 0;
    bool FIdle = true;
    std::condition_variable_any FIdleCS;
    bool FMayInsertRequest = false;
    bool FRequestInserted = false;

    std::unique_ptr<TRdClientSession> FSession;
    QList<TRdAbsDataClientLink *> FDataClientLinks;
    std::unique_ptr<TRdClientRequest> FMyRequest;
    std::unique_ptr<TRdClientResponse> FMyResponse;
    TRdClientRequest *FRequest;
    TRdClientResponse *FResponse;

    // Worker.
    std::mutex FJobLock;
    std::condition_variable FJobCond;
    std::deque<Job> FJobs;
    std::thread FWorker;
    std::thread::id FWorkerId;
    std::atomic<bool> FStopping{false};
    bool FDraining = false;
    std::thread::id FDrainThread;
    std::atomic<std::thread::id> FProcessThread{};
};

// The HTTP/1.1 connection on libcurl: one persistent connection, one request
// at a time.
class TRdHttpClient : public TRdDataClient
{
public:
    TRdHttpClient();
    ~TRdHttpClient() override;

    bool UseSSL() const { return FUseSSL; }
    void setUseSSL(bool v) { FUseSSL = v; }
    // Certificate checks against this CA file instead of the system store.
    QString SSLCAFile() const { return FSSLCAFile; }
    void setSSLCAFile(const QString &f) { FSSLCAFile = f; }
    // Why the last transfer failed, in the transport's words (a refused
    // certificate, a reset connection...); empty after a good one.
    QString LastTransportError() const;
    bool UseProxy() const { return FUseProxy; }
    void setUseProxy(bool v) { FUseProxy = v; }
    bool UseWinHTTP() const { return FUseWinHTTP; }
    void setUseWinHTTP(bool v) { FUseWinHTTP = v; }
    struct UserLoginParams
    {
        QString ProxyAddr;   // host:port
        QString ProxyBypass; // comma-separated hosts
        QString UserName;
        QString Password;
    };
    UserLoginParams UserLogin() const { return FUserLogin; }
    void setUserLogin(const UserLoginParams &u) { FUserLogin = u; }

protected:
    bool transportConnect(QString &err, bool &isError) override;
    PerformResult transportPerform(TRdClientRequest &req, TRdClientResponse &resp) override;
    bool transportAlive() override;
    void transportClose() override;
    void transportInterrupt() override;
    bool transportClosedByPeer() override { return FClosedByPeer; }

private:
    static int openSocketCb(void *clientp, int purpose, void *address);
    static int sockOptCb(void *clientp, int fd, int purpose);
    static int closeSocketCb(void *clientp, int fd);
    static size_t headerCb(char *data, size_t size, size_t n, void *userp);
    static size_t writeCb(char *data, size_t size, size_t n, void *userp);
    static int progressCb(void *clientp, long long, long long, long long, long long);
    int connectSocket(const QByteArray &host, int port, QString &err, bool &isError, QByteArray &peer);

    void *FCurl = nullptr;
    bool FUseSSL = false, FUseProxy = false, FUseWinHTTP = false;
    QString FSSLCAFile;
    UserLoginParams FUserLogin;
    char FErrorBuf[256] = {};  // CURL_ERROR_SIZE
    mutable std::mutex FErrorLock;
    QString FLastError;

    std::mutex FSockLock; // guards FCurFd/FSpareFd against interrupts
    int FSpareFd = -1;  // connected, not yet handed to libcurl
    int FCurFd = -1;    // the socket libcurl uses
    bool FSpareUsed = false;
    bool FClosedByPeer = false;
    bool FFreshConnect = false;
    bool FInlineConnect = false;
    bool FHeadersComplete = false;
    int FSocketsThisPerform = 0;
    bool FRefusedRetry = false;
    std::atomic<bool> FInterrupt{false};
    QByteArray FInlinePeer;
    TRdClientResponse *FPerfResp = nullptr;
};
