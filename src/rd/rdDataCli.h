#pragma once
// The request queue of one client connection (TRdDataClient), the session
// store and the links that post on it. Requests go out strictly one after
// another over a transport; all request processing and callbacks of one
// connection run in its worker thread when MultiThreaded is on.

#include "rd/rdHttpMessage.h"
#include "rd/rdInfo.h"
#include "rd/rdMainThread.h"
#include "rd/rdScheduler.h"
#include "rd/rdTransport.h"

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
    std::atomic<bool> FAutoSyncEvents{false};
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

    explicit TRdDataClient(std::unique_ptr<TRdTransport> transport);
    TRdDataClient(const TRdDataClient &) = delete;
    TRdDataClient &operator=(const TRdDataClient &) = delete;
    virtual ~TRdDataClient();

    // Connection settings.
    QString ServerAddr() const;
    void setServerAddr(const QString &a);
    QString ServerPort() const;
    void setServerPort(const QString &p);
    bool MultiThreaded() const { return FScheduler.MultiThreaded(); }
    // Change only while disconnected and idle.
    void setMultiThreaded(bool v);
    TRdReconnectParams ReconnectOn() const;
    void setReconnectOn(const TRdReconnectParams &r);
    TRdTimeoutParams Timeout() const;
    void setTimeout(const TRdTimeoutParams &t);
    bool AutoConnect() const { return FAutoConnect; }
    void setAutoConnect(bool v) { FAutoConnect = v; }
    TRdRequestFixup RequestFixup() const;
    void setRequestFixup(const TRdRequestFixup &f);
    // The time that reconnection waits are measured in (tests run it fast).
    void setClock(TRdScheduler::Clock c) { FScheduler.setClock(std::move(c)); }

    void Connect();
    // Marks to-disconnect and closes the connection.
    void Disconnect();
    void DisconnectNow(bool SkipPendingRequests = false);
    // Ends the worker for good: no job runs once this returns, and none
    // starts later. For an owner that must outlive no handler.
    void Stop();
    bool isConnected() const { return FConnected; }
    bool isConnecting() const { return FConnecting; }
    QByteArray PeerAddr() const;
    bool inThread() const;
    bool inMainThread() const;
    // Runs fn in the main thread while the calling thread waits; skips it
    // once the client is being destroyed.
    void Sync(const std::function<void()> &fn);
    // Runs fn on the connection's thread after delayMs, replacing the timer
    // of the same owner; dropped with the owner's link or the client.
    void startTimer(const void *owner, int delayMs, std::function<void()> fn);
    void stopTimer(const void *owner);
    TRdTransport &Transport() { return *FTransport; }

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

private:
    void postJob(std::function<void()> fn, TRdScheduler::Kind kind, int delayMs = 0);
    TRdTransportTarget target() const;
    void updatePeerAddr();

    void processQueue();
    bool applyDrops();
    void takeNext();
    void finishRequest();
    void abortActive();
    void rejectActive();
    void doConnect();
    void handleConnectFailure(bool isError);
    void handleConnectionLost(bool hadActive);
    void handleServerClose();
    void scheduleReconnect(bool fromActive);
    bool wantsConnection() const;
    bool wantsReconnect() const;
    void runInlineJobs();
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
    std::atomic<bool> FAutoConnect{false};
    std::atomic<bool> FWantConnect{false};
    std::atomic<bool> FConnectAsked{false};
    std::atomic<bool> FToDisconnect{false};
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FConnecting{false};
    std::atomic<bool> FReconnectScheduled{false};
    // The connection carried at least one whole answer.
    std::atomic<bool> FAnswered{false};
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

    std::unique_ptr<TRdTransport> FTransport;
    rd::MainThreadGate FSyncGate;
    TRdScheduler FScheduler;
    std::atomic<bool> FStopping{false};
};

