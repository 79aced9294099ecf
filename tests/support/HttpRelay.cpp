#include "support/HttpRelay.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Compares byte by byte ignoring case; strings of different length never match.
bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Returns the value of the first query part whose name matches case-insensitively, without URL
// decoding. The result is empty when there is no '?', no match, or the part has no '='. Example:
// "/p?a=1&action=go" with "ACTION" gives "go".
std::string queryValue(const std::string &target, const std::string &name)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::istringstream parts(target.substr(q + 1));
    std::string part;
    while (std::getline(parts, part, '&')) {
        const auto eq = part.find('=');
        if (iequals(part.substr(0, eq), name))
            return eq == std::string::npos ? std::string() : part.substr(eq + 1);
    }
    return {};
}

// Unlike queryValue, this tells a bare or empty-valued name ("?ACTION") apart from its absence,
// which takeFault needs for faults aimed at requests without an action.
bool hasQueryName(const std::string &target, const std::string &name)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return false;
    std::istringstream parts(target.substr(q + 1));
    std::string part;
    while (std::getline(parts, part, '&'))
        if (iequals(part.substr(0, part.find('=')), name))
            return true;
    return false;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Builds an HTTP/1.1 reply with the status and its standard reason phrase, and inserts every
// header (duplicates kept). prepare_payload then sets Content-Length from the body.
Response toResponse(const HttpAnswer &a)
{
    Response res;
    res.version(11);
    res.result(unsigned(a.status));
    res.reason(http::obsolete_reason(http::int_to_status(unsigned(a.status))));
    for (const auto &h : a.headers)
        res.insert(h.first, h.second);
    res.body().assign(a.body.constData(), size_t(a.body.size()));
    res.prepare_payload();
    return res;
}

}  // namespace

// Accept handlers hold the Impl through shared_from_this, so it outlives the HttpRelay while their
// handlers are queued.
struct HttpRelay::Impl : std::enable_shared_from_this<HttpRelay::Impl>
{
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    Mode mode = Mode::Http;
    Handler handler;

    // Guards upstreamPort, faults, raw, seenList and the counters, which the test thread reads and
    // writes while the io thread runs; changed wakes waitInFlight whenever inFlight moves.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    uint16_t upstreamPort = 0;
    std::vector<Fault> faults;
    Override raw;
    std::vector<HttpRequestInfo> seenList;
    size_t accepted = 0;
    size_t inFlight = 0;
    // Every open connection, so that cutAll reaches them (io thread only).
    std::list<std::weak_ptr<Link>> links;

    // Only the first matching fault is considered. "*" matches any request, an empty action only
    // requests with no ACTION name, and any other action matches the ACTION value
    // case-insensitively. A positive skip is decremented and lets this request pass without
    // consuming count. Otherwise a copy is returned, and the fault is removed once count drops to
    // zero or below, so count 2 hits two matching requests.
    std::optional<Fault> takeFault(const HttpRequestInfo &info, bool hasAction)
    {
        std::lock_guard<std::mutex> l(lock);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            const bool match = it->action == "*"
                               || (it->action.empty() ? !hasAction : (hasAction && iequals(it->action, info.action)));
            if (!match)
                continue;
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            Fault f = *it;
            if (--it->count <= 0)
                faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    void setInFlight(int delta)
    {
        std::lock_guard<std::mutex> l(lock);
        // Goes through int so a delta of -1 can be applied to the unsigned counter.
        inFlight = size_t(int(inFlight) + delta);
        changed.notify_all();
    }

    // Port 0 lets the system pick a free port, which port() reads back. The first accept is queued
    // before ioc.run starts, so the context has work and does not return at once.
    void start(const std::string &address)
    {
        const tcp::endpoint ep(net::ip::make_address(address), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        doAccept();
        thread = std::thread([this] { ioc.run(); });
    }
    void doAccept();
};

// One client connection and its own connection to the server.
struct Link : std::enable_shared_from_this<Link>
{
    // Holding the Impl keeps the io_context and its state alive for every pending handler of this
    // connection.
    std::shared_ptr<HttpRelay::Impl> r;
    beast::tcp_stream client;
    std::optional<beast::tcp_stream> upstream;
    beast::flat_buffer clientBuf, upstreamBuf;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<http::response_parser<http::string_body>> upstreamParser;
    std::array<char, 16384> up{}, down{};  // TCP mode
    net::steady_timer timer;
    // The client's remote address, left empty when it cannot be read.
    std::string peer;
    bool closed = false;
    bool waiting = false;     // a request passed on, its answer not back yet
    bool dropAnswer = false;  // lose that answer

    Link(std::shared_ptr<HttpRelay::Impl> relay, tcp::socket s)
        : r(std::move(relay)), client(std::move(s)), timer(r->ioc)
    {
        beast::error_code ec;
        const auto ep = client.socket().remote_endpoint(ec);
        if (!ec)
            peer = ep.address().to_string();
    }

    // Connects synchronously on the io thread, at most once per Link, so later requests on the
    // same client connection reuse it. The port is read under the lock, so setUpstream affects
    // only links that connect afterwards.
    bool connectUpstream()
    {
        if (upstream)
            return true;
        uint16_t port;
        {
            std::lock_guard<std::mutex> l(r->lock);
            port = r->upstreamPort;
        }
        tcp::socket s(r->ioc);
        beast::error_code ec;
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (ec)
            return false;
        s.set_option(tcp::no_delay(true), ec);
        upstream.emplace(std::move(s));
        return true;
    }

    // In TCP mode both directions are pumped at once; a failed upstream connect just drops the
    // client.
    void start()
    {
        if (r->mode == HttpRelay::Mode::Tcp) {
            if (!connectUpstream())
                return close(false);
            pump(client, *upstream, up);
            pump(*upstream, client, down);
            return;
        }
        readRequest();
    }

    // TCP mode: bytes from one side to the other until either closes.
    void pump(beast::tcp_stream &from, beast::tcp_stream &to, std::array<char, 16384> &buf)
    {
        // The references to members stay valid because each handler holds self.
        from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](beast::error_code ec,
                                                                                              size_t n) {
            if (ec || self->closed)
                return self->close(false);
            net::async_write(to, net::buffer(buf.data(), n), [self, &from, &to, &buf](beast::error_code ec, size_t) {
                if (ec || self->closed)
                    return self->close(false);
                self->pump(from, to, buf);
            });
        });
    }

    void readRequest()
    {
        parser.emplace();
        // Raises Beast's default body limit so large uploads are not rejected.
        parser->body_limit(std::uint64_t(1) << 40);
        http::async_read(client, clientBuf, *parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
    }

    void onRequest(beast::error_code ec)
    {
        if (ec || closed)
            return close(false);
        // Kept in a shared_ptr so the forwarded async_write keeps the request alive.
        auto req = std::make_shared<Request>(parser->release());
        HttpRequestInfo info;
        info.method = std::string(req->method_string());
        info.target = std::string(req->target());
        info.path = info.target.substr(0, info.target.find('?'));
        info.action = queryValue(info.target, "ACTION");
        info.id = queryValue(info.target, "ID");
        info.cookie = std::string((*req)[http::field::cookie]);
        info.contentType = std::string((*req)[http::field::content_type]);
        info.host = std::string((*req)[http::field::host]);
        info.userAgent = std::string((*req)[http::field::user_agent]);
        info.peer = peer;
        info.body = QByteArray(req->body().data(), qsizetype(req->body().size()));
        // The override is copied under the lock, so setRaw may run concurrently.
        HttpRelay::Override raw;
        {
            std::lock_guard<std::mutex> l(r->lock);
            r->seenList.push_back(info);
            raw = r->raw;
        }
        const bool keepAlive = req->keep_alive();
        // The request is recorded and a matching fault consumed even when the raw override then
        // answers, so the override wins and that fault is spent.
        const std::optional<Fault> fault = r->takeFault(info, hasQueryName(info.target, "ACTION"));
        HttpAnswer own;
        if (raw && raw(info, own))
            return answer(toResponse(own), std::nullopt, keepAlive);
        if (fault && fault->kind == FaultKind::DropBeforeHandling)
            return close(false);
        if (fault && fault->kind == FaultKind::Status410) {
            own.status = 410;
            return answer(toResponse(own), std::nullopt, keepAlive);
        }
        // inFlight counts requests handed to the handler or upstream whose answer is not back yet;
        // every path below decrements it exactly once.
        r->setInFlight(+1);
        if (r->handler) {
            // The responder keeps the connection until it is used.
            auto once = std::make_shared<std::once_flag>();
            r->handler(info, [self = shared_from_this(), once, fault, keepAlive](HttpAnswer a) {
                std::call_once(*once, [&] {
                    self->r->setInFlight(-1);
                    net::post(self->r->ioc, [self, fault, keepAlive, res = toResponse(a)]() mutable {
                        self->answer(std::move(res), fault, keepAlive);
                    });
                });
            });
            return;
        }
        if (!connectUpstream()) {
            r->setInFlight(-1);
            return close(false);
        }
        // Lets dropAnswersInFlight find links whose upstream answer is still pending.
        waiting = true;
        http::async_write(*upstream, *req, [self = shared_from_this(), req, fault, keepAlive](beast::error_code ec,
                                                                                             size_t) {
            if (ec || self->closed) {
                self->r->setInFlight(-1);
                return self->close(false);
            }
            self->upstreamParser.emplace();
            self->upstreamParser->body_limit(std::uint64_t(1) << 40);
            http::async_read(*self->upstream, self->upstreamBuf, *self->upstreamParser,
                             [self, fault, keepAlive](beast::error_code ec, size_t) {
                                 self->r->setInFlight(-1);
                                 self->waiting = false;
                                 // A dropped answer closes both sides instead of reaching the
                                 // client.
                                 if (ec || self->closed || self->dropAnswer)
                                     return self->close(false);
                                 self->answer(self->upstreamParser->release(), fault, keepAlive);
                             });
        });
    }

    // Faults on the answer apply in order. FlipByte XORs the middle body byte with 0x5A, e.g.
    // index 5 of a 10-byte body, and leaves an empty body alone. Keep-alive holds only when the
    // client asked and the response allows it. Delay sends after the timer; a close in the
    // meantime makes send do nothing.
    void answer(Response res, std::optional<Fault> fault, bool keepAlive)
    {
        if (closed)
            return;
        if (fault && fault->kind == FaultKind::DropBeforeResponse)
            return close(false);
        if (fault && fault->kind == FaultKind::FlipByte && !res.body().empty())
            res.body()[res.body().size() / 2] = char(res.body()[res.body().size() / 2] ^ 0x5A);
        if (fault && fault->kind == FaultKind::CloseAfterResponse)
            keepAlive = false;
        res.keep_alive(keepAlive && res.keep_alive());
        if (fault && fault->kind == FaultKind::Delay && fault->delayMs > 0) {
            timer.expires_after(std::chrono::milliseconds(fault->delayMs));
            timer.async_wait([self = shared_from_this(), res = std::move(res)](beast::error_code) mutable {
                self->send(std::move(res), false);
            });
            return;
        }
        send(std::move(res), fault && fault->kind == FaultKind::DropDuringResponse);
    }

    void send(Response res, bool half)
    {
        if (closed)
            return;
        if (half) {
            // The whole header and half of the body (or half of the header
            // when there is no body).
            std::ostringstream os;
            // Serializes the whole message, header and body, into one string.
            os << res;
            auto raw = std::make_shared<std::string>(os.str());
            const size_t headerEnd = raw->find("\r\n\r\n");
            // Example: a 120-byte header (blank line included) with a 10-byte body is cut to 125
            // bytes; with no body, half of everything is sent.
            if (headerEnd != std::string::npos && !res.body().empty())
                raw->resize(headerEnd + 4 + res.body().size() / 2);
            else
                raw->resize(raw->size() / 2);
            net::async_write(client, net::buffer(*raw),
                             [self = shared_from_this(), raw](beast::error_code, size_t) { self->close(false); });
            return;
        }
        auto out = std::make_shared<Response>(std::move(res));
        // After a full write the connection either closes or reads the next request on the same
        // stream.
        http::async_write(client, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
            if (ec || !out->keep_alive())
                return self->close(false);
            self->readRequest();
        });
    }

    // Idempotent; closed also stops every pending handler that checks it. clientSideOnly leaves
    // the upstream socket open.
    void close(bool clientSideOnly)
    {
        if (closed)
            return;
        closed = true;
        beast::error_code ec;
        client.socket().shutdown(tcp::socket::shutdown_both, ec);
        client.socket().close(ec);
        if (upstream && !clientSideOnly) {
            upstream->socket().shutdown(tcp::socket::shutdown_both, ec);
            upstream->socket().close(ec);
        }
        timer.cancel();
    }
};

// Each accepted socket gets no_delay and is counted, then wrapped and started; expired entries are
// pruned before the new one is added. An accept error, as when the acceptor is closed, stops
// re-arming.
void HttpRelay::Impl::doAccept()
{
    acceptor.async_accept(ioc, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        socket.set_option(tcp::no_delay(true), ec);
        {
            std::lock_guard<std::mutex> l(self->lock);
            ++self->accepted;
        }
        auto link = std::make_shared<Link>(self, std::move(socket));
        self->links.remove_if([](const std::weak_ptr<Link> &w) { return w.expired(); });
        self->links.push_back(link);
        link->start();
        self->doAccept();
    });
}

HttpRelay::HttpRelay(uint16_t upstreamPort, Mode mode, const std::string &address) : d(std::make_shared<Impl>())
{
    d->mode = mode;
    d->upstreamPort = upstreamPort;
    d->start(address);
}

// Every parsed request goes to handler; no upstream is used.
HttpRelay::HttpRelay(Handler handler, const std::string &address) : d(std::make_shared<Impl>())
{
    d->handler = std::move(handler);
    d->start(address);
}

HttpRelay::~HttpRelay()
{
    // Runs on the io thread because links and the sockets belong to it. If stop wins the race, the
    // restart and poll below run this close instead.
    net::post(d->ioc, [impl = d.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (auto &w : impl->links)
            if (auto link = w.lock())
                link->close(false);
    });
    d->ioc.stop();
    if (d->thread.joinable())
        d->thread.join();
    // Handlers still queued hold the connections, and these the relay.
    d->ioc.restart();
    d->ioc.poll();
    d->links.clear();
}

// The port bound in start, chosen by the system.
uint16_t HttpRelay::port() const
{
    return d->acceptor.local_endpoint().port();
}

void HttpRelay::setUpstream(uint16_t port)
{
    std::lock_guard<std::mutex> l(d->lock);
    d->upstreamPort = port;
}

void HttpRelay::injectFault(const Fault &f)
{
    std::lock_guard<std::mutex> l(d->lock);
    d->faults.push_back(f);
}

void HttpRelay::clearFaults()
{
    std::lock_guard<std::mutex> l(d->lock);
    d->faults.clear();
}

void HttpRelay::setRaw(Override o)
{
    std::lock_guard<std::mutex> l(d->lock);
    d->raw = std::move(o);
}

std::vector<HttpRequestInfo> HttpRelay::seen() const
{
    std::lock_guard<std::mutex> l(d->lock);
    return d->seenList;
}

void HttpRelay::clearSeen()
{
    std::lock_guard<std::mutex> l(d->lock);
    d->seenList.clear();
}

size_t HttpRelay::connectionsAccepted() const
{
    std::lock_guard<std::mutex> l(d->lock);
    return d->accepted;
}

size_t HttpRelay::inFlight() const
{
    std::lock_guard<std::mutex> l(d->lock);
    return d->inFlight;
}

// Returns false if fewer than n requests are in flight when the timeout ends.
bool HttpRelay::waitInFlight(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> l(d->lock);
    return d->changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return d->inFlight >= n; });
}

// Runs fn on every open connection, on the relay's thread, and waits.
void HttpRelay::forEachLink(const std::function<void(Link &)> &fn)
{
    // Blocks the caller until the io thread has run fn, so it must not be called from that thread.
    std::mutex done;
    std::condition_variable cv;
    bool finished = false;
    net::post(d->ioc, [&, impl = d.get()] {
        for (auto &w : impl->links)
            if (auto link = w.lock())
                fn(*link);
        std::lock_guard<std::mutex> l(done);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> l(done);
    cv.wait(l, [&] { return finished; });
}

// Every open link is closed at once; with clientSideOnly the upstream connections stay open.
void HttpRelay::cutAll(bool clientSideOnly)
{
    forEachLink([clientSideOnly](Link &link) { link.close(clientSideOnly); });
}

// Only links waiting on an upstream answer are marked; that answer, when it arrives, closes the
// connection. Handler-mode requests never set waiting, so they are not affected.
void HttpRelay::dropAnswersInFlight()
{
    forEachLink([](Link &link) {
        if (link.waiting)
            link.dropAnswer = true;
    });
}

}  // namespace testsupport
