/*
 * Turns each HTTP request on the gate path into session work and answers it through its responder.
 * handle checks method and path, expires idle sessions, picks or creates a session from the ID and
 * ACTION query values, and lets only one request per session run at a time through acquire and
 * release; a request that comes while its session is busy is parked in the session and run from
 * release. HELLO and START perform the two-step key handshake that sets the session's read and
 * write ciphers. Other requests decode the body (binary or XML-RPC) into calls, which runCalls
 * passes to the dispatcher one at a time, collecting their encoded results in a shared Pending; a
 * late answer may resume the loop on another thread. finish builds the answer, ends a session that
 * asked to close, releases the session and responds; FSessions and each session's busy and waiting
 * fields are guarded by FLock.
 */
#include "RpcService.h"

#include "rd/rdControlCode.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace gateway {

namespace {

// Throws rather than return a buffer still all zero when OpenSSL's generator fails; n of 0 gives
// an empty array without calling it.
QByteArray randomBytes(int n)
{
    QByteArray out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n) != 1)
        throw std::runtime_error("no random source");
    return out;
}

// Session IDs are 16 random bytes written as 32 uppercase hex characters, high nibble first; a
// byte 0xA7 adds "A7".
std::string newSessionId()
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray raw = randomBytes(16);
    std::string id;
    for (char c : raw) {
        id += hex[(uchar(c) >> 4) & 15];
        id += hex[uchar(c) & 15];
    }
    return id;
}

// Lets the ID and ACTION query values match in any case: "hello" compares equal to "HELLO".
std::string upper(std::string s)
{
    for (char &c : s)
        c = char(std::toupper(uchar(c)));
    return s;
}

// Encoding of a default TRdValue, sent as the result of a null call or of any call when there is
// no dispatcher.
QByteArray nullCode()
{
    TRdValue v;
    return v.asCode();
}

// "text/xml", with or without parameters, marks an XML-RPC request.
bool isXmlContent(const std::string &contentType)
{
    // Example: "Text/XML ; charset=utf-8" is cut to "Text/XML ", loses its trailing space, is
    // lowered and matches; leading spaces are not trimmed.
    std::string t = contentType.substr(0, contentType.find(';'));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    for (char &c : t)
        c = char(std::tolower(uchar(c)));
    return t == "text/xml";
}

}

// State of one request's calls, shared by the call loop, the dispatcher's done callbacks and the
// close watcher; results stay in call order because next advances by one per answer.
struct RpcService::Pending
{
    RpcSessionPtr session;
    HttpResponder respond;
    std::vector<std::unique_ptr<TRdValue>> calls;
    std::vector<QByteArray> results;
    QByteArray controlCode;
    bool encrypted = false;
    bool isNew = false;
    bool xml = false;
    size_t next = 0;
    // Atomic because finish may set it on a dispatcher thread while the close watcher reads it on
    // a network thread.
    std::atomic<bool> finished{false};

    // XML requests get one XML-RPC response per result; otherwise a missing result is sent as the
    // null value.
    QByteArray resultText(const TRdValue *result) const
    {
        if (xml)
            return encodeXmlRpcResponse(result);
        return result ? result->asCode() : nullCode();
    }
    // Wraps an error message as an exception value so a failing call still takes its place in
    // results.
    QByteArray exceptionText(const QString &message) const
    {
        TRdValue v;
        v.setAsException(message);
        return resultText(&v);
    }
};

// Accepts "/$rdgate" exactly or any path ending in "/gate" with something before it: "/api/gate"
// passes, "/gate" alone (five characters) does not.
bool isGatePath(const std::string &path)
{
    if (path == "/$rdgate")
        return true;
    return path.size() > 5 && path.compare(path.size() - 5, 5, "/gate") == 0;
}

RpcService::RpcService(RpcServiceConfig config, std::shared_ptr<CallDispatcher> dispatcher)
    : FConfig(std::move(config)), FDispatcher(std::move(dispatcher))
{
}

RpcService::~RpcService() = default;

size_t RpcService::sessionCount() const
{
    std::lock_guard<std::mutex> l(FLock);
    return FSessions.size();
}

RpcSessionPtr RpcService::findSession(const std::string &id) const
{
    std::lock_guard<std::mutex> l(FLock);
    auto it = FSessions.find(id);
    return it == FSessions.end() ? nullptr : it->second;
}

RpcSessionPtr RpcService::newSession(const std::string &peer)
{
    auto s = std::make_shared<RpcSession>();
    s->FId = newSessionId();
    s->FPeer = peer;
    s->FLastUse = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(FLock);
    FSessions[s->FId] = s;
    return s;
}

// The dispatcher hears of the session after FLock is released, so its callback can call back into
// the service without locking the non-recursive mutex twice.
void RpcService::removeSession(const std::string &id)
{
    RpcSessionPtr gone;
    {
        std::lock_guard<std::mutex> l(FLock);
        auto it = FSessions.find(id);
        if (it == FSessions.end())
            return;
        gone = it->second;
        FSessions.erase(it);
    }
    if (FDispatcher)
        FDispatcher->sessionClosed(gone);
}

// Busy sessions stay however old they are. With sessionIdleSec 600, an idle session last used 601
// seconds ago is removed.
void RpcService::expireIdle()
{
    const auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(FConfig.sessionIdleSec);
    std::vector<RpcSessionPtr> gone;
    {
        std::lock_guard<std::mutex> l(FLock);
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            if (!it->second->FBusy && it->second->FLastUse < limit) {
                gone.push_back(it->second);
                it = FSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (FDispatcher)
        for (auto &s : gone)
            FDispatcher->sessionClosed(s);
}

// Swapping empties the map under the lock; the dispatcher is then told of each session without
// holding it.
void RpcService::closeAll()
{
    std::map<std::string, RpcSessionPtr> all;
    {
        std::lock_guard<std::mutex> l(FLock);
        all.swap(FSessions);
    }
    if (FDispatcher)
        for (auto &s : all)
            FDispatcher->sessionClosed(s.second);
}

// A null session (a request without one) has nothing to free. A parked request goes through handle
// again at once, on this thread, so it passes acquire like any other.
void RpcService::release(const RpcSessionPtr &s)
{
    if (!s)
        return;
    std::unique_ptr<std::pair<HttpRequestInfo, HttpResponder>> next;
    {
        std::lock_guard<std::mutex> l(FLock);
        s->FBusy = false;
        s->FLastUse = std::chrono::steady_clock::now();
        next = std::move(s->FWaiting);
    }
    if (next)
        handle(std::move(next->first), std::move(next->second));
}

// The loop runs at most twice. If the session is busy on the first pass, the dispatcher is asked
// to answer its held call, which may free the session; on the second pass a still-busy session
// gets this request parked, and any request parked before it is taken out.
bool RpcService::acquire(const RpcSessionPtr &s, HttpRequestInfo &req, HttpResponder &respond)
{
    std::unique_ptr<std::pair<HttpRequestInfo, HttpResponder>> older;
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> l(FLock);
            if (!s->FBusy) {
                s->FBusy = true;
                s->FConnection = req.connection;
                s->FLastUse = std::chrono::steady_clock::now();
                return true;
            }
            if (attempt > 0) {
                // One request of a session at a time keeps the cipher streams
                // in step. A client sends the next request only when it has
                // given up on the one before (a lost connection), so this one
                // waits for that one's end; an older waiting one is answered
                // "busy, try again", never with a wrong-key status.
                older = std::move(s->FWaiting);
                s->FWaiting = std::make_unique<std::pair<HttpRequestInfo, HttpResponder>>(std::move(req),
                                                                                          std::move(respond));
            }
        }
        if (attempt > 0) {
            // The displaced request is answered outside FLock.
            if (older) {
                HttpAnswer busy;
                busy.status = 503;
                busy.headers.emplace_back("Retry-After", "1");
                older->second(std::move(busy));
            }
            return false;
        }
        // A held call of the session is what keeps it busy, as a rule: the
        // client has moved on, so it is answered now.
        if (FDispatcher)
            FDispatcher->releaseHeld(s, false);
    }
}

// Clears all handshake state first, so a repeated HELLO starts over. A body split into client
// hello and code (first decrypted with secureKey when one is set) is answered with a random server
// hello of serverKeyLength bytes, at least one, plus the code, encrypted under the client hello;
// later reads use the server hello as key. A bad body gets 417, and a session created by this
// HELLO is dropped.
void RpcService::answerHello(const RpcSessionPtr &s, const HttpRequestInfo &req, HttpAnswer &a, bool isNew)
{
    s->FHaveHello = s->FHaveStart = s->FAllReady = false;
    s->FRead.reset();
    s->FWrite.reset();
    if (FConfig.encryption == EncryptionMode::Off) {
        // No encryption here: an empty answer says so.
        s->FHaveHello = s->FHaveStart = true;
        return;
    }
    QByteArray plain = req.body;
    if (!FConfig.secureKey.isEmpty()) {
        TRdCrypt first;
        first.setKeyEx(FConfig.secureKey);
        first.DeCryptEx(plain);
    }
    QByteArray clientHello, code;
    if (!splitHandshake(plain, clientHello, code) || clientHello.size() > 4096) {
        a.status = 417;
        if (isNew)
            removeSession(s->FId);
        return;
    }
    s->FClientHello = clientHello;
    s->FServerHello = randomBytes(std::max(1, FConfig.serverKeyLength));
    s->FWrite = std::make_unique<TRdCrypt>();
    s->FWrite->setKeyEx(s->FClientHello);
    QByteArray out = s->FServerHello + code;
    s->FWrite->CryptEx(out);
    s->FRead = std::make_unique<TRdCrypt>();
    s->FRead->setKeyEx(s->FServerHello);
    s->FHaveHello = true;
    a.body = out;
}

void RpcService::answerStart(const RpcSessionPtr &s, const HttpRequestInfo &req, HttpAnswer &a)
{
    // Needs a finished HELLO and no START yet; a second START gets 409.
    if (!s->FHaveHello || !s->FRead || s->FHaveStart) {
        a.status = 409;
        return;
    }
    QByteArray plain = req.body;
    s->FRead->DeCryptEx(plain);
    QByteArray clientKey, code;
    if (!splitHandshake(plain, clientKey, code) || clientKey.size() > 4096) {
        // A failed START throws away the HELLO too, so the client must begin again with HELLO.
        s->FHaveHello = false;
        s->FRead.reset();
        s->FWrite.reset();
        a.status = 409;
        return;
    }
    s->FClientKey = clientKey;
    s->FServerKey = randomBytes(std::max(1, FConfig.serverKeyLength));
    s->FWrite = std::make_unique<TRdCrypt>();
    // Final keys: write is client key plus server hello, read is server key plus client hello;
    // RESET in handle rebuilds both from the same parts.
    s->FWrite->setKeyEx(s->FClientKey + s->FServerHello);
    QByteArray out = s->FServerKey + code;
    s->FWrite->CryptEx(out);
    s->FRead = std::make_unique<TRdCrypt>();
    s->FRead->setKeyEx(s->FServerKey + s->FClientHello);
    s->FHaveStart = true;
    s->FAllReady = true;
    a.body = out;
}

// Checks run in order: method (405), path (404), then session choice. ID=NEW in any case, or HELLO
// with no ID, creates a session; a non-empty ID is looked up and an unknown one gets 410;
// otherwise the request runs without a session.
void RpcService::handle(HttpRequestInfo &&req, HttpResponder respond)
{
    HttpAnswer a;
    if (req.method != "POST") {
        a.status = 405;
        return respond(std::move(a));
    }
    if (!isGatePath(req.path)) {
        a.status = 404;
        return respond(std::move(a));
    }
    // Expiry runs on each gate request, so idle sessions go only as requests arrive.
    expireIdle();
    bool hasId = false;
    const std::string id = req.queryValue("ID", &hasId);
    const std::string action = upper(req.queryValue("ACTION"));

    RpcSessionPtr session;
    bool isNew = false;
    if ((hasId && upper(id) == "NEW") || (!hasId && action == "HELLO")) {
        session = newSession(req.peerAddress);
        isNew = true;
    } else if (hasId && !id.empty()) {
        session = findSession(id);
        if (!session) {
            a.status = 410;
            return respond(std::move(a));
        }
    }
    // False means acquire parked or refused the request and took its responder, so nothing more is
    // done here.
    if (session && !acquire(session, req, respond))
        return;
    if (isNew)
        a.headers.emplace_back("Set-Cookie", "ID=" + session->FId + "; Path=/");

    if (action == "HELLO" || action == "START") {
        if (action == "HELLO")
            answerHello(session, req, a, isNew);
        else if (!session)
            a.status = 409;
        else
            answerStart(session, req, a);
        // Release comes before respond, so a parked request of the session is handled before this
        // answer is sent.
        release(session);
        return respond(std::move(a));
    }
    // Only an empty ACTION and RESET reach the call path; any other value gets 400.
    if (!action.empty() && action != "RESET") {
        a.status = 400;
        release(session);
        return respond(std::move(a));
    }

    if (isXmlContent(req.contentType))
        return handleXmlRpc(session, isNew, action, std::move(req), std::move(respond));

    TRdCrypt *read = nullptr;
    if (session && session->FAllReady) {
        // RESET puts both ciphers back to the state START left them in.
        if (action == "RESET") {
            session->FRead = std::make_unique<TRdCrypt>();
            session->FRead->setKeyEx(session->FServerKey + session->FClientHello);
            session->FWrite = std::make_unique<TRdCrypt>();
            session->FWrite->setKeyEx(session->FClientKey + session->FServerHello);
        }
        read = session->FRead.get();
    } else if (FConfig.encryption == EncryptionMode::Required) {
        a.status = 412;
        release(session);
        return respond(std::move(a));
    } else if (session && session->FHaveHello && !session->FHaveStart) {
        a.status = 409;
        release(session);
        return respond(std::move(a));
    }

    // A null read cipher means the body is taken as unencrypted; a wrong key gets 409, any other
    // decode failure 400.
    DecodedBody decoded = decodeRequestBody(req.body, read, FConfig.limits);
    if (decoded.status != DecodeStatus::Ok) {
        a.status = decoded.status == DecodeStatus::WrongKey ? 409 : 400;
        release(session);
        return respond(std::move(a));
    }
    // Pending is shared so done callbacks and the close watcher keep it alive after handle
    // returns.
    auto p = std::make_shared<Pending>();
    p->session = session;
    p->respond = std::move(respond);
    p->calls = std::move(decoded.calls);
    p->controlCode = decoded.controlCode;
    p->encrypted = read != nullptr;
    p->isNew = isNew;
    runCalls(p);
    watchClose(p, req);  // after: a connection that closed already finds the call held
}

// XML-RPC calls travel in the clear: no handshake, no control code, no
// compression. A session that finished its handshake keeps encryption.
void RpcService::handleXmlRpc(const RpcSessionPtr &session, bool isNew, const std::string &action,
                              HttpRequestInfo &&req, HttpResponder respond)
{
    HttpAnswer a;
    // Every ACTION, RESET included, gets 400; Required mode and sessions with a finished handshake
    // get 412.
    if (!action.empty()) {
        a.status = 400;
    } else if (FConfig.encryption == EncryptionMode::Required || (session && session->FAllReady)) {
        a.status = 412;
    } else if (session && session->FHaveHello && !session->FHaveStart) {
        a.status = 409;
    }
    if (a.status != 200) {
        // A session created by this very request is dropped when it is refused, so failed XML
        // requests leave none behind.
        if (isNew)
            removeSession(session->FId);
        release(session);
        return respond(std::move(a));
    }
    DecodedBody decoded = decodeXmlRpcRequestBody(req.body, FConfig.limits);
    if (decoded.status != DecodeStatus::Ok) {
        a.status = 400;
        // The decoder's error text goes back as plain UTF-8.
        a.body = decoded.error.toUtf8();
        a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        if (isNew)
            removeSession(session->FId);
        release(session);
        return respond(std::move(a));
    }
    auto p = std::make_shared<Pending>();
    p->session = session;
    p->respond = std::move(respond);
    p->calls = std::move(decoded.calls);
    p->isNew = isNew;
    p->xml = true;
    runCalls(p);
    watchClose(p, req);  // after: a connection that closed already finds the call held
}

void RpcService::watchClose(const std::shared_ptr<Pending> &p, const HttpRequestInfo &req)
{
    // Only requests with a session are watched, since releaseHeld is per session.
    if (!req.closed || !p->session || !FDispatcher)
        return;
    // A weak pointer keeps the signal from holding Pending alive; once finish has set finished, a
    // later close does nothing.
    std::weak_ptr<Pending> weak = p;
    req.closed->onClose([this, weak] {
        auto pending = weak.lock();
        if (pending && !pending->finished)
            FDispatcher->releaseHeld(pending->session, true);
    });
}

// Each dispatch gets its own sync value and mutex. If done runs before dispatch returns, sync
// becomes 1 and the loop goes on; if dispatch returns first, the loop sets 2 and leaves, and the
// later done sees 2 and calls runCalls on its own thread. The mutex makes exactly one of them
// continue.
void RpcService::runCalls(std::shared_ptr<Pending> p)
{
    // Answers that arrive at once run on in this loop; a late one resumes it.
    while (p->next < p->calls.size()) {
        TRdValue &call = *p->calls[p->next];
        // Null calls, and all calls when there is no dispatcher, get a null result without being
        // dispatched.
        if (call.isNull() || !FDispatcher) {
            p->results.push_back(p->resultText(nullptr));
            ++p->next;
            continue;
        }
        auto sync = std::make_shared<int>(0);  // 0 waiting, 1 answered inline, 2 left the loop
        auto mutex = std::make_shared<std::mutex>();
        auto done = [this, p, sync, mutex](std::unique_ptr<TRdValue> result) {
            QByteArray code;
            // A result that fails to encode is replaced by an exception value carrying the error
            // message.
            try {
                code = p->resultText(result.get());
            } catch (const ERdError &e) {
                code = p->exceptionText(e.Message());
            } catch (const std::exception &e) {
                code = p->exceptionText(QString::fromUtf8(e.what()));
            }
            bool resume;
            {
                std::lock_guard<std::mutex> l(*mutex);
                p->results.push_back(code);
                ++p->next;
                resume = *sync == 2;
                if (!resume)
                    *sync = 1;
            }
            if (resume)
                runCalls(p);
        };
        try {
            FDispatcher->dispatch(p->session, call, done);
        } catch (const ERdError &e) {
            // done(nullptr) marks the call answered (sync 1) so the loop carries on; its null
            // entry is then overwritten with the exception text.
            done(nullptr);
            p->results.back() = p->exceptionText(e.Message());
        } catch (const std::exception &e) {
            done(nullptr);
            p->results.back() = p->exceptionText(QString::fromUtf8(e.what()));
        }
        std::lock_guard<std::mutex> l(*mutex);
        if (*sync == 0) {
            *sync = 2;
            return;
        }
    }
    finish(p);
}

void RpcService::finish(std::shared_ptr<Pending> p)
{
    // Set first so a connection closing from now on no longer releases a held call.
    p->finished = true;
    HttpAnswer a;
    if (p->isNew && p->session)
        a.headers.emplace_back("Set-Cookie", "ID=" + p->session->FId + "; Path=/");
    if (p->xml) {
        a.headers.emplace_back("Content-Type", "text/xml");
        for (const QByteArray &r : p->results)
            a.body += r;
    } else {
        // The session's write cipher and the control code are used only when the request came
        // encrypted.
        TRdCrypt *write = p->encrypted && p->session ? p->session->FWrite.get() : nullptr;
        a.body = encodeResponseBody(p->results, p->encrypted ? p->controlCode : QByteArray(), write,
                                    FConfig.compressThreshold);
    }
    // A session that asked to close is told so by the cookie "ID=-" plus its ID and removed before
    // release.
    if (p->session && p->session->FCloseRequested) {
        a.headers.emplace_back("Set-Cookie", "ID=-" + p->session->FId + "; Path=/");
        removeSession(p->session->FId);
    }
    // Release before respond, so a parked request of the session starts before this answer goes
    // out.
    release(p->session);
    p->respond(std::move(a));
}

}
