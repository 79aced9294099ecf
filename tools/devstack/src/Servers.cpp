/*
 * Runs the devstack's TCP servers with blocking Boost.Asio and Beast calls on detached threads.
 * AcceptingListener binds in its constructor. start() launches an accept loop that hands each
 * socket to the subclass's serve on a new thread. HttpListener reads one request per connection,
 * optionally over TLS, passes it to an HttpHandler, writes the reply with hand-built framing and
 * then closes. StatusListener answers newline-terminated lines through statusReply until the peer
 * closes. The make functions turn bind and TLS setup errors into std::runtime_error.
 */
#include "Servers.h"

#include "State.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace devstack {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests whose body is larger than this are answered 413. A status line longer than kLineLimit
// ends the connection.
constexpr std::uint64_t kBodyLimit = 32ull * 1024 * 1024;
constexpr std::size_t kLineLimit = 64 * 1024;
constexpr int kMaxConnections = 256;

asio::io_context &sharedContext()
{
    // Only blocking calls are made, so the context is never run.
    static asio::io_context ctx;
    return ctx;
}

QByteArray head(const HttpResponse &r)
{
    // The head is built by hand so Framing::None can omit any length and announcedLength can
    // differ from the real body size.
    QByteArray h = "HTTP/1.1 " + QByteArray::number(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    h += "Server: suvento-devstack\r\n";
    h += "Content-Type: " + r.contentType + "\r\n";
    switch (r.framing) {
    case Framing::Length:
        // For HEAD replies and deliberately cut downloads, announcedLength takes the place of
        // body.size().
        h += "Content-Length: " + QByteArray::number(r.announcedLength.value_or(r.body.size())) + "\r\n";
        break;
    case Framing::Chunked:
        h += "Transfer-Encoding: chunked\r\n";
        break;
    case Framing::None:
        break;
    }
    // Each connection carries one request, so every reply ends with Connection: close.
    h += "Connection: close\r\n\r\n";
    return h;
}

template<class Stream>
void writeAll(Stream &s, const QByteArray &bytes, beast::error_code &ec)
{
    // Once ec is set, later writes are skipped, so a chain of calls stops at the first failure.
    if (!ec && !bytes.isEmpty())
        asio::write(s, asio::buffer(bytes.constData(), bytes.size()), ec);
}

// Returns false when the body was cut short on purpose: the connection must
// then end without a clean close.
template<class Stream>
bool writeResponse(Stream &s, const HttpResponse &r, beast::error_code &ec)
{
    writeAll(s, head(r), ec);
    if (r.headOnly)
        return true;
    if (r.framing == Framing::Chunked) {
        constexpr qsizetype chunk = 16 * 1024;
        // Chunk sizes are written in hex. A 40000-byte body goes out as chunks of 4000, 4000 and
        // 1c40 (16384, 16384 and 7232 bytes), then the zero chunk ends it.
        for (qsizetype off = 0; off < r.body.size() && !ec; off += chunk) {
            const QByteArray part = r.body.mid(off, chunk);
            writeAll(s, QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n", ec);
        }
        writeAll(s, "0\r\n\r\n", ec);
        return true;
    }
    writeAll(s, r.body, ec);
    // Announcing more bytes than the body holds is how a download is cut short; returning false
    // tells the caller to drop the connection without a clean close.
    return !(r.framing == Framing::Length && r.announcedLength && *r.announcedLength > r.body.size());
}

template<class Stream>
bool serveHttp(Stream &stream, const HttpHandler &handler)
{
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    // Reads the whole request, head and body, in one blocking call.
    http::read(stream, buffer, parser, ec);
    HttpResponse response;
    // The peer closed before sending a request, so nothing is written.
    if (ec == http::error::end_of_stream || ec == asio::error::eof)
        return true;
    if (ec == http::error::body_limit) {
        response = HttpResponse::text(413, QStringLiteral("Corpo grande demais."));
    } else if (ec) {
        // Only errors in Beast's HTTP parser category get a 400. Socket or TLS errors leave nobody
        // to answer, so the function returns true.
        if (ec.category() != make_error_code(http::error::bad_method).category())
            return true;  // transport failure: nobody to answer
        response = HttpResponse::text(400, QStringLiteral("Requisição malformada."));
    } else {
        const auto &req = parser.get();
        HttpRequest r;
        r.method = QByteArray(req.method_string().data(), qsizetype(req.method_string().size()));
        r.target = QByteArray(req.target().data(), qsizetype(req.target().size()));
        r.contentType = QByteArray(req[http::field::content_type].data(),
                                   qsizetype(req[http::field::content_type].size()));
        r.body = QByteArray(req.body().data(), qsizetype(req.body().size()));
        try {
            response = handler(r);
        } catch (const std::exception &e) {
            // A handler exception becomes a 500 whose body is the exception message.
            response = HttpResponse::text(500, QString::fromUtf8(e.what()));
        }
        // HEAD still runs the handler, so the head carries the same status, type and
        // Content-Length the body would have.
        if (r.method == "HEAD")
            response.headOnly = true;
    }
    // Clears the read error; otherwise writeAll, which skips once ec is set, would never send the
    // 413 or 400 reply.
    ec = {};
    return writeResponse(stream, response, ec);
}

// Binds on construction, then accepts on a thread of its own and serves each
// connection on another, up to kMaxConnections at once.
class AcceptingListener : public Listener
{
public:
    AcceptingListener(const QString &bind, uint16_t port) : m_acceptor(sharedContext())
    {
        const tcp::endpoint ep(asio::ip::make_address(bind.toStdString()), port);
        m_acceptor.open(ep.protocol());
        m_acceptor.set_option(asio::socket_base::reuse_address(true));
        m_acceptor.bind(ep);
        m_acceptor.listen();
    }
    uint16_t port() const override { return m_acceptor.local_endpoint().port(); }
    void start() override
    {
        // The detached thread holds this, so the listener must outlive the loop.
        std::thread([this] { acceptLoop(); }).detach();
    }

protected:
    virtual void serve(tcp::socket socket) = 0;

private:
    void acceptLoop()
    {
        for (;;) {
            tcp::socket socket(sharedContext());
            beast::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec) {
                // Accept errors are retried after 20 ms so a lasting failure does not spin the
                // thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // At the limit, the new socket is destroyed at the end of this iteration and so closes
            // unanswered.
            if (m_connections.load() >= kMaxConnections)
                continue;  // dropped: the socket closes here
            ++m_connections;
            std::thread([this, s = std::move(socket)]() mutable {
                serve(std::move(s));
                // The count drops only after serve returns, so it includes connections that are
                // still writing.
                --m_connections;
            }).detach();
        }
    }

    tcp::acceptor m_acceptor;
    std::atomic<int> m_connections{0};
};

class HttpListener : public AcceptingListener
{
public:
    HttpListener(const QString &bind, uint16_t port, HttpHandler handler, std::shared_ptr<asio::ssl::context> tls)
        : AcceptingListener(bind, port), m_handler(std::move(handler)), m_tls(std::move(tls))
    {
    }

private:
    void serve(tcp::socket socket) override
    {
        beast::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        if (!m_tls) {
            serveHttp(socket, m_handler);
            // The half-close after the reply lets the client see the end of the stream, which is
            // where a Framing::None body ends. The serveHttp result is not used on this path.
            socket.shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *m_tls);
        // A failed handshake drops the connection without reading a request.
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec)
            return;
        // shutdown sends the TLS close_notify. Skipping it for a cut download leaves the client
        // with a truncated stream.
        if (serveHttp(stream, m_handler))
            stream.shutdown(ec);
        // else: a download cut short on purpose; just drop the connection.
        stream.next_layer().close(ec);
    }

    HttpHandler m_handler;
    std::shared_ptr<asio::ssl::context> m_tls;
};

class StatusListener : public AcceptingListener
{
public:
    StatusListener(const QString &bind, uint16_t port, State &state) : AcceptingListener(bind, port), m_state(state) {}

private:
    void serve(tcp::socket socket) override
    {
        // The streambuf's maximum size bounds a line: read_until fails once kLineLimit bytes
        // arrive without a newline.
        asio::streambuf buffer(kLineLimit);
        beast::error_code ec;
        for (;;) {
            const std::size_t n = asio::read_until(socket, buffer, '\n', ec);
            if (ec)
                return;  // closed, or a line longer than the limit
            // read_until may buffer bytes past the newline. Only the first n bytes, newline
            // included, form this line; the rest stay in the buffer for the next pass.
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
            buffer.consume(n);
            // Strips trailing CR and LF, so "abc\r\n" and "abc\n" read the same.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            // Lines are read and replies written as Latin-1, one byte per character, and each
            // reply ends with CRLF.
            const QString reply = statusReply(m_state, QString::fromLatin1(line.data(), qsizetype(line.size())));
            const QByteArray out = reply.toLatin1() + "\r\n";
            asio::write(socket, asio::buffer(out.constData(), out.size()), ec);
            if (ec)
                return;
        }
    }

    State &m_state;
};

// A bind failure as the one error callers expect.
template <typename L, typename... Args>
std::unique_ptr<Listener> makeListener(const QString &bindAddress, uint16_t port, Args &&...args)
{
    // Address parse, bind and listen failures in the constructor come out as boost system_error.
    // They are rethrown as runtime_error naming the address and port.
    try {
        return std::make_unique<L>(bindAddress, port, std::forward<Args>(args)...);
    } catch (const boost::system::system_error &e) {
        throw std::runtime_error("cannot listen on " + bindAddress.toStdString() + ":" + std::to_string(port) +
                                 ": " + e.what());
    }
}

}  // namespace

std::unique_ptr<Listener> makeHttpListener(const QString &bindAddress, uint16_t port, HttpHandler handler,
                                           std::shared_ptr<asio::ssl::context> tls)
{
    return makeListener<HttpListener>(bindAddress, port, std::move(handler), std::move(tls));
}

std::unique_ptr<Listener> makeStatusListener(const QString &bindAddress, uint16_t port, State &state)
{
    return makeListener<StatusListener>(bindAddress, port, state);
}

std::shared_ptr<asio::ssl::context> makeServerTls(const QString &certFile, const QString &keyFile)
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    try {
        // Turns off SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later.
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        // The certificate file may carry the chain after the server certificate; the key file must
        // be PEM.
        ctx->use_certificate_chain_file(certFile.toStdString());
        ctx->use_private_key_file(keyFile.toStdString(), asio::ssl::context::pem);
    } catch (const boost::system::system_error &e) {
        throw std::runtime_error("TLS setup failed: " + std::string(e.what()));
    }
    return ctx;
}

}  // namespace devstack
