/*
 * Runs an HTTP or HTTPS server on Boost.Beast, with a fixed number of threads sharing one
 * io_context. Each accepted socket becomes a Connection on its own strand. It reads one request,
 * passes it to the handler with an answer callback, and writes the answer before reading the next.
 * While the handler holds a request nothing is read, but a client that closes is noticed and
 * reported through HttpCloseSignal. Impl counts requests read but not yet answered, so stop can
 * wait up to drainMs for pending answers before ending the threads. stop does nothing unless start
 * has run.
 */
#include "RpcHttpServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <cerrno>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace gateway {

namespace {

// Compares the lengths first, then each byte through std::tolower.
bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Splits the target at the first '?' into a path and query pairs. "/rpc?a=1&&b" gives path "/rpc"
// and the pairs (a, 1) and (b, empty). Empty parts between '&' are skipped, and nothing is
// percent-decoded.
void splitTarget(HttpRequestInfo &info)
{
    const auto q = info.target.find('?');
    info.path = info.target.substr(0, q);
    if (q == std::string::npos)
        return;
    std::string rest = info.target.substr(q + 1);
    size_t start = 0;
    // Using <= lets the last part be read, whether it follows the final '&' or there is no '&' at
    // all; start then moves past the end.
    while (start <= rest.size()) {
        size_t amp = rest.find('&', start);
        if (amp == std::string::npos)
            amp = rest.size();
        std::string part = rest.substr(start, amp - start);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string::npos)
                info.query.emplace_back(part, std::string());
            else
                info.query.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        }
        start = amp + 1;
    }
}

}

// Registers fn to run on close. If the signal has already fired, fn runs at once on this thread. A
// later call replaces an earlier function that has not yet run.
void HttpCloseSignal::onClose(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> l(FLock);
        if (!FFired) {
            FFn = std::move(fn);
            return;
        }
    }
    if (fn)
        fn();
}

// Runs the registered function at most once, and outside the lock, so the function may touch the
// signal itself.
void HttpCloseSignal::fire()
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> l(FLock);
        if (FFired)
            return;
        FFired = true;
        fn = std::move(FFn);
    }
    if (fn)
        fn();
}

// The first pair whose name matches without regard to case wins. present tells a missing name
// apart from an empty value.
std::string HttpRequestInfo::queryValue(const std::string &name, bool *present) const
{
    for (const auto &p : query)
        if (iequals(p.first, name)) {
            if (present)
                *present = true;
            return p.second;
        }
    if (present)
        *present = false;
    return std::string();
}

// What stop() needs of a connection, whatever its stream.
struct ConnectionBase
{
    virtual ~ConnectionBase() = default;
    // Closes the connection unless a request of it awaits its answer.
    virtual void closeIfIdle() = 0;
};

struct HttpServer::Impl
{
    HttpServerConfig cfg;
    HttpHandler handler;
    net::io_context ioc;
    // The guard keeps ioc.run() from returning while no operation is pending; stop resets it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::ssl::context> ssl;
    std::vector<std::thread> threads;
    uint16_t boundPort = 0;
    mutable std::mutex lock;
    // Connections whose request is with the handler; destroyed first, so a
    // late answer finds its connection gone instead of a dead io_context.
    std::set<std::shared_ptr<void>> waiting;
    // Every connection, so that stop() can close the idle ones.
    std::list<std::weak_ptr<ConnectionBase>> connections;
    // Requests read whose answer has not been written (or dropped) yet.
    size_t unanswered = 0;
    std::condition_variable drained;
    std::atomic<bool> stopping{false};
    // Counts from 1 and supplies the number each connection reports as
    // HttpRequestInfo::connection.
    std::atomic<uint64_t> connectionSerial{0};

    explicit Impl(HttpServerConfig c, HttpHandler h) : cfg(std::move(c)), handler(std::move(h)) {}

    void doAccept();
    // Expired entries are pruned on each new connection, so closed connections do not pile up in
    // the list.
    void track(const std::shared_ptr<ConnectionBase> &c)
    {
        std::lock_guard<std::mutex> l(lock);
        connections.remove_if([](const std::weak_ptr<ConnectionBase> &w) { return w.expired(); });
        connections.push_back(c);
    }
    void requestRead()
    {
        std::lock_guard<std::mutex> l(lock);
        ++unanswered;
    }
    // Wakes stop when the last pending request has been answered or dropped.
    void requestDone()
    {
        std::lock_guard<std::mutex> l(lock);
        if (--unanswered == 0)
            drained.notify_all();
    }
};

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>>
{
public:
    // serial_ comes from the server's counter, so each connection of one server gets a distinct
    // number.
    Connection(Stream &&stream, HttpServer::Impl *srv)
        : stream_(std::move(stream)), srv_(srv), serial_(++srv->connectionSerial)
    {
        // The reader asks the socket for no more than the buffer's free
        // room: without this a 100 KB body arrives 512 bytes per call.
        buffer_.reserve(64 * 1024);
        beast::error_code ec;
        // The peer address is read once; on error it stays empty.
        auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec)
            peer_ = ep.address().to_string();
    }

    // busy_ is tested on the connection's strand, where it is also written, so a request that has
    // been read and not yet answered is not cut off.
    void closeIfIdle() override
    {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->busy_)
                self->close();
        });
    }

    void run()
    {
        // A TLS connection handshakes first, under the read timeout, and a failed handshake closes
        // the socket. A plain connection starts reading on its strand.
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(srv_->cfg.readTimeoutSec));
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec)
                                            return self->close();
                                        self->doRead();
                                    });
        } else {
            net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->doRead(); });
        }
    }

private:
    void doRead()
    {
        // Each request gets a fresh parser, because a Beast parser reads one message. The body and
        // header caps apply to every request.
        parser_.emplace();
        parser_->body_limit(srv_->cfg.maxBodySize);
        parser_->header_limit(64 * 1024);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(srv_->cfg.readTimeoutSec));
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // An oversized request is answered with 413 and the connection is closed. No request was
        // counted, so busy_ stays false and the unanswered count does not change.
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            HttpAnswer a;
            a.status = 413;
            a.close = true;
            return write(std::move(a), false);
        }
        // Any other read error closes the connection quietly; this includes the client's end of
        // stream and the timeout.
        if (ec == http::error::end_of_stream || ec)
            return close();
        http::request<http::string_body> req = parser_->release();
        HttpRequestInfo info;
        info.method = std::string(req.method_string());
        info.target = std::string(req.target());
        splitTarget(info);
        info.cookie = std::string(req[http::field::cookie]);
        info.forwardedFor = std::string(req["X-Forwarded-For"]);
        info.contentType = std::string(req[http::field::content_type]);
        info.host = std::string(req[http::field::host]);
        info.userAgent = std::string(req[http::field::user_agent]);
        info.peerAddress = peer_;
        info.body = QByteArray(req.body().data(), qsizetype(req.body().size()));
        info.connection = serial_;
        // A new close signal is made for each request, so a signal fired for one request does not
        // carry over to the next on a kept-alive connection.
        closed_ = std::make_shared<HttpCloseSignal>();
        info.closed = closed_;
        keepAlive_ = req.keep_alive();
        // busy_, the request serial and the unanswered count are all set before the handler runs,
        // because the handler may answer at once.
        busy_ = true;
        ++requestSerial_;
        srv_->requestRead();
        // The handler may hold the request (long polls): no read timeout now.
        beast::get_lowest_layer(stream_).expires_never();
        auto self = this->shared_from_this();
        {
            std::lock_guard<std::mutex> l(srv_->lock);
            // waiting keeps the connection alive while the handler holds the request; the handler
            // itself gets only a weak pointer.
            srv_->waiting.insert(self);
        }
        std::weak_ptr<Connection> weak = self;
        // once drops every answer after the first, and an answer for a connection that is gone is
        // dropped too. The answer is posted to the connection's strand because the handler may
        // call from any thread.
        auto once = std::make_shared<std::atomic<bool>>(false);
        srv_->handler(std::move(info), [weak, once](HttpAnswer a) {
            if (once->exchange(true))
                return;
            auto conn = weak.lock();
            if (!conn)
                return;
            net::post(conn->stream_.get_executor(), [conn, a = std::move(a)]() mutable { conn->onAnswer(std::move(a)); });
        });
        // The watch is armed after the request is handed over, so a client that closes while the
        // handler works fires the signal.
        watchClose();
    }

    // While the handler holds a request nothing is read; a client that gives
    // up on it (closes or resets the connection) is noticed here at once, so
    // the handler can let go of what the request holds.
    void watchClose()
    {
        auto &sock = beast::get_lowest_layer(stream_).socket();
        sock.async_wait(tcp::socket::wait_read,
                        [self = this->shared_from_this(), serial = requestSerial_](beast::error_code ec) {
                            // A wait left over from an earlier request, or one that ends after the
                            // answer, does nothing.
                            if (ec == net::error::operation_aborted || !self->busy_ || serial != self->requestSerial_)
                                return;
                            if (!ec) {
                                char c;
                                auto &s = beast::get_lowest_layer(self->stream_).socket();
                                // Peeks one byte without removing it. Pending data means the
                                // client is still there. EAGAIN or EINTR means nothing has arrived
                                // yet, so the wait is rearmed. A result of 0 (an orderly close) or
                                // any other error falls through and fires the signal.
                                const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                                if (n > 0)
                                    return;  // more data: left for the next read
                                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                                    return self->watchClose();
                            }
                            if (self->closed_)
                                self->closed_->fire();
                        });
    }

    void onAnswer(HttpAnswer a)
    {
        {
            std::lock_guard<std::mutex> l(srv_->lock);
            // The connection leaves waiting before the write; the write handler's shared pointer
            // keeps it alive until the write ends.
            srv_->waiting.erase(this->shared_from_this());
        }
        write(std::move(a), keepAlive_);
    }

    void write(HttpAnswer a, bool keepAlive)
    {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(unsigned(a.status));
        res->reason(http::obsolete_reason(http::int_to_status(unsigned(a.status))));
        for (const auto &h : a.headers)
            res->insert(h.first, h.second);
        res->body().assign(a.body.constData(), size_t(a.body.size()));
        // The handler can force a close with a.close, even on a keep-alive request.
        res->keep_alive(keepAlive && !a.close);
        res->prepare_payload();
        const bool closeAfter = !res->keep_alive();
        // The read timeout also bounds the write, so a client that stops reading is cut off.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(srv_->cfg.readTimeoutSec));
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, closeAfter](beast::error_code ec, size_t) {
            // answered runs before close or the next read, so the unanswered count falls even when
            // the write fails.
            self->answered();
            // A stopping server keeps no connection open for another request.
            if (ec || closeAfter || self->srv_->stopping)
                return self->close();
            self->doRead();
        });
    }

    void answered()
    {
        // busy_ guards the count, so each request is released once, whether it ends by a write or
        // by a close.
        if (busy_) {
            busy_ = false;
            srv_->requestDone();
        }
    }

    void close()
    {
        answered();
        beast::error_code ec;
        auto &sock = beast::get_lowest_layer(stream_).socket();
        // Errors are ignored; shutdown before close ends both directions toward the peer.
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    Stream stream_;
    HttpServer::Impl *srv_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    bool keepAlive_ = true;
    bool busy_ = false;  // a request read, its answer not written yet
    uint64_t serial_;
    uint64_t requestSerial_ = 0;
    std::shared_ptr<HttpCloseSignal> closed_;
};

void HttpServer::Impl::doAccept()
{
    // Each socket gets its own strand, so the handlers of one connection never run in parallel.
    acceptor->async_accept(net::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // An aborted accept or a closed acceptor ends the loop. Any other accept error falls
            // through, and the loop accepts again.
            if (ec == net::error::operation_aborted || !self->acceptor->is_open())
                return;
        } else {
            // Turns off Nagle's algorithm so small answers go out at once; a failure to set it is
            // ignored.
            socket.set_option(tcp::no_delay(true), ec);
            if (self->ssl) {
                auto c = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->ssl), self);
                self->track(c);
                c->run();
            } else {
                auto c = std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self);
                self->track(c);
                c->run();
            }
        }
        self->doAccept();
    });
}

HttpServer::HttpServer(HttpServerConfig config, HttpHandler handler)
    : d(std::make_unique<Impl>(std::move(config), std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start()
{
    // TLS is used only when both a certificate file and a key file are set. SSLv2, SSLv3, TLS 1.0
    // and TLS 1.1 are refused.
    if (!d->cfg.certFile.empty() && !d->cfg.keyFile.empty()) {
        d->ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        d->ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2
                            | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
        d->ssl->use_certificate_chain_file(d->cfg.certFile);
        d->ssl->use_private_key_file(d->cfg.keyFile, net::ssl::context::pem);
    }
    const auto addr = net::ip::make_address(d->cfg.address);
    d->acceptor = std::make_unique<tcp::acceptor>(d->ioc);
    tcp::endpoint ep(addr, d->cfg.port);
    d->acceptor->open(ep.protocol());
    d->acceptor->set_option(net::socket_base::reuse_address(true));
    d->acceptor->bind(ep);
    d->acceptor->listen(net::socket_base::max_listen_connections);
    // With port 0 the system picks the port, and port() reports the one actually bound.
    d->boundPort = d->acceptor->local_endpoint().port();
    // The guard is in place before the threads start, so run() does not return while the server is
    // idle.
    d->work.emplace(d->ioc.get_executor());
    d->doAccept();
    const int n = std::max(1, d->cfg.threads);
    for (int i = 0; i < n; ++i)
        d->threads.emplace_back([impl = d.get()] { impl->ioc.run(); });
}

void HttpServer::stop()
{
    // No threads means the server was never started or has already stopped. A second stop, such as
    // the destructor's after an explicit stop, therefore returns at once.
    if (d->threads.empty())
        return;
    d->stopping = true;
    // The acceptor is closed on the io threads, because its accept handler runs there.
    net::post(d->ioc, [impl = d.get()] {
        beast::error_code ec;
        if (impl->acceptor)
            impl->acceptor->close(ec);
    });
    // Idle connections go now, the others once their answer is out: answers
    // given before the stop (held calls answered on the way out) reach their
    // clients before the network threads end.
    std::vector<std::shared_ptr<ConnectionBase>> open;
    {
        std::lock_guard<std::mutex> l(d->lock);
        // Live connections are collected under the lock and asked to close after it is released.
        for (const auto &w : d->connections)
            if (auto c = w.lock())
                open.push_back(std::move(c));
    }
    for (const auto &c : open)
        c->closeIfIdle();
    // Dropping these strong references lets connections that close be freed while stop waits.
    open.clear();
    {
        std::unique_lock<std::mutex> l(d->lock);
        // Waits at most drainMs, with a negative value counting as 0, for every request read to be
        // answered or dropped. After that, any answers still pending are abandoned.
        d->drained.wait_for(l, std::chrono::milliseconds(std::max(0, d->cfg.drainMs)),
                            [&] { return d->unanswered == 0; });
    }
    d->work.reset();
    // Stopping the io_context ends run() on every thread even while connections are still open, so
    // the joins that follow do not wait on them.
    d->ioc.stop();
    for (auto &t : d->threads)
        t.join();
    d->threads.clear();
}

uint16_t HttpServer::port() const
{
    return d->boundPort;
}

}
