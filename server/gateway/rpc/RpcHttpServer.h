#pragma once
// Asynchronous HTTP/1.1 server (keep-alive, optional TLS) that carries the
// gateway's remote calls. It knows nothing of sessions or bodies: every
// request goes to a handler that answers through a responder, possibly later
// and from another thread (long polls).

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

// Told when the connection of a request that waits for its answer closes
// (the client gave up on it). Runs at most once, on a network thread.
class HttpCloseSignal
{
public:
    // fn runs now when the connection has closed already.
    void onClose(std::function<void()> fn);
    void fire();

private:
    std::mutex FLock;
    bool FFired = false;
    std::function<void()> FFn;
};

struct HttpRequestInfo
{
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // raw, in order
    std::string cookie;  // the Cookie header
    std::string contentType, host, userAgent;
    std::string peerAddress;
    std::string forwardedFor;
    QByteArray body;
    uint64_t connection = 0;  // serial of the TCP connection it came on
    std::shared_ptr<HttpCloseSignal> closed;

    // Value of a query parameter (names compared case-insensitively).
    std::string queryValue(const std::string &name, bool *present = nullptr) const;
};

struct HttpAnswer
{
    int status = 200;
    QByteArray body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;
};

using HttpResponder = std::function<void(HttpAnswer)>;
// Must call the responder exactly once.
using HttpHandler = std::function<void(HttpRequestInfo &&, HttpResponder)>;

struct HttpServerConfig
{
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    size_t maxBodySize = 32 * 1024 * 1024;
    int readTimeoutSec = 120;  // idle keep-alive connections and slow senders
    int threads = 1;
    // TLS when both are set (PEM files).
    std::string certFile;
    std::string keyFile;
    // How long stop() waits for answers already given to be written.
    int drainMs = 5000;
};

class HttpServer
{
public:
    HttpServer(HttpServerConfig config, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and starts serving; throws when the address cannot be used.
    void start();
    // Stops accepting and closes idle connections; waits (at most drainMs)
    // until every request read has its answer written, then stops the
    // network threads.
    void stop();
    uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}
