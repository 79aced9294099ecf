#include "rd/rdDataCli.h"

#include "rd/rdMainThread.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QThread>

namespace {

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && qstrnicmp(a.constData(), b.constData(), a.size()) == 0;
}

// Days since 1899-12-30, the value model's date form.
double nowAsDays()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    return 25569.0 + double(ms) / 86400000.0;
}

}

// ---------------------------------------------------------------------------
// TRdHttpValues

int TRdHttpValues::indexOf(const QByteArray &name) const
{
    for (int i = 0; i < FItems.size(); ++i)
        if (sameName(FItems[i].first, name))
            return i;
    return -1;
}

QByteArray TRdHttpValues::Value(const QByteArray &name) const
{
    int i = indexOf(name);
    return i < 0 ? QByteArray() : FItems[i].second;
}

bool TRdHttpValues::contains(const QByteArray &name) const
{
    return indexOf(name) >= 0;
}

void TRdHttpValues::setValue(const QByteArray &name, const QByteArray &value)
{
    int i = indexOf(name);
    if (i >= 0)
        FItems[i].second = value;
    else if (!value.isEmpty())
        FItems.append({name, value});
}

void TRdHttpValues::add(const QByteArray &name, const QByteArray &value)
{
    int i = indexOf(name);
    if (i >= 0)
        FItems[i].second = value;
    else
        FItems.append({name, value});
}

void TRdHttpValues::remove(const QByteArray &name)
{
    int i = indexOf(name);
    if (i >= 0)
        FItems.removeAt(i);
}

QByteArray TRdHttpValues::Text(const QByteArray &sep) const
{
    QByteArray out;
    for (int i = 0; i < FItems.size(); ++i) {
        if (i)
            out += sep;
        out += FItems[i].first;
        out += '=';
        out += FItems[i].second;
    }
    return out;
}

void TRdHttpValues::setText(const QByteArray &text, char sep)
{
    FItems.clear();
    for (const QByteArray &part : text.split(sep)) {
        QByteArray p = sep == '&' ? part : part.trimmed();
        if (p.isEmpty())
            continue;
        int eq = p.indexOf('=');
        QByteArray name = eq < 0 ? p : p.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : p.mid(eq + 1);
        int i = indexOf(name);
        if (i >= 0)
            FItems[i].second = value;
        else
            FItems.append({name, value});
    }
}

// ---------------------------------------------------------------------------
// Headers, requests, responses

QByteArray TRdHttpHeader::Value(const QByteArray &name) const
{
    return FHeaders.Value(name);
}

void TRdHttpHeader::setValue(const QByteArray &name, const QByteArray &value)
{
    if (value.isEmpty())
        FHeaders.remove(name);
    else
        FHeaders.setValue(name, value);
}

qint64 TRdHttpHeader::ContentLength() const
{
    QByteArray v = Value("CONTENT-LENGTH").trimmed();
    if (v.isEmpty())
        return -1;
    bool ok = false;
    qint64 n = v.toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

void TRdHttpHeader::setContentLength(qint64 len)
{
    if (len < 0)
        FHeaders.remove("Content-Length");
    else
        FHeaders.setValue("Content-Length", QByteArray::number(len));
}

bool TRdHttpHeader::isChunked() const
{
    return Value("TRANSFER-ENCODING").toUpper().contains("CHUNKED");
}

void TRdHttpHeader::ClearHeader()
{
    FHeaders.Clear();
    FCookie.Clear();
}

QByteArray TRdRequest::URI() const
{
    QByteArray q = FQuery.Text();
    return q.isEmpty() ? FFileName : FFileName + '?' + q;
}

void TRdClientRequest::resetSendState()
{
    FStarted = FActive = FComplete = false;
    FDataOut = 0;
    FBody.clear();
    if (FAutoLength) {
        setContentLength(-1);
        FAutoLength = false;
    }
}

void TRdClientRequest::Repost()
{
    if (FReposting)
        return;
    resetSendState();
    FReposting = true;
    ++FReposted;
}

void TRdClientResponse::Clear()
{
    ClearHeader();
    FStatusCode = 0;
    FStatusText.clear();
    FStarted = FRejected = FReceiving = FDone = FManualRead = false;
    FBody.clear();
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
    Close();
    TRdInfo::Clear();
    {
        QMutexLocker l(&FLock);
        FID = id;
        FCreated = nowAsDays();
        FPeerAddr = FClient ? FClient->PeerAddr() : QByteArray();
    }
    if (FClient)
        FClient->fireSessionOpen();
}

void TRdClientSession::Close()
{
    bool had;
    {
        QMutexLocker l(&FLock);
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
    if (FEvents)
        FEvents->Call_ConnectLost(Sender);
}

// ---------------------------------------------------------------------------
// TRdAbsDataClientLink

TRdAbsDataClientLink::~TRdAbsDataClientLink()
{
    if (FClient)
        FClient->removeLink(this);
}

void TRdAbsDataClientLink::setClient(TRdDataClient *client)
{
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
    for (TRdAbsDataClientLink *l = link; l; l = l->FLink)
        if (l == this)
            throw ERdClientError(QStringLiteral("Circular DataClientLink reference!"));
    if (FClient) {
        FClient->removeLink(this);
        FClient = nullptr;
    }
    FLink = link;
}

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
    if (FAutoSyncEvents && !rd::inMainThread()) {
        if (Sender)
            Sender->Sync(fn);
        else
            rd::runOnMainThread(fn);
    } else {
        fn();
    }
}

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

TRdDataClient::TRdDataClient()
    : FSession(std::make_unique<TRdClientSession>(this)),
      FMyRequest(std::make_unique<TRdClientRequest>()),
      FMyResponse(std::make_unique<TRdClientResponse>())
{
    FRequest = FMyRequest.get();
    FResponse = FMyResponse.get();
}

TRdDataClient::~TRdDataClient()
{
    stopWorker();
    for (TRdAbsDataClientLink *l : FDataClientLinks)
        l->FClient = nullptr;
    FDataClientLinks.clear();
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        FRequestList.clear();
        FActiveRequest.reset();
    }
    // Closing the session must not call back into a half-destroyed client.
    FSession->TRdInfo::Clear();
}

void TRdDataClient::stopWorker()
{
    {
        std::lock_guard<std::mutex> l(FJobLock);
        if (FStopping)
            return;
        FStopping = true;
        FJobs.clear();
    }
    transportInterrupt();
    FJobCond.notify_all();
    if (FWorker.joinable()) {
        if (FWorker.get_id() == std::this_thread::get_id())
            FWorker.detach();
        else
            FWorker.join();
    }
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
    FMultiThreaded = v;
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

void TRdDataClient::setPeerAddr(const QByteArray &a)
{
    QMutexLocker l(&FSettingsCS);
    FPeerAddr = a;
}

bool TRdDataClient::inThread() const
{
    return FProcessThread.load() == std::this_thread::get_id();
}

bool TRdDataClient::inMainThread() const
{
    return rd::inMainThread();
}

void TRdDataClient::Sync(const std::function<void()> &fn)
{
    rd::runOnMainThread(fn);
}

void TRdDataClient::addLink(TRdAbsDataClientLink *link)
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    if (!FDataClientLinks.contains(link))
        FDataClientLinks.append(link);
}

void TRdDataClient::removeLink(TRdAbsDataClientLink *link)
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    FDataClientLinks.removeAll(link);
    // Requests of a link that goes away lose their handler.
    auto detach = [link](TRdClientRequestInfo *info) {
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

void TRdDataClient::postJob(std::function<void()> fn, int kind, int delayMs)
{
    {
        std::lock_guard<std::mutex> l(FJobLock);
        if (FStopping)
            return;
        if (kind == jobStart && delayMs == 0) {
            for (const Job &j : FJobs)
                if (j.kind == jobStart)
                    return;
        }
        FJobs.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(fn), kind});
        if (FMultiThreaded && !FWorker.joinable()) {
            FWorker = std::thread([this] { workerLoop(); });
            FWorkerId = FWorker.get_id();
        }
    }
    if (FMultiThreaded)
        FJobCond.notify_all();
    else
        drainInline();
}

bool TRdDataClient::hasPendingJob(int kind)
{
    std::lock_guard<std::mutex> l(FJobLock);
    for (const Job &j : FJobs)
        if (j.kind == kind)
            return true;
    return false;
}

void TRdDataClient::workerLoop()
{
    FProcessThread = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(FJobLock);
    while (!FStopping) {
        if (FJobs.empty()) {
            FJobCond.wait(l);
            continue;
        }
        auto it = FJobs.begin();
        for (auto j = FJobs.begin(); j != FJobs.end(); ++j)
            if (j->due < it->due)
                it = j;
        if (it->due > std::chrono::steady_clock::now()) {
            FJobCond.wait_until(l, it->due);
            continue;
        }
        auto fn = std::move(it->fn);
        FJobs.erase(it);
        l.unlock();
        safeCall(fn);
        l.lock();
    }
}

void TRdDataClient::drainInline()
{
    {
        std::lock_guard<std::mutex> l(FJobLock);
        if (FDraining)
            return; // the running drain picks the job up
        FDraining = true;
        FDrainThread = std::this_thread::get_id();
    }
    auto prev = FProcessThread.exchange(std::this_thread::get_id());
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> l(FJobLock);
            if (FJobs.empty() || FStopping) {
                FDraining = false;
                break;
            }
            auto it = FJobs.begin();
            for (auto j = FJobs.begin(); j != FJobs.end(); ++j)
                if (j->due < it->due)
                    it = j;
            auto due = it->due;
            fn = std::move(it->fn);
            FJobs.erase(it);
            l.unlock();
            std::this_thread::sleep_until(due);
        }
        safeCall(fn);
    }
    FProcessThread = prev;
}

// --- queue interface

std::unique_ptr<TRdClientRequestInfo> TRdDataClient::wrap(std::unique_ptr<TRdClientRequest> Req)
{
    return std::make_unique<TRdDataRequestInfo>(std::move(Req), nullptr);
}

bool TRdDataClient::wantsConnection() const
{
    return !FToDisconnect && FWantConnect;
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
        FIdle = false;
    }
    if (FromInsideEvent)
        return;
    if (FAutoConnect) {
        FWantConnect = true;
        FToDisconnect = false;
    }
    postJob([this] { processQueue(); }, jobStart);
}

void TRdDataClient::InsertRequest(std::unique_ptr<TRdClientRequest> Req)
{
    InsertRequest(wrap(std::move(Req)));
}

void TRdDataClient::InsertRequest(std::unique_ptr<TRdClientRequestInfo> Info)
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    if (!FMayInsertRequest || !inThread() || !FActiveRequest)
        throw ERdClientError(QStringLiteral("You are not allowed to insert requests."));
    if (FRequestSkipped > 0)
        throw ERdClientError(QStringLiteral("Operation Interrupted by a \"RequestSkipped\" call."));
    // The displaced request starts over once the inserted one is finished.
    FActiveRequest->Get_Request()->FStarted = false;
    FRequestList.push_front(std::move(FActiveRequest));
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
        FRequestSkipped = int(FRequestList.size()) + (FActiveRequest ? 1 : 0);
        any = FRequestSkipped > 0;
    }
    if (any && !inThread())
        postJob([this] { processQueue(); }, jobStart);
}

int TRdDataClient::RequestCount() const
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    int n = int(FRequestList.size()) + (FActiveRequest ? 1 : 0) - FRequestSkipped;
    return n < 0 ? 0 : n;
}

bool TRdDataClient::isIdle() const
{
    std::lock_guard<std::recursive_mutex> l(FCS);
    return FIdle || !wantsConnection();
}

bool TRdDataClient::WaitForCompletion(bool, int Timeout, bool AllowMessageProcessing)
{
    if (inThread())
        return !hasWork();
    const bool mainThread = rd::inMainThread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Timeout);
    for (;;) {
        if (isIdle())
            break;
        if (Timeout > 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        if (mainThread && rd::mainThreadQuitting())
            return false;
        if (mainThread && AllowMessageProcessing)
            rd::processMainThreadEvents();
        std::unique_lock<std::recursive_mutex> l(FCS);
        if (!FIdle)
            FIdleCS.wait_for(l, std::chrono::milliseconds(10));
    }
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
    if (req->FComplete)
        throw ERdClientError(
            QStringLiteral("Error! Request was already sent! Can not send more data now! Request Header wrong?"));
    if (req->FActive)
        throw ERdClientError(
            QStringLiteral("Error! Request already sent, can not send more request data now! Request Header wrong?"));
    const qint64 limit = req->ContentLength();
    if (limit >= 0 && !req->FAutoLength && req->FBody.size() + data.size() > limit)
        throw ERdClientError(QStringLiteral("Error! Sending more data out than specified in header."));
    req->FBody += data;
}

// --- connection control

void TRdDataClient::Connect()
{
    FToDisconnect = false;
    FWantConnect = true;
    postJob(
        [this] {
            doConnect();
            processQueue();
        },
        jobConnect);
}

void TRdDataClient::Disconnect()
{
    FToDisconnect = true;
    FWantConnect = false;
    transportInterrupt();
    postJob(
        [this] {
            if (FConnected) {
                FConnected = false;
                transportClose();
                fire(OnDisconnect);
            }
        },
        jobOther);
}

void TRdDataClient::DisconnectNow(bool SkipPendingRequests)
{
    if (!(FConnected || FConnecting)) {
        if (SkipPendingRequests)
            SkipRequests();
        return;
    }
    if (!SkipPendingRequests)
        WaitForCompletion();
    const bool autoConnect = FAutoConnect;
    const TRdReconnectParams reconnect = ReconnectOn();
    FAutoConnect = false;
    setReconnectOn(TRdReconnectParams{false, false, false, reconnect.Wait});
    Disconnect();
    SkipRequests();
    if (!inThread()) {
        const bool mainThread = rd::inMainThread();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((FConnected || FConnecting) && std::chrono::steady_clock::now() < deadline) {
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
    if (FConnected || FStopping || !wantsConnection())
        return;
    FConnecting = true;
    QString err;
    bool isError = false;
    const bool ok = transportConnect(err, isError);
    FConnecting = false;
    if (ok && !FToDisconnect) {
        FConnected = true;
        fire(OnConnect);
        return;
    }
    if (ok) {
        transportClose();
        return;
    }
    handleConnectFailure(isError);
}

void TRdDataClient::scheduleReconnect(bool fromActive)
{
    int wait = ReconnectOn().Wait;
    if (fromActive && wait < 1)
        wait = 1;
    FReconnectScheduled = true;
    postJob(
        [this] {
            FReconnectScheduled = false;
            if (FConnected || !wantsConnection())
                return;
            fire(OnReconnect);
            doConnect();
            processQueue();
        },
        jobReconnect, wait * 1000);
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
        } else {
            finishRequest();
            CancelRequests();
        }
    }
    fire(isError ? OnConnectError : OnConnectFail);
    const TRdReconnectParams r = ReconnectOn();
    if (wantsConnection() && (isError ? r.ConnectError : r.ConnectFail))
        scheduleReconnect(false);
    else
        FWantConnect = false;
    applyDrops();
}

void TRdDataClient::handleConnectionLost(bool hadActive)
{
    FConnected = false;
    transportClose();
    if (hadActive) {
        std::unique_lock<std::recursive_mutex> l(FCS);
        TRdClientRequestInfo *info = FActiveRequest.get();
        l.unlock();
        if (info) {
            TRdClientRequest *req = info->Get_Request();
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
    if (FToDisconnect) {
        fire(OnDisconnect);
        applyDrops();
        return;
    }
    fire(OnConnectLost);
    if (wantsConnection() && ReconnectOn().ConnectLost)
        scheduleReconnect(hadActive);
    else if (!(FAutoConnect && hasWork()))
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
    return dropped;
}

void TRdDataClient::finishRequest()
{
    std::unique_ptr<TRdClientRequestInfo> done;
    {
        std::lock_guard<std::recursive_mutex> l(FCS);
        if (FRequestSkipped > 0)
            --FRequestSkipped;
        done = std::move(FActiveRequest);
        FRequest = FMyRequest.get();
        FResponse = FMyResponse.get();
        FResponse->Clear();
        if (FRequestList.empty()) {
            FIdle = true;
            FIdleCS.notify_all();
        }
    }
    if (!done)
        return;
    const bool close = done->Get_Request()->Close();
    const bool displacedToo = done->FWasInjected && done->FWasAborted;
    done.reset();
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
    if (close && FConnected) {
        FConnected = false;
        transportClose();
        fire(OnDisconnect);
    }
}

void TRdDataClient::processQueue()
{
    FProcessThread = std::this_thread::get_id();
    for (;;) {
        if (FStopping)
            return;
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
        if ((!info || !info->Get_Request()->Started()) && !transportAlive()) {
            handleConnectionLost(false);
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
            for (;;) {
                {
                    std::lock_guard<std::recursive_mutex> l(FCS);
                    FRequestInserted = false;
                    info = FActiveRequest.get();
                }
                if (!info)
                    break;
                req = info->Get_Request();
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

        if (req->ContentLength() < 0) {
            req->setContentLength(req->FBody.size());
            req->FAutoLength = true;
        }
        FResponse->Clear();
        req->FActive = true;
        const PerformResult r = transportPerform(*req, *FResponse);
        if (r != PerformResult::Ok) {
            if (r == PerformResult::Lost) {
                handleConnectionLost(true);
            } else {
                FConnected = false;
                transportClose();
                handleConnectFailure(r == PerformResult::ConnectError);
            }
            continue;
        }
        req->FComplete = true;
        req->FDataOut = req->FBody.size();
        FResponse->FReceiving = false;
        FResponse->FDone = true;

        safeCall([&] { info->Call_DataReceived(this); });
        if (!applyDrops()) {
            if (req->OnData)
                safeCall([&] { req->OnData(this); });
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
        if (FConnected && transportClosedByPeer()) {
            // The server ended the connection after its answer.
            handleConnectionLost(false);
        }
    }
}

// ---------------------------------------------------------------------------
// TRdHttpClient (libcurl)

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::once_flag curlInitOnce;

QByteArray numericAddress(const sockaddr *sa)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return QByteArray(buf);
}

bool hostInList(const QByteArray &host, const QString &list)
{
    for (const QString &entry : list.split(QRegularExpression(QStringLiteral("[,; ]")), Qt::SkipEmptyParts))
        if (entry.toLatin1().compare(host, Qt::CaseInsensitive) == 0 || entry == QLatin1String("*"))
            return true;
    return false;
}

}

TRdHttpClient::TRdHttpClient()
{
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TRdHttpClient::~TRdHttpClient()
{
    stopWorker();
    transportClose();
}

int TRdHttpClient::connectSocket(const QByteArray &host, int port, QString &err, bool &isError, QByteArray &peer)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const QByteArray portText = QByteArray::number(port);
    const int gai = getaddrinfo(host.constData(), portText.constData(), &hints, &res);
    if (gai != 0 || !res) {
        isError = true;
        err = QString::fromLocal8Bit(gai_strerror(gai));
        return -1;
    }
    int timeoutMs = Timeout().AfterConnecting * 1000;
    if (timeoutMs <= 0)
        timeoutMs = 30000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    isError = false;
    err = QStringLiteral("Connection failed");
    for (addrinfo *ai = res; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            for (;;) {
                if (FInterrupt) {
                    err = QStringLiteral("Connection interrupted");
                    break;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) {
                    err = QStringLiteral("Connection timed out");
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, int(std::min<long long>(left, 50)));
                if (n > 0) {
                    int soerr = 0;
                    socklen_t len = sizeof soerr;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                    if (soerr == 0)
                        rc = 0;
                    else
                        err = QString::fromLocal8Bit(std::strerror(soerr));
                    break;
                }
            }
        } else if (rc < 0) {
            err = QString::fromLocal8Bit(std::strerror(errno));
        }
        if (rc == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            peer = numericAddress(ai->ai_addr);
            result = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    return result;
}

bool TRdHttpClient::transportConnect(QString &err, bool &isError)
{
    FInterrupt = false;
    QByteArray host = ServerAddr().toLatin1();
    int port = ServerPort().toInt();
    if (port <= 0)
        port = FUseSSL ? 443 : 80;
    if (FUseProxy && !FUserLogin.ProxyAddr.isEmpty() && !hostInList(host, FUserLogin.ProxyBypass)) {
        QString p = FUserLogin.ProxyAddr;
        int colon = p.lastIndexOf(QLatin1Char(':'));
        host = (colon > 0 ? p.left(colon) : p).toLatin1();
        port = colon > 0 ? p.mid(colon + 1).toInt() : 8080;
    }
    if (host.isEmpty()) {
        isError = true;
        err = QStringLiteral("No server address");
        return false;
    }
    QByteArray peer;
    const int fd = connectSocket(host, port, err, isError, peer);
    if (fd < 0)
        return false;
    {
        std::lock_guard<std::mutex> l(FSockLock);
        if (FSpareFd >= 0)
            ::close(FSpareFd);
        FSpareFd = fd;
    }
    setPeerAddr(peer);
    FFreshConnect = true;
    FClosedByPeer = false;
    return true;
}

int TRdHttpClient::openSocketCb(void *clientp, int purpose, void *address)
{
    auto *self = static_cast<TRdHttpClient *>(clientp);
    auto *addr = static_cast<curl_sockaddr *>(address);
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (self->FSocketsThisPerform++ > 0) {
        // libcurl would send the request a second time on a new connection
        // when the old one died unanswered; the queue decides about that.
        self->FRefusedRetry = true;
        return CURL_SOCKET_BAD;
    }
    if (self->FSpareFd >= 0) {
        const int fd = self->FSpareFd;
        self->FSpareFd = -1;
        self->FCurFd = fd;
        self->FSpareUsed = true;
        return fd;
    }
    // libcurl found the connection gone and opens a new one itself.
    if (self->FInterrupt)
        return CURL_SOCKET_BAD;
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    self->FCurFd = fd;
    self->FSpareUsed = false;
    self->FInlineConnect = true;
    return fd;
}

int TRdHttpClient::sockOptCb(void *clientp, int, int)
{
    auto *self = static_cast<TRdHttpClient *>(clientp);
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (self->FSpareUsed) {
        self->FSpareUsed = false;
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    return CURL_SOCKOPT_OK;
}

int TRdHttpClient::closeSocketCb(void *clientp, int fd)
{
    auto *self = static_cast<TRdHttpClient *>(clientp);
    std::lock_guard<std::mutex> l(self->FSockLock);
    if (fd == self->FCurFd) {
        self->FCurFd = -1;
        self->FClosedByPeer = true;
    }
    ::close(fd);
    return 0;
}

size_t TRdHttpClient::headerCb(char *data, size_t size, size_t n, void *userp)
{
    auto *self = static_cast<TRdHttpClient *>(userp);
    const size_t len = size * n;
    TRdClientResponse *resp = self->FPerfResp;
    QByteArray line(data, qsizetype(len));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        self->FHeadersComplete = true;
        return len;
    }
    if (line.startsWith("HTTP/")) {
        self->FHeadersComplete = false;
        // A new status line (also after "100 Continue") starts the header over.
        resp->Clear();
        resp->FStarted = true;
        const int sp1 = line.indexOf(' ');
        const int sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
        resp->setStatusCode(sp1 < 0 ? 0 : line.mid(sp1 + 1, sp2 < 0 ? -1 : sp2 - sp1 - 1).toInt());
        resp->setStatusText(sp2 < 0 ? QByteArray() : line.mid(sp2 + 1));
        return len;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return len;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0) {
        QByteArray pair = value;
        const int semi = pair.indexOf(';');
        if (semi >= 0)
            pair.truncate(semi);
        const int eq = pair.indexOf('=');
        if (eq > 0) {
            const QByteArray cname = pair.left(eq).trimmed();
            const QByteArray cvalue = pair.mid(eq + 1).trimmed();
            resp->Cookie().add(cname, cvalue);
        }
        return len;
    }
    const QByteArray old = resp->Value(name);
    resp->setValue(name, old.isEmpty() ? value : old + ", " + value);
    return len;
}

size_t TRdHttpClient::writeCb(char *data, size_t size, size_t n, void *userp)
{
    auto *self = static_cast<TRdHttpClient *>(userp);
    self->FPerfResp->FReceiving = true;
    self->FPerfResp->FBody.append(data, qsizetype(size * n));
    return size * n;
}

int TRdHttpClient::progressCb(void *clientp, long long, long long, long long, long long)
{
    return static_cast<TRdHttpClient *>(clientp)->FInterrupt ? 1 : 0;
}

TRdDataClient::PerformResult TRdHttpClient::transportPerform(TRdClientRequest &req, TRdClientResponse &resp)
{
    CURL *c = static_cast<CURL *>(FCurl);
    if (!c) {
        c = curl_easy_init();
        FCurl = c;
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &TRdHttpClient::openSocketCb);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &TRdHttpClient::sockOptCb);
        curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &TRdHttpClient::closeSocketCb);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TRdHttpClient::headerCb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TRdHttpClient::writeCb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TRdHttpClient::progressCb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    }
    const TRdRequestFixup fix = RequestFixup();
    QByteArray host = ServerAddr().toLatin1();
    if (host.contains(':') && !host.startsWith('['))
        host = '[' + host + ']';
    int port = ServerPort().toInt();
    if (port <= 0)
        port = FUseSSL ? 443 : 80;
    QByteArray uri = req.URI();
    if (!uri.startsWith('/'))
        uri.prepend('/');
    const QByteArray url = (FUseSSL ? "https://" : "http://") + host + ':' + QByteArray::number(port) + uri;
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     fix.ForceOldHttp10 ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));
    // Our own paths and query texts go out exactly as given.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);

    const QByteArray method = req.Method().isEmpty() ? QByteArray("GET") : req.Method();
    const QByteArray &body = req.FBody;
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<const char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    if (method == "GET" && body.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
        if (method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    curl_slist *headers = nullptr;
    std::vector<QByteArray> keep;
    auto addHeader = [&](const QByteArray &h) {
        keep.push_back(h);
        headers = curl_slist_append(headers, keep.back().constData());
    };
    for (int i = 0; i < req.HeaderCount(); ++i) {
        const QByteArray name = req.HeaderName(i);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 || name.compare("Connection", Qt::CaseInsensitive) == 0)
            continue; // libcurl writes these from the body and the Close flag
        addHeader(name + ": " + req.HeaderValue(i));
    }
    if (!req.Cookie().isEmpty())
        addHeader("Cookie: " + req.Cookie().Text("; "));
    if (req.Close())
        addHeader("Connection: close");
    addHeader("Expect:");
    addHeader("Accept:");
    if (req.UserAgent().isEmpty())
        addHeader("User-Agent:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    if (FUseProxy && !FUserLogin.ProxyAddr.isEmpty()) {
        const QByteArray proxy = FUserLogin.ProxyAddr.toLatin1();
        const QByteArray bypass = FUserLogin.ProxyBypass.toLatin1();
        const QByteArray user = FUserLogin.UserName.toUtf8();
        const QByteArray pass = FUserLogin.Password.toUtf8();
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.constData());
        curl_easy_setopt(c, CURLOPT_NOPROXY, bypass.constData());
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.isEmpty() ? nullptr : user.constData());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pass.isEmpty() ? nullptr : pass.constData());
    } else {
        // Never a proxy from the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    const QByteArray caFile = FSSLCAFile.toLocal8Bit();
    if (FUseSSL && !caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    const int connectTimeout = Timeout().AfterConnecting;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(connectTimeout > 0 ? connectTimeout : 30));
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, FFreshConnect ? 1L : 0L);

    resp.Clear();
    resp.FStarted = true;
    FPerfResp = &resp;
    FClosedByPeer = false;
    FInlineConnect = false;
    FHeadersComplete = false;
    {
        // A kept connection counts as this request's one connection.
        std::lock_guard<std::mutex> l(FSockLock);
        FSocketsThisPerform = FCurFd >= 0 ? 1 : 0;
    }
    FRefusedRetry = false;
    FErrorBuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, FErrorBuf);
    const CURLcode rc = curl_easy_perform(c);
    FPerfResp = nullptr;
    {
        std::lock_guard<std::mutex> l(FErrorLock);
        FLastError = rc == CURLE_OK ? QString()
                                    : QString::fromLocal8Bit(FErrorBuf[0] ? FErrorBuf : curl_easy_strerror(rc));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    curl_slist_free_all(headers);
    FFreshConnect = false;
    if (FInlineConnect) {
        char *ip = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
            setPeerAddr(QByteArray(ip));
    }
    if (FRefusedRetry && rc != CURLE_OK)
        return PerformResult::Lost;
    switch (rc) {
    case CURLE_OK:
        // A connection that ends inside the header is a lost answer.
        return FHeadersComplete ? PerformResult::Ok : PerformResult::Lost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return PerformResult::ConnectError;
    case CURLE_COULDNT_CONNECT:
        return PerformResult::ConnectFail;
    default:
        return PerformResult::Lost;
    }
}

QString TRdHttpClient::LastTransportError() const
{
    std::lock_guard<std::mutex> l(FErrorLock);
    return FLastError;
}

bool TRdHttpClient::transportAlive()
{
    int fd;
    {
        std::lock_guard<std::mutex> l(FSockLock);
        fd = FCurFd >= 0 ? FCurFd : FSpareFd;
    }
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        if (p.revents & POLLIN) {
            char ch;
            const ssize_t n = ::recv(fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
        }
    }
    return true;
}

void TRdHttpClient::transportClose()
{
    if (FCurl) {
        curl_easy_cleanup(static_cast<CURL *>(FCurl));
        FCurl = nullptr;
    }
    std::lock_guard<std::mutex> l(FSockLock);
    if (FSpareFd >= 0)
        ::close(FSpareFd);
    FSpareFd = -1;
    FCurFd = -1;
    FClosedByPeer = false;
}

void TRdHttpClient::transportInterrupt()
{
    FInterrupt = true;
    std::lock_guard<std::mutex> l(FSockLock);
    if (FCurFd >= 0)
        ::shutdown(FCurFd, SHUT_RDWR);
    if (FSpareFd >= 0)
        ::shutdown(FSpareFd, SHUT_RDWR);
}
