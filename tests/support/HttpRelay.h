#pragma once
// A loopback HTTP relay for tests: it sits between a client and a server
// (a real program on another port, or a handler in the test itself), records
// every request, injects faults per request and cuts connections on demand,
// so that the server under test carries no test machinery. In TCP mode it
// passes bytes through unread (TLS) and only counts and cuts connections.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

enum class FaultKind {
    DropBeforeHandling,  // close the connection without passing the request on
    DropBeforeResponse,  // pass it on, then close without answering
    DropDuringResponse,  // send half of the answer, then close
    FlipByte,            // flip one byte in the middle of the answer's body
    Status410,           // answer 410 without passing the request on
    Delay,               // answer after delayMs
    CloseAfterResponse,  // answer with "Connection: close" and close
};

struct Fault
{
    FaultKind kind = FaultKind::DropBeforeResponse;
    // Applies to requests whose ACTION is this; "" for call requests (no
    // ACTION), "*" for any request.
    std::string action = "*";
    int count = 1;  // for this many matching requests
    int skip = 0;   // after letting this many matching requests pass
    int delayMs = 0;
};

// A request as the relay saw it.
struct HttpRequestInfo
{
    std::string method, target, path;
    std::string action, id;  // the ACTION and ID query values
    std::string cookie, contentType, host, userAgent;
    std::string peer;  // the client's address
    QByteArray body;
};

struct Link;  // one relayed connection

struct HttpAnswer
{
    int status = 200;
    QByteArray body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpRelay
{
public:
    using Responder = std::function<void(HttpAnswer)>;
    // Answers a request; may keep the responder and answer later from any
    // thread, exactly once.
    using Handler = std::function<void(const HttpRequestInfo &, Responder)>;
    // Answers a request itself when it returns true.
    using Override = std::function<bool(const HttpRequestInfo &, HttpAnswer &)>;

    enum class Mode { Http, Tcp };

    // Relays to 127.0.0.1:upstreamPort (0: set it later with setUpstream,
    // before the first request).
    explicit HttpRelay(uint16_t upstreamPort = 0, Mode mode = Mode::Http, const std::string &address = "127.0.0.1");
    // Answers every request with handler instead of relaying.
    explicit HttpRelay(Handler handler, const std::string &address = "127.0.0.1");
    ~HttpRelay();
    HttpRelay(const HttpRelay &) = delete;
    HttpRelay &operator=(const HttpRelay &) = delete;

    uint16_t port() const;
    void setUpstream(uint16_t port);

    void injectFault(const Fault &f);
    void clearFaults();
    void setRaw(Override o);

    std::vector<HttpRequestInfo> seen() const;
    void clearSeen();
    size_t connectionsAccepted() const;

    // Requests passed on whose answer has not come back yet.
    size_t inFlight() const;
    // Waits (at most timeoutMs) until at least n requests are in flight.
    bool waitInFlight(size_t n, int timeoutMs = 10000) const;
    // Closes every open connection at once. With clientSideOnly the
    // connections to the server stay open, as when a client's network
    // drops without the server hearing of it.
    void cutAll(bool clientSideOnly = false);
    // The answers of the requests now in flight are lost: when each comes,
    // its connection closes on both sides instead.
    void dropAnswersInFlight();

    struct Impl;

private:
    void forEachLink(const std::function<void(Link &)> &fn);
    std::shared_ptr<Impl> d;
};

}  // namespace testsupport
