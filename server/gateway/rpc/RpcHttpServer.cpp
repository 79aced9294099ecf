#include "RpcHttpServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace gateway {

namespace {

bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

void splitTarget(HttpRequestInfo &info)
{
    const auto q = info.target.find('?');
    info.path = info.target.substr(0, q);
    if (q == std::string::npos)
        return;
    std::string rest = info.target.substr(q + 1);
    size_t start = 0;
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

struct HttpServer::Impl
{
    HttpServerConfig cfg;
    HttpHandler handler;
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::ssl::context> ssl;
    std::vector<std::thread> threads;
    uint16_t boundPort = 0;
    mutable std::mutex lock;
    // Connections whose request is with the handler; destroyed first, so a
    // late answer finds its connection gone instead of a dead io_context.
    std::set<std::shared_ptr<void>> waiting;

    explicit Impl(HttpServerConfig c, HttpHandler h) : cfg(std::move(c)), handler(std::move(h)) {}

    void doAccept();
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>
{
public:
    Connection(Stream &&stream, HttpServer::Impl *srv)
        : stream_(std::move(stream)), srv_(srv)
    {
        beast::error_code ec;
        auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec)
            peer_ = ep.address().to_string();
    }

    void run()
    {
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
        parser_.emplace();
        parser_->body_limit(srv_->cfg.maxBodySize);
        parser_->header_limit(64 * 1024);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(srv_->cfg.readTimeoutSec));
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            HttpAnswer a;
            a.status = 413;
            a.close = true;
            return write(std::move(a), false);
        }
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
        keepAlive_ = req.keep_alive();
        // The handler may hold the request (long polls): no read timeout now.
        beast::get_lowest_layer(stream_).expires_never();
        auto self = this->shared_from_this();
        {
            std::lock_guard<std::mutex> l(srv_->lock);
            srv_->waiting.insert(self);
        }
        std::weak_ptr<Connection> weak = self;
        auto once = std::make_shared<std::atomic<bool>>(false);
        srv_->handler(std::move(info), [weak, once](HttpAnswer a) {
            if (once->exchange(true))
                return;
            auto conn = weak.lock();
            if (!conn)
                return;
            net::post(conn->stream_.get_executor(), [conn, a = std::move(a)]() mutable { conn->onAnswer(std::move(a)); });
        });
    }

    void onAnswer(HttpAnswer a)
    {
        {
            std::lock_guard<std::mutex> l(srv_->lock);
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
        res->keep_alive(keepAlive && !a.close);
        res->prepare_payload();
        const bool closeAfter = !res->keep_alive();
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(srv_->cfg.readTimeoutSec));
        http::async_write(stream_, *res, [self = this->shared_from_this(), res, closeAfter](beast::error_code ec, size_t) {
            if (ec || closeAfter)
                return self->close();
            self->doRead();
        });
    }

    void close()
    {
        beast::error_code ec;
        auto &sock = beast::get_lowest_layer(stream_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    Stream stream_;
    HttpServer::Impl *srv_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    bool keepAlive_ = true;
};

void HttpServer::Impl::doAccept()
{
    acceptor->async_accept(net::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == net::error::operation_aborted || !self->acceptor->is_open())
                return;
        } else {
            socket.set_option(tcp::no_delay(true), ec);
            if (self->ssl) {
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *self->ssl), self)
                    ->run();
            } else {
                std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), self)->run();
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
    d->boundPort = d->acceptor->local_endpoint().port();
    d->work.emplace(d->ioc.get_executor());
    d->doAccept();
    const int n = std::max(1, d->cfg.threads);
    for (int i = 0; i < n; ++i)
        d->threads.emplace_back([impl = d.get()] { impl->ioc.run(); });
}

void HttpServer::stop()
{
    if (d->threads.empty())
        return;
    net::post(d->ioc, [impl = d.get()] {
        beast::error_code ec;
        if (impl->acceptor)
            impl->acceptor->close(ec);
    });
    d->work.reset();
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
