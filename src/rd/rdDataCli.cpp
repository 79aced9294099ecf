/*
 * Client side of the remote calls: a request queue and a connection state machine run by scheduler
 * jobs. Requests are wrapped in info objects and queued under FCS; processQueue connects on
 * demand, makes the queue head the active request, runs its begin handlers (which may insert
 * another request), sends it through the transport and dispatches done, reject or abort before
 * finishRequest. Pending cancels are counted in FRequestSkipped and settled by applyDrops, one
 * abort and finish per request. Links find their client through a chain and pass events up it; the
 * session keeps an id and peer address and reports open and close through the active request's
 * handler.
 */
#include "rd/rdDataCli.h"

#include "rd/rdMainThread.h"

#include <QDateTime>
#include <QThread>

namespace {

// Days since 1899-12-30, the value model's date form.
double nowAsDays()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // 25569 is the day count from 1899-12-30 to 1970-01-01, so ms = 86400000 (one day after the
    // epoch) gives 25570.0 and the fraction carries the time of day.
    return 25569.0 + double(ms) / 86400000.0;
}

}

// ---------------------------------------------------------------------------
// TRdClientSession

QByteArray TRdClientSession::ID() const
{
    QMutexLocker l(&FLock);
    return FID;
}

QByteArray TRdClientSession::PeerAddr() const
{
    QMutexLocker l(&FLock);
    return FPeerAddr;
}

void TRdClientSession::Open(const QByteArray &id)
{
    // Close fires the close event for any earlier id before the new one is stored; the peer
    // address is captured here so processQueue can later tell that the connection moved to another
    // peer.
    Close();
    TRdInfo::Clear();
    {
        QMutexLocker l(&FLock);
        FID = id;
        FCreated = nowAsDays();
        FPeerAddr = FClient ? FClient->PeerAddr() : QByteArray();
    }
    // The event fires after FLock is released, so a handler that reads ID() or PeerAddr() takes
    // the lock freely.
    if (FClient)
        FClient->fireSessionOpen();
}

void TRdClientSession::Close()
{
    bool had;
    {
        QMutexLocker l(&FLock);
        // A close event only goes out when an id was set; FID is cleared after the event, so the
        // handler still sees the closing id.
        had = !FID.isEmpty();
    }
    if (had && FClient)
        FClient->fireSessionClose();
    {
        QMutexLocker l(&FLock);
        FID.clear();
    }
    TRdInfo::Clear();
}

// Unlike Close, this also forgets the peer address and creation time; processQueue calls it when
// the peer address no longer matches the session's.
void TRdClientSession::Init()
{
    Close();
    QMutexLocker l(&FLock);
    FPeerAddr.clear();
    FForwardedFor.clear();
    FCreated = 0;
}

// ---------------------------------------------------------------------------
// TRdDataRequestInfo: every call goes to the handler, or to the client's event.

#define RD_PASS(method, event)                                   \
    void TRdDataRequestInfo::method(TRdDataClient *Sender)       \
    {                                                            \
        if (FEvents)                                             \
            FEvents->method(Sender);                             \
        else if (Sender && Sender->event)                        \
            Sender->event(Sender);                               \
    }

// Each pass-through goes to the request's handler (a link) when one is set, and only otherwise to
// the client's own event property.
RD_PASS(Call_ResponseDone, OnResponseDone)
RD_PASS(Call_ResponseData, OnResponseData)
RD_PASS(Call_ResponseAbort, OnResponseAbort)
RD_PASS(Call_ResponseReject, OnResponseReject)
RD_PASS(Call_BeginRequest, OnBeginRequest)
RD_PASS(Call_RepostCheck, OnRepostCheck)
RD_PASS(Call_SessionOpen, OnSessionOpen)
RD_PASS(Call_SessionClose, OnSessionClose)
#undef RD_PASS

void TRdDataRequestInfo::Call_ConnectLost(TRdDataClient *Sender)
{
    // No fallback to the client event here: handleConnectionLost fires OnConnectLost itself, so a
    // fallback would raise it twice.
    if (FEvents)
        FEvents->Call_ConnectLost(Sender);
}

// ---------------------------------------------------------------------------
// TRdAbsDataClientLink

TRdAbsDataClientLink::~TRdAbsDataClientLink()
{
    // The client's destructor sets FClient to null on every link it still holds, so a link
    // outliving its client skips this call.
    if (FClient)
        FClient->removeLink(this);
}

void TRdAbsDataClientLink::setClient(TRdDataClient *client)
{
    // A link has either a direct client or a parent link, never both: setting a client clears
    // FLink, and setLink drops the client.
    if (client == FClient)
        return;
    if (FClient)
        FClient->removeLink(this);
    FLink = nullptr;
    FClient = client;
    if (FClient)
        FClient->addLink(this);
}

void TRdAbsDataClientLink::setLink(TRdAbsDataClientLink *link)
{
    if (link == FLink)
        return;
    // The walk starts at the new parent and follows FLink; for example with A linked to B,
    // B.setLink(A) visits A, then A's parent B, which is this, and throws.
    for (TRdAbsDataClientLink *l = link; l; l = l->FLink)
        if (l == this)
            throw ERdClientError(QStringLiteral("Circular DataClientLink reference!"));
    if (FClient) {
        FClient->removeLink(this);
        FClient = nullptr;
    }
    FLink = link;
}

// Resolved on every call through the chain of parents, so changing a parent's client takes effect
// for all links below it.
TRdDataClient *TRdAbsDataClientLink::DataClient() const
{
    if (FClient)
        return FClient;
    return FLink ? FLink->DataClient() : nullptr;
}

static ERdClientError undefinedClient(const char *op)
{
    return ERdClientError(QString::fromLatin1(op) + QStringLiteral(": Client connection undefined."));
}

// Both public forms wrap the request with this link as the event target, so the request's events
// come back through this link's Call_ methods.
void TRdAbsDataClientLink::postInfo(std::unique_ptr<TRdClientRequestInfo> info, bool FromInsideEvent, bool insert)
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient(insert ? "InsertRequest" : "PostRequest");
    if (insert)
        c->InsertRequest(std::move(info));
    else
        c->PostRequest(std::move(info), FromInsideEvent);
}

void TRdAbsDataClientLink::PostRequest(std::unique_ptr<TRdClientRequest> Req, bool FromInsideEvent)
{
    postInfo(std::make_unique<TRdDataRequestInfo>(std::move(Req), this), FromInsideEvent, false);
}

void TRdAbsDataClientLink::InsertRequest(std::unique_ptr<TRdClientRequest> Req)
{
    postInfo(std::make_unique<TRdDataRequestInfo>(std::move(Req), this), false, true);
}

int TRdAbsDataClientLink::RequestCount() const
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient("RequestCount");
    return c->RequestCount();
}

void TRdAbsDataClientLink::SkipRequests()
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient("SkipRequests");
    c->SkipRequests();
}

void TRdAbsDataClientLink::CancelRequests()
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient("CancelRequests");
    c->CancelRequests();
}

bool TRdAbsDataClientLink::WaitForCompletion(bool UserInteractionAllowed, int Timeout, bool AllowMessageProcessing)
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient("WaitForCompletion");
    return c->WaitForCompletion(UserInteractionAllowed, Timeout, AllowMessageProcessing);
}

void TRdAbsDataClientLink::WaitForCompletionEx(bool UserInteractionAllowed, int Timeout, bool AllowMessageProcessing)
{
    TRdDataClient *c = DataClient();
    if (!c)
        throw undefinedClient("WaitForCompletionEx");
    c->WaitForCompletionEx(UserInteractionAllowed, Timeout, AllowMessageProcessing);
}

bool TRdAbsDataClientLink::isIdle() const
{
    // A link without a client counts as idle, so waiting code does not block on it.
    TRdDataClient *c = DataClient();
    return !c || c->isIdle();
}

bool TRdAbsDataClientLink::isMultiThreaded() const
{
    TRdDataClient *c = DataClient();
    return c && c->MultiThreaded();
}

void TRdAbsDataClientLink::syncEvent(TRdDataClient *Sender, const std::function<void()> &fn)
{
    // The handler is moved to the main thread only when auto-sync is on and the caller is
    // elsewhere; with a sender it goes through the client's Sync, which refuses it once the client
    // is stopping.
    if (FAutoSyncEvents && !rd::inMainThread()) {
        if (Sender)
            Sender->Sync(fn);
        else
            rd::runOnMainThread(fn);
    } else {
        fn();
    }
}

// Each event climbs the chain of parent links; the root link, with no FLink, hands it to the
// client's event property.
#define RD_LINK_PASS(method, event)                                  \
    void TRdAbsDataClientLink::method(TRdDataClient *Sender)         \
    {                                                                \
        if (FLink)                                                   \
            FLink->method(Sender);                                   \
        else if (Sender && Sender->event)                            \
            Sender->event(Sender);                                   \
    }

RD_LINK_PASS(Call_BeginRequest, OnBeginRequest)
RD_LINK_PASS(Call_ResponseData, OnResponseData)
RD_LINK_PASS(Call_ResponseDone, OnResponseDone)
RD_LINK_PASS(Call_RepostCheck, OnRepostCheck)
RD_LINK_PASS(Call_ResponseAbort, OnResponseAbort)
RD_LINK_PASS(Call_ResponseReject, OnResponseReject)
RD_LINK_PASS(Call_SessionOpen, OnSessionOpen)
RD_LINK_PASS(Call_SessionClose, OnSessionClose)
#undef RD_LINK_PASS

void TRdAbsDataClientLink::Call_ConnectLost(TRdDataClient *Sender)
{
    // The client raises its own OnConnectLost.
    if (FLink)
        FLink->Call_ConnectLost(Sender);
}

// ---------------------------------------------------------------------------
// TRdDataClient

TRdDataClient::TRdDataClient(std::unique_ptr<TRdTransport> transport)
    : FSession(std::make_unique<TRdClientSession>(this)),
      FMyRequest(std::make_unique<TRdClientRequest>()),
      FMyResponse(std::make_unique<TRdClientResponse>()), FTransport(std::move(transport))
{
    // Whenever no request is active, FRequest and FResponse point at the client's own spare
    // objects (finishRequest restores them), so Write and response checks never meet a null
    // pointer.
    FRequest = FMyRequest.get();
    FResponse = FMyResponse.get();
}

TRdDataClient::~TRdDataClient()
{
    // The transport goes last.
    Stop();
    // Each link forgets the client first, so a link destroyed later does not call removeLink on a
    // destroyed object.
    for (TRdAbsDataClientLink *l : FDataClientLinks)
        l->FClient = nullptr;
    FDataClientLinks.clear();
    {
        // The queued and active requests are released under the lock before the session is
        // cleared.
        std::lock_guard<std::recursive_mutex> l(FCS);
        FRequestList.clear();
        FActiveRequest.reset();
    }
    // Closing the session must not call back into a half-destroyed client.
    FSession->TRdInfo::Clear();
    FTransport->close();
}

void TRdDataClient::Stop()
{
    // The flag comes first so processQueue returns at its next check; the gate then refuses Sync
    // calls, interrupt breaks a blocking transport call, and the scheduler stops last.
    FStopping = true;
    FSyncGate.close();
    FTransport->interrupt();
    FScheduler.stop();
}

QString TRdDataClient::ServerAddr() const
{
    QMutexLocker l(&FSettingsCS);
    return FServerAddr;
}

void TRdDataClient::setServerAddr(const QString &a)
{
    QMutexLocker l(&FSettingsCS);
    FServerAddr = a;
}

QString TRdDataClient::ServerPort() const
{
    QMutexLocker l(&FSettingsCS);
    return FServerPort;
}

void TRdDataClient::setServerPort(const QString &p)
{
    QMutexLocker l(&FSettingsCS);
    FServerPort = p;
}

void TRdDataClient::setMultiThreaded(bool v)
{
    FScheduler.setMultiThreaded(v);
}

TRdRequestFixup TRdDataClient::RequestFixup() const
{
    QMutexLocker l(&FSettingsCS);
    return FRequestFixup;
}

void TRdDataClient::setRequestFixup(const TRdRequestFixup &f)
{
    QMutexLocker l(&FSettingsCS);
    FRequestFixup = f;
}

TRdTransportTarget TRdDataClient::target() const
{
    QMutexLocker l(&FSettingsCS);
    TRdTransportTarget t;
    // One snapshot under a single lock keeps host, port, timeout and protocol flag consistent; a
    // port string that is not a number converts to 0.
    t.host = FServerAddr.toLatin1();
    t.port = FServerPort.toInt();
    t.connectTimeout = FTimeout.AfterConnecting;
    t.http10 = FRequestFixup.ForceOldHttp10;
    return t;
}

TRdReconnectParams TRdDataClient::ReconnectOn() const
{
    QMutexLocker l(&FSettingsCS);
    return FReconnectOn;
}

void TRdDataClient::setReconnectOn(const TRdReconnectParams &r)
{
    QMutexLocker l(&FSettingsCS);
    FReconnectOn = r;
}

TRdTimeoutParams TRdDataClient::Timeout() const
{
    QMutexLocker l(&FSettingsCS);
    return FTimeout;
}

void TRdDataClient::setTimeout(const TRdTimeoutParams &t)
{
    QMutexLocker l(&FSettingsCS);
    FTimeout = t;
}

QByteArray TRdDataClient::PeerAddr() const
{
    QMutexLocker l(&FSettingsCS);
    return FPeerAddr;
}

void TRdDataClient::updatePeerAddr()
{
    // The transport is asked outside FSettingsCS; the lock is held only to store the result.
    const QByteArray a = FTransport->peerAddr();
    QMutexLocker l(&FSettingsCS);
    FPeerAddr = a;
}

bool TRdDataClient::inThread() const
{
    return FScheduler.inThread();
}

bool TRdDataClient::inMainThread() const
{
    return rd::inMainThread();
}

void TRdDataClient::Sync(const std::function<void()> &fn)
{
    // Refused once the client is going away, so a destructor on the main
    // thread never waits for a worker that waits for the main thread.
    FSyncGate.run(fn);
}

void TRdDataClient::startTimer(const void *owner, int delayMs, std::function<void()> fn)
{
    // One timer per owner: a running one is cancelled first, so restarting a timer replaces it
    // instead of adding a second.
    FScheduler.cancel(TRdScheduler::Timer, owner);
    FScheduler.post(std::move(fn), TRdScheduler::Timer, delayMs, owner);
}

void TRdDataClient::stopTimer(const void *owner)
{
    FScheduler.cancel(TRdScheduler::Timer, owner);
}

void TRdDataClient::addLink(TRdAbsDataClientLink *link)
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    // A link added twice is stored once, so removeLink's single removeAll fully unregisters it.
    if (!FDataClientLinks.contains(link))
        FDataClientLinks.append(link);
}

void TRdDataClient::removeLink(TRdAbsDataClientLink *link)
{
    // Timers posted with the link as owner are cancelled before the link goes, so none fires into
    // a destroyed link.
    FScheduler.cancel(TRdScheduler::Timer, link);
    std::lock_guard<std::recursive_mutex> l(FCS);
    FDataClientLinks.removeAll(link);
    // Requests of a link that goes away lose their handler.
    auto detach = [link](TRdClientRequestInfo *info) {
        // Requests posted through the departing link, queued or active, lose their event target
        // and fall back to the client's events.
        if (auto *d = dynamic_cast<TRdDataRequestInfo *>(info))
            if (d->FEvents == link)
                d->FEvents = nullptr;
    };
    for (auto &r : FRequestList)
        detach(r.get());
    if (FActiveRequest)
        detach(FActiveRequest.get());
}

void TRdDataClient::markActiveAborted()
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    if (FActiveRequest)
        FActiveRequest->FWasAborted = true;
}

void TRdDataClient::fireSessionOpen()
{
    TRdClientRequestInfo *info;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        // The pointer is read under the lock but the event runs outside it, so a handler may post
        // requests or query the queue.
        info = FActiveRequest.get();
    }
    if (info)
        info->Call_SessionOpen(this);
    else
        fire(OnSessionOpen);
}

void TRdDataClient::fireSessionClose()
{
    TRdClientRequestInfo *info;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        info = FActiveRequest.get();
    }
    if (info)
        info->Call_SessionClose(this);
    else
        fire(OnSessionClose);
}

void TRdDataClient::fire(const Event &e)
{
    if (e)
        safeCall([&] { e(this); });
}

void TRdDataClient::safeCall(const std::function<void()> &fn)
{
    // A failing handler must not take the connection's thread down.
    try {
        fn();
    } catch (...) {
    }
}

// --- jobs

void TRdDataClient::runInlineJobs()
{
    // A single-threaded scheduler has no worker of its own, so a waiting caller runs the due jobs
    // itself.
    if (!FScheduler.MultiThreaded())
        FScheduler.runDue();
}

void TRdDataClient::postJob(std::function<void()> fn, TRdScheduler::Kind kind, int delayMs)
{
    FScheduler.post(std::move(fn), kind, delayMs);
}

// --- queue interface

std::unique_ptr<TRdClientRequestInfo> TRdDataClient::wrap(std::unique_ptr<TRdClientRequest> Req)
{
    // A null event target sends every event of a directly posted request to the client's own event
    // properties.
    return std::make_unique<TRdDataRequestInfo>(std::move(Req), nullptr);
}

bool TRdDataClient::wantsConnection() const
{
    return !FToDisconnect && FWantConnect;
}

// Connecting again is for a client that was asked to connect, or one that
// connects by itself and has requests waiting; an idle one connects on
// demand with its next request.
bool TRdDataClient::wantsReconnect() const
{
    // Example: with AutoConnect, an idle client with no explicit Connect call does not reconnect
    // after a loss; one with queued requests does.
    return wantsConnection() && (FConnectAsked || hasWork());
}

bool TRdDataClient::hasWork() const
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    return FActiveRequest || !FRequestList.empty();
}

void TRdDataClient::PostRequest(std::unique_ptr<TRdClientRequest> Req, bool FromInsideEvent)
{
    PostRequest(wrap(std::move(Req)), FromInsideEvent);
}

void TRdDataClient::PostRequest(std::unique_ptr<TRdClientRequestInfo> Info, bool FromInsideEvent)
{
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        FRequestList.push_back(std::move(Info));
        // FIdle is cleared under FCS together with the push, so a waiter never sees the new
        // request without also seeing the client busy.
        FIdle = false;
    }
    // From inside an event only the queue grows; the processQueue loop already running takes the
    // request on its next pass, and the connection flags stay as they are.
    if (FromInsideEvent)
        return;
    if (FAutoConnect) {
        FWantConnect = true;
        FToDisconnect = false;
    }
    postJob([this] { processQueue(); }, TRdScheduler::Start);
}

void TRdDataClient::InsertRequest(std::unique_ptr<TRdClientRequest> Req)
{
    InsertRequest(wrap(std::move(Req)));
}

void TRdDataClient::InsertRequest(std::unique_ptr<TRdClientRequestInfo> Info)
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    // Inserting is allowed only on the scheduler thread, while processQueue runs the begin
    // handlers (FMayInsertRequest) and some request is active.
    if (!FMayInsertRequest || !inThread() || !FActiveRequest)
        throw ERdClientError(QStringLiteral("You are not allowed to insert requests."));
    if (FRequestSkipped > 0)
        throw ERdClientError(QStringLiteral("Operation Interrupted by a \"RequestSkipped\" call."));
    // The displaced request starts over once the inserted one is finished.
    FActiveRequest->Get_Request()->FStarted = false;
    FRequestList.push_front(std::move(FActiveRequest));
    // finishRequest uses this mark: when an inserted request ends aborted, the request it
    // displaced is aborted too.
    Info->FWasInjected = true;
    FActiveRequest = std::move(Info);
    FRequest = FActiveRequest->Get_Request();
    FRequestInserted = true;
}

void TRdDataClient::SkipRequests()
{
    std::deque<std::unique_ptr<TRdClientRequestInfo>> dropped;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        // Queued requests are dropped silently; the active one only gets a pending skip of 1,
        // which applyDrops turns into an abort at its next check.
        dropped.swap(FRequestList);
        FRequestSkipped = FActiveRequest ? 1 : 0;
        if (!FActiveRequest) {
            FIdle = true;
            FIdleCS.notify_all();
        }
    }
    // Destroyed outside the lock, without events.
    dropped.clear();
}

void TRdDataClient::CancelRequests()
{
    bool any;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        // Unlike SkipRequests, every request is aborted with events. Example: 3 queued plus 1
        // active give 4; applyDrops aborts and finishes the active one, then each of the 3, and
        // each finishRequest lowers the count to 0.
        FRequestSkipped = int(FRequestList.size()) + (FActiveRequest ? 1 : 0);
        any = FRequestSkipped > 0;
    }
    // On the scheduler thread the running loop applies the drops itself; other threads post a job
    // for it.
    if (any && !inThread())
        postJob([this] { processQueue(); }, TRdScheduler::Start);
}

int TRdDataClient::RequestCount() const
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    // Pending skips are not counted. Example: after SkipRequests with one active request, the list
    // is empty and the count is 0 + 1 - 1 = 0.
    int n = int(FRequestList.size()) + (FActiveRequest ? 1 : 0) - FRequestSkipped;
    return n < 0 ? 0 : n;
}

bool TRdDataClient::isIdle() const
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    // A client that no longer wants a connection counts as idle even with requests queued, so
    // waiting ends after Disconnect.
    return FIdle || !wantsConnection();
}

bool TRdDataClient::WaitForCompletion(bool, int Timeout, bool AllowMessageProcessing)
{
    // The scheduler thread would wait on itself here, so it only reports whether work remains.
    if (inThread())
        return !hasWork();
    const bool mainThread = rd::inMainThread();
    // Timeout is in seconds; 0 or a negative value means no limit, because the deadline is only
    // checked when Timeout > 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Timeout);
    for (;;) {
        runInlineJobs();
        if (isIdle())
            break;
        if (Timeout > 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        if (mainThread && rd::mainThreadQuitting())
            return false;
        if (mainThread && AllowMessageProcessing)
            rd::processMainThreadEvents();
        std::unique_lock<std::recursive_mutex> l(FCS);
        // The 10 ms wait is woken early by finishRequest or SkipRequests, and keeps the deadline,
        // quitting and event checks running.
        if (!FIdle)
            FIdleCS.wait_for(l, std::chrono::milliseconds(10));
    }
    // Idle can also mean that no connection is wanted while requests are still queued, so the
    // result is whether the queue is empty.
    return !hasWork();
}

void TRdDataClient::WaitForCompletionEx(bool, int Timeout, bool AllowMessageProcessing)
{
    if (inThread()) {
        if (hasWork())
            throw ERdWaitForCompletion(QStringLiteral("WaitForCompletionEx: Connection error."));
        return;
    }
    const bool mainThread = rd::inMainThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Timeout);
    for (;;) {
        runInlineJobs();
        if (isIdle())
            break;
        if (Timeout > 0 && std::chrono::steady_clock::now() >= deadline)
            throw ERdWaitForCompletion(QStringLiteral("WaitForCompletionEx: Request timed out."));
        if (mainThread && rd::mainThreadQuitting())
            throw ERdWaitForCompletion(QStringLiteral("WaitForCompletionEx: Application terminating."));
        if (mainThread && AllowMessageProcessing)
            rd::processMainThreadEvents();
        std::unique_lock<std::recursive_mutex> l(FCS);
        if (!FIdle)
            FIdleCS.wait_for(l, std::chrono::milliseconds(10));
    }
    if (hasWork())
        throw ERdWaitForCompletion(QStringLiteral("WaitForCompletionEx: Connection error."));
}

void TRdDataClient::Write(const QByteArray &data)
{
    TRdClientRequest *req = FRequest;
    // Data can only be added while the current request is being built, before processQueue marks
    // it active or complete.
    if (req->FComplete)
        throw ERdClientError(
            QStringLiteral("Error! Request was already sent! Can not send more data now! Request Header wrong?"));
    if (req->FActive)
        throw ERdClientError(
            QStringLiteral("Error! Request already sent, can not send more request data now! Request Header wrong?"));
    const qint64 limit = req->ContentLength();
    // An explicit length caps the body. Example: length 10 with 6 bytes written refuses 5 more (11
    // > 10); a length that processQueue derived from the body (FAutoLength) sets no cap.
    if (limit >= 0 && !req->FAutoLength && req->FBody.size() + data.size() > limit)
        throw ERdClientError(QStringLiteral("Error! Sending more data out than specified in header."));
    req->FBody += data;
}

// --- connection control

void TRdDataClient::Connect()
{
    // The flags are set before the job is posted, so a processQueue run in between already sees
    // the wish to connect.
    FConnectAsked = true;
    FToDisconnect = false;
    FWantConnect = true;
    postJob(
        [this] {
            doConnect();
            processQueue();
        },
        TRdScheduler::Connect);
}

void TRdDataClient::Disconnect()
{
    FConnectAsked = false;
    FToDisconnect = true;
    FWantConnect = false;
    // interrupt breaks a blocking connect or exchange on the worker; the close itself runs as a
    // scheduler job, in order with the other transport work.
    FTransport->interrupt();
    postJob(
        [this] {
            if (FConnected) {
                FConnected = false;
                FTransport->close();
                fire(OnDisconnect);
            }
        },
        TRdScheduler::Other);
}

void TRdDataClient::DisconnectNow(bool SkipPendingRequests)
{
    // With no connection to tear down, only the optional skip is left.
    if (!(FConnected || FConnecting)) {
        if (SkipPendingRequests)
            SkipRequests();
        return;
    }
    if (!SkipPendingRequests)
        WaitForCompletion();
    // AutoConnect and all reconnect triggers are switched off until the end, so nothing reconnects
    // while the connection goes down; Wait is kept, and both settings are restored afterwards.
    const bool autoConnect = FAutoConnect;
    const TRdReconnectParams reconnect = ReconnectOn();
    FAutoConnect = false;
    setReconnectOn(TRdReconnectParams{false, false, false, reconnect.Wait});
    Disconnect();
    SkipRequests();
    if (!inThread()) {
        const bool mainThread = rd::inMainThread();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits up to 30 s for the disconnect job to run, pumping inline jobs and main-thread
        // events so that job can run here.
        while ((FConnected || FConnecting) && std::chrono::steady_clock::now() < deadline) {
            runInlineJobs();
            if (mainThread)
                rd::processMainThreadEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAutoConnect = autoConnect;
    setReconnectOn(reconnect);
}

void TRdDataClient::doConnect()
{
    // The connect is skipped when already connected, while stopping, or once a disconnect was
    // asked for.
    if (FConnected || FStopping || !wantsConnection())
        return;
    FConnecting = true;
    QString err;
    bool isError = false;
    const bool ok = FTransport->connect(target(), err, isError);
    if (ok)
        updatePeerAddr();
    FConnecting = false;
    // A disconnect asked for during a successful connect closes the new connection at once,
    // without OnConnect.
    if (ok && !FToDisconnect) {
        FConnected = true;
        // FAnswered starts false on every new connection; handleServerClose treats a close before
        // any answer as a lost connection.
        FAnswered = false;
        fire(OnConnect);
        return;
    }
    if (ok) {
        FTransport->close();
        return;
    }
    handleConnectFailure(isError);
}

void TRdDataClient::scheduleReconnect(bool fromActive)
{
    int wait = ReconnectOn().Wait;
    // Wait is in seconds; a loss during an active request waits at least 1 s even with Wait at 0.
    if (fromActive && wait < 1)
        wait = 1;
    // While this is set, processQueue does not connect on its own, so the delayed job is the only
    // attempt.
    FReconnectScheduled = true;
    postJob(
        [this] {
            FReconnectScheduled = false;
            // The state is checked again because a connect or Disconnect may have happened during
            // the delay.
            if (FConnected || !wantsReconnect())
                return;
            fire(OnReconnect);
            doConnect();
            processQueue();
        },
        TRdScheduler::Reconnect, wait * 1000);
}

// Shared by failed connects and lost connections: settles the active request.
void TRdDataClient::handleConnectFailure(bool isError)
{
    // When the client would connect again by itself, the failed attempt
    // counts against the head of the queue, so a server that stays away ends
    // in an abort instead of endless retries. Without reconnection the
    // requests stay queued for the caller to see.
    {
        const TRdReconnectParams r = ReconnectOn();
        // takeNext makes the queue head the active request when none is active, so the code below
        // settles it as the failed one.
        if (wantsConnection() && (isError ? r.ConnectError : r.ConnectFail))
            takeNext();
    }
    std::unique_lock<std::recursive_mutex> l(FCS);
    TRdClientRequestInfo *info = FActiveRequest.get();
    l.unlock();
    if (info) {
        TRdClientRequest *req = info->Get_Request();
        // The re-send this request was waiting for has failed: the next
        // repost is a new attempt and counts.
        if (req->Reposting() && !req->Started())
            req->FReposting = false;
        // The handler may mark the request for a repost; if not and its response is unfinished, it
        // is aborted.
        safeCall([&] { info->Call_RepostCheck(this); });
        if (!FResponse->Done() && !req->Reposting())
            abortActive();
        // Cases in order: a skipped request just finishes; a rejected one fires its reject events
        // first; a reposting one keeps its place with a cleared response; any other finishes and
        // cancels the rest, which applyDrops at the end aborts.
        if (req->Skipped())
            finishRequest();
        else if (FResponse->Rejected()) {
            rejectActive();
            finishRequest();
        } else if (req->Reposting()) {
            FResponse->Clear();
        } else {
            finishRequest();
            CancelRequests();
        }
    }
    fire(isError ? OnConnectError : OnConnectFail);
    const TRdReconnectParams r = ReconnectOn();
    // Without a reconnect the wish to connect is dropped, so processQueue stops trying until a new
    // request or Connect.
    if (wantsReconnect() && (isError ? r.ConnectError : r.ConnectFail))
        scheduleReconnect(false);
    else
        FWantConnect = false;
    applyDrops();
}

void TRdDataClient::handleConnectionLost(bool hadActive)
{
    FConnected = false;
    FTransport->close();
    // hadActive is false when the server closed the connection between requests; then no request
    // is settled.
    if (hadActive) {
        std::unique_lock<std::recursive_mutex> l(FCS);
        TRdClientRequestInfo *info = FActiveRequest.get();
        l.unlock();
        if (info) {
            TRdClientRequest *req = info->Get_Request();
            // The lost-connection event comes before the repost check, so a handler can decide on
            // a repost knowing why the request failed.
            safeCall([&] { info->Call_ConnectLost(this); });
            safeCall([&] { info->Call_RepostCheck(this); });
            if (!FResponse->Done() && !req->Reposting())
                abortActive();
            if (req->Skipped())
                finishRequest();
            else if (FResponse->Rejected()) {
                rejectActive();
                finishRequest();
            } else if (req->Reposting()) {
                FResponse->Clear();
            } else if (FResponse->Done()) {
                finishRequest();
            } else {
                finishRequest();
                CancelRequests();
            }
        }
    }
    // A requested disconnect reports OnDisconnect instead of OnConnectLost and never reconnects.
    if (FToDisconnect) {
        fire(OnDisconnect);
        applyDrops();
        return;
    }
    fire(OnConnectLost);
    if (wantsReconnect() && ReconnectOn().ConnectLost)
        scheduleReconnect(hadActive);
    else if (!(FAutoConnect && hasWork()))
        FWantConnect = false;
    applyDrops();
}

// The server ended, between requests, a connection that had carried its
// answers (an HTTP/1.0 server, "Connection: close", a keep-alive time-out):
// an ordinary end, nothing lost. With AutoConnect the next request connects
// again at once, as on demand; only a connection that dies before any
// answer counts as lost and waits for the reconnection delay.
void TRdDataClient::handleServerClose()
{
    // Any of these conditions turns the close into a lost connection: no answer yet on this
    // connection, no AutoConnect, an explicit Connect, or a requested disconnect.
    if (!FAnswered || !FAutoConnect || FConnectAsked || FToDisconnect) {
        handleConnectionLost(false);
        return;
    }
    FConnected = false;
    FTransport->close();
    fire(OnDisconnect);
    if (!hasWork())
        FWantConnect = false;
    applyDrops();
}

// --- processing

void TRdDataClient::abortActive()
{
    TRdClientRequestInfo *info;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        info = FActiveRequest.get();
    }
    if (!info)
        return;
    // The mark is set before the events, so finishRequest can tell that this request ended
    // aborted.
    info->FWasAborted = true;
    TRdClientRequest *req = info->Get_Request();
    safeCall([&] { info->Call_ResponseAbort(this); });
    if (req->OnAbort)
        safeCall([&] { req->OnAbort(this); });
}

void TRdDataClient::rejectActive()
{
    TRdClientRequestInfo *info;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        info = FActiveRequest.get();
    }
    if (!info)
        return;
    TRdClientRequest *req = info->Get_Request();
    safeCall([&] { info->Call_ResponseReject(this); });
    if (req->OnReject)
        safeCall([&] { req->OnReject(this); });
}

void TRdDataClient::takeNext()
{
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        // Only when nothing is active; the shared response is cleared for the new request, and
        // applyDrops then aborts it at once if a skip is pending.
        if (!FActiveRequest && !FRequestList.empty()) {
            FActiveRequest = std::move(FRequestList.front());
            FRequestList.pop_front();
            FRequest = FActiveRequest->Get_Request();
            FResponse->Clear();
        }
    }
    applyDrops();
}

bool TRdDataClient::applyDrops()
{
    bool dropped = false;
    // Each round aborts and finishes one request, the active one first and then the queue head,
    // while finishRequest lowers the pending count; a count larger than the requests left is reset
    // to 0.
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> l(FCS);
            if (FRequestSkipped <= 0)
                break;
            if (!FActiveRequest) {
                if (FRequestList.empty()) {
                    FRequestSkipped = 0;
                    break;
                }
                FActiveRequest = std::move(FRequestList.front());
                FRequestList.pop_front();
                FRequest = FActiveRequest->Get_Request();
                FResponse->Clear();
            }
        }
        abortActive();
        finishRequest();
        dropped = true;
    }
    // Callers restart their loop when this is true, because the active request has changed.
    return dropped;
}

void TRdDataClient::finishRequest()
{
    std::unique_ptr<TRdClientRequestInfo> done;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        if (FRequestSkipped > 0)
            --FRequestSkipped;
        // The request is moved out under the lock but destroyed outside it, together with its
        // handlers.
        done = std::move(FActiveRequest);
        FRequest = FMyRequest.get();
        FResponse = FMyResponse.get();
        FResponse->Clear();
        // The client becomes idle only when nothing is queued; waiters are woken at that moment.
        if (FRequestList.empty()) {
            FIdle = true;
            FIdleCS.notify_all();
        }
    }
    if (!done)
        return;
    // The request's close wish is read before the info object is destroyed.
    const bool close = done->Get_Request()->Close();
    const bool displacedToo = done->FWasInjected && done->FWasAborted;
    done.reset();
    // The request displaced by an inserted one sits at the queue front; it is made active and
    // aborted as well, recursively.
    if (displacedToo) {
        {
            std::lock_guard<std::recursive_mutex> l(FCS);
            if (FRequestList.empty())
                return;
            FActiveRequest = std::move(FRequestList.front());
            FRequestList.pop_front();
            FRequest = FActiveRequest->Get_Request();
            FIdle = false;
        }
        abortActive();
        finishRequest();
    }
    // A request that asked for the connection to end closes it after it has finished.
    if (close && FConnected) {
        FConnected = false;
        FTransport->close();
        fire(OnDisconnect);
    }
}

void TRdDataClient::processQueue()
{
    for (;;) {
        if (FStopping)
            return;
        // Without a connection, pending drops are settled first; a connect on demand happens only
        // for AutoConnect with work, and not while a connect, a scheduled reconnect or a
        // disconnect is under way.
        if (!FConnected) {
            applyDrops();
            if (FConnecting || FReconnectScheduled || FToDisconnect)
                return;
            if (FAutoConnect && hasWork()) {
                FWantConnect = true;
                doConnect();
                if (!FConnected)
                    return;
                continue;
            }
            return;
        }
        if (FToDisconnect)
            return;

        TRdClientRequestInfo *info;
        {
            std::lock_guard<std::recursive_mutex> l(FCS);
            info = FActiveRequest.get();
        }
        // Before a new request is sent, a transport found dead is treated as a server close; the
        // next pass then takes the unconnected branch.
        if ((!info || !info->Get_Request()->Started()) && !FTransport->alive()) {
            handleServerClose();
            continue;
        }
        takeNext();
        {
            std::lock_guard<std::recursive_mutex> l(FCS);
            info = FActiveRequest.get();
        }
        if (!info)
            return;
        TRdClientRequest *req = info->Get_Request();
        if (!req->Started()) {
            const QByteArray sid = FSession->ID();
            // A session id belongs to one peer address; when the connection now reaches another
            // one, the session is reset before sending.
            if (!sid.isEmpty() && PeerAddr() != FSession->PeerAddr())
                FSession->Init();
            if (applyDrops())
                continue;
        }

        if (!req->Skipped()) {
            {
                std::lock_guard<std::recursive_mutex> l(FCS);
                FMayInsertRequest = true;
            }
            // Each pass runs the active request's begin handlers; an insert from them makes the
            // inserted request active and runs the loop again for it, until a pass inserts
            // nothing.
            for (;;) {
                {
                    std::lock_guard<std::recursive_mutex> l(FCS);
                    FRequestInserted = false;
                    info = FActiveRequest.get();
                }
                if (!info)
                    break;
                req = info->Get_Request();
                // Only a request not yet started gets fresh send state; one still marked started
                // keeps its state.
                if (!req->Started()) {
                    req->FStarted = true;
                    req->FReposting = false;
                    req->resetSendState();
                    req->FStarted = true;
                }
                if (req->OnBegin)
                    safeCall([&] { req->OnBegin(this); });
                bool inserted;
                {
                    std::lock_guard<std::recursive_mutex> l(FCS);
                    inserted = FRequestInserted;
                }
                // The handler's begin event is skipped when the request's own OnBegin already
                // inserted a request.
                if (!inserted) {
                    safeCall([&] { info->Call_BeginRequest(this); });
                    std::lock_guard<std::recursive_mutex> l(FCS);
                    inserted = FRequestInserted;
                }
                if (!inserted)
                    break;
            }
            std::lock_guard<std::recursive_mutex> l(FCS);
            FMayInsertRequest = false;
            info = FActiveRequest.get();
        }
        if (!info)
            continue;
        req = info->Get_Request();
        // Drops asked for during the begin handlers are settled before anything is sent.
        if (applyDrops())
            continue;
        if (req->Skipped()) {
            finishRequest();
            continue;
        }
        if (FResponse->Rejected()) {
            rejectActive();
            finishRequest();
            continue;
        }
        if (!FConnected || FToDisconnect)
            return;

        // A negative length means none was set; the body size is used, and FAutoLength keeps
        // Write's limit check off this derived length.
        if (req->ContentLength() < 0) {
            req->setContentLength(req->FBody.size());
            req->FAutoLength = true;
        }
        FResponse->Clear();
        req->FActive = true;
        const TRdTransport::Result r = FTransport->perform(target(), *req, *FResponse);
        updatePeerAddr();
        // A lost connection takes the lost-connection path; any other failure closes the transport
        // and is settled as a failed connect, a connect error or a connect failure.
        if (r != TRdTransport::Result::Ok) {
            if (r == TRdTransport::Result::Lost) {
                handleConnectionLost(true);
            } else {
                FConnected = false;
                FTransport->close();
                handleConnectFailure(r == TRdTransport::Result::ConnectError);
            }
            continue;
        }
        req->FComplete = true;
        req->FDataOut = req->FBody.size();
        FResponse->FReceiving = false;
        FResponse->FDone = true;
        FAnswered = true;

        safeCall([&] { info->Call_DataReceived(this); });
        // A cancel raised by the data handler aborts this request instead of letting it complete.
        if (!applyDrops()) {
            if (req->OnData)
                safeCall([&] { req->OnData(this); });
            // Cases in order: a repost keeps the request active for another send, a skip finishes
            // it, a rejection fires the reject events, and only otherwise do the done events run.
            if (req->Reposting()) {
                // Starts over with its response cleared.
                FResponse->Clear();
            } else if (req->Skipped()) {
                finishRequest();
            } else if (FResponse->Rejected()) {
                rejectActive();
                finishRequest();
            } else {
                safeCall([&] { info->Call_ResponseDone(this); });
                if (req->OnDone)
                    safeCall([&] { req->OnDone(this); });
                finishRequest();
            }
        }
        // Checked after the request is settled, so the close counts as an ordinary end of the
        // connection, not as a loss.
        if (FConnected && FTransport->closedByPeer()) {
            // The server ended the connection after its answer.
            handleServerClose();
        }
    }
}

