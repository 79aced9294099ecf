#pragma once
// The gateway's remote-call service: sessions (the "ID" cookie, idle expiry),
// the HELLO/START key handshake, request and answer bodies, and the hand-over
// of each call to a dispatcher that the gateway program fills with its
// functions.

#include "RpcBodyCodec.h"
#include "RpcHttpServer.h"

#include "rd/rdCrypt.h"
#include "rd/rdInfo.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gateway {

class RpcService;

// One client session. The service serialises the requests of a session; the
// dispatcher may keep its own data in userData.
class RpcSession
{
public:
    const std::string &id() const { return FId; }
    const std::string &peerAddress() const { return FPeer; }
    // The answer to the current request ends the session (cookie "-" + ID).
    void requestClose() { FCloseRequested = true; }
    bool closeRequested() const { return FCloseRequested; }
    bool encrypted() const { return FAllReady; }
    // The TCP connection of the request being handled.
    uint64_t connection() const { return FConnection; }

    std::shared_ptr<void> userData;

private:
    friend class RpcService;
    std::string FId, FPeer;
    std::chrono::steady_clock::time_point FLastUse;
    bool FBusy = false;
    uint64_t FConnection = 0;
    // A request that came while the session was busy; handled once it is not.
    std::unique_ptr<std::pair<HttpRequestInfo, HttpResponder>> FWaiting;
    bool FCloseRequested = false;
    bool FHaveHello = false, FHaveStart = false, FAllReady = false;
    QByteArray FClientHello, FServerHello, FClientKey, FServerKey;
    std::unique_ptr<TRdCrypt> FRead, FWrite;
};

using RpcSessionPtr = std::shared_ptr<RpcSession>;

// Runs the calls. dispatch is called once per call, in call order, each after
// the previous one was answered; done may be called later and from any
// thread, exactly once. A thrown error becomes an exception value.
class CallDispatcher
{
public:
    using Done = std::function<void(std::unique_ptr<TRdValue> result)>;
    virtual ~CallDispatcher() = default;
    // session is none for requests without a session.
    virtual void dispatch(const RpcSessionPtr &session, TRdValue &call, Done done) = 0;
    virtual void sessionClosed(const RpcSessionPtr &) {}
    // The client gave up on the session's request (its connection closed, or
    // a new request of the session came): a call held for it is answered now.
    virtual void releaseHeld(const RpcSessionPtr &, bool /*connectionClosed*/) {}
};

enum class EncryptionMode {
    Off,       // answer HELLO with an empty body: calls travel in the clear
    On,        // handshake when the client asks for it
    Required,  // as On, and unencrypted calls are answered with 412
};

struct RpcServiceConfig
{
    QByteArray secureKey;  // shared secret of the first handshake message
    EncryptionMode encryption = EncryptionMode::On;
    int serverKeyLength = 16;
    int sessionIdleSec = 600;
    int compressThreshold = 256;
    CodecLimits limits;
};

class RpcService
{
public:
    RpcService(RpcServiceConfig config, std::shared_ptr<CallDispatcher> dispatcher);
    ~RpcService();

    // The HTTP handler.
    void handle(HttpRequestInfo &&req, HttpResponder respond);
    HttpHandler handler()
    {
        return [this](HttpRequestInfo &&r, HttpResponder a) { handle(std::move(r), std::move(a)); };
    }

    size_t sessionCount() const;
    RpcSessionPtr findSession(const std::string &id) const;
    void expireIdle();
    // Closes every session (the dispatcher hears of each).
    void closeAll();

private:
    struct Pending;
    RpcSessionPtr newSession(const std::string &peer);
    void removeSession(const std::string &id);
    void answerHello(const RpcSessionPtr &s, const HttpRequestInfo &req, HttpAnswer &a, bool isNew);
    void answerStart(const RpcSessionPtr &s, const HttpRequestInfo &req, HttpAnswer &a);
    void handleXmlRpc(const RpcSessionPtr &session, bool isNew, const std::string &action, HttpRequestInfo &&req,
                      HttpResponder respond);
    void watchClose(const std::shared_ptr<Pending> &p, const HttpRequestInfo &req);
    void runCalls(std::shared_ptr<Pending> p);
    void finish(std::shared_ptr<Pending> p);
    void release(const RpcSessionPtr &s);
    // Marks the session busy; false (and the request parked or refused) when
    // another request of it is under way.
    bool acquire(const RpcSessionPtr &s, HttpRequestInfo &req, HttpResponder &respond);

    RpcServiceConfig FConfig;
    std::shared_ptr<CallDispatcher> FDispatcher;
    mutable std::mutex FLock;
    std::map<std::string, RpcSessionPtr> FSessions;
};

bool isGatePath(const std::string &path);

}
