// The gateway's remote-call service: hostile requests get their status and
// never disturb another client's session; the body codec; sessions; TLS.

#include "../../../rd/remote/QtPrinters.h"
#include "support/HttpRelay.h"
#include "support/RpcTestService.h"

#include "RpcBodyCodec.h"
#include "rd/rdCliModule.h"
#include "rd/rdHttpCli.h"
#include "rd/rdControlCode.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Builds the code form of a call fn(x=...), which tests post as a plain body that is neither
// compressed nor encrypted.
QByteArray callCode(const QString &fn, const QString &x)
{
    TRdValue v;
    v.NewFunction(fn)->setAsString(QStringLiteral("x"), x);
    return v.asCode();
}

// Sends one raw request and returns status and body.
struct RawAnswer
{
    // Stays -1 when OnDone never ran, for example when no answer came within the wait.
    int status = -1;
    QByteArray body;
    QByteArray cookie;
};

// Each call uses a fresh client, so the request carries no session or key from the fixture's
// module. The query is split off because the request keeps file name and query apart:
// "/$rdgate?ID=NEW" becomes file name "/$rdgate" and query "ID=NEW".
RawAnswer raw(uint16_t port, const QByteArray &method, const QByteArray &uri, const QByteArray &body)
{
    TRdHttpClient c;
    c.setServerAddr(QStringLiteral("127.0.0.1"));
    c.setServerPort(QString::number(port));
    c.setMultiThreaded(true);
    c.setAutoConnect(true);
    RawAnswer out;
    auto req = std::make_unique<TRdClientRequest>();
    req->setMethod(method);
    const int q = uri.indexOf('?');
    req->setFileName(q < 0 ? uri : uri.left(q));
    if (q >= 0)
        req->Query().setText(uri.mid(q + 1));
    req->OnBegin = [body](TRdDataClient *s) { s->Write(body); };
    // out is captured by reference, so raw waits and then disconnects before it returns out.
    req->OnDone = [&out](TRdDataClient *s) {
        out.status = s->Response().StatusCode();
        out.body = s->Response().Read();
        out.cookie = s->Response().Cookie().Value("ID");
    };
    c.PostRequest(std::move(req));
    c.WaitForCompletion(false, 20);
    c.DisconnectNow(true);
    return out;
}


// A plain socket to a loopback port; requests written and answers read by hand.
struct RawConnection
{
    int fd = -1;
    explicit RawConnection(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect";
    }
    ~RawConnection() { close(); }
    // Setting fd to -1 keeps the destructor from closing the socket a second time. Tests call
    // close to make a client hang up.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void post(const std::string &uri, const QByteArray &body)
    {
        // The request has no Connection header, so under HTTP/1.1 the connection stays open for
        // further posts on the same socket.
        const std::string r = "POST " + uri + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body.toStdString();
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE and ending the test
        // process.
        ASSERT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), ssize_t(r.size()));
    }
    // Reads one answer: its head and body.
    std::pair<std::string, std::string> answer()
    {
        std::string in;
        char buf[4096];
        size_t headEnd;
        // Reads until the blank line that ends the head. If the peer closes first, an empty pair
        // is returned.
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            in.append(buf, size_t(n));
        }
        const std::string head = in.substr(0, headEnd);
        const auto cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the number right after it is parsed. If the
        // header is missing, the body length is taken as 0. The match is case-sensitive.
        const size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        // Reading stops if the peer closes, and then a short body is returned as received. Bytes
        // that arrive beyond the length are kept in the returned body.
        while (in.size() < headEnd + 4 + length) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
        }
        return {head, in.substr(headEnd + 4)};
    }
};

// Holds "Hold" and "Block" calls; a held "Hold" is let go when the service
// says its client gave up on it, a "Block" only when the test says so.
class HoldingDispatcher : public gateway::CallDispatcher
{
public:
    // "Hold" and "Block" are stored and signalled to waitHeld. Any other call is answered at once
    // with its own function name as a string result.
    void dispatch(const gateway::RpcSessionPtr &, TRdValue &call, Done done) override
    {
        const QString name = call.asFunction()->FunctionName();
        std::lock_guard<std::mutex> l(lock);
        if (name == QLatin1String("Hold"))
            hold = std::move(done);
        else if (name == QLatin1String("Block"))
            block = std::move(done);
        else {
            auto r = std::make_unique<TRdValue>();
            r->setAsString(name);
            done(std::move(r));
            return;
        }
        cv.notify_all();
    }
    // Records the closed flag the service passed, then answers the stored "Hold" with a null
    // result. That callback runs after the lock is released. A stored "Block" is left untouched.
    void releaseHeld(const gateway::RpcSessionPtr &, bool closed) override
    {
        Done d;
        {
            std::lock_guard<std::mutex> l(lock);
            d = std::move(hold);
            hold = nullptr;
            releases.push_back(closed);
        }
        if (d)
            d(nullptr);
    }
    // Waits up to 20 seconds until a "Block" or a "Hold" is stored, and returns false on timeout.
    bool waitHeld(bool blocking)
    {
        std::unique_lock<std::mutex> l(lock);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return bool(blocking ? block : hold); });
    }
    std::mutex lock;
    std::condition_variable cv;
    // Each field keeps only the latest callback for its name.
    Done hold, block;
    std::vector<bool> releases;
};

class Service : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto cfg = testServiceConfig();
        // Caps the inflated size of a call body at 1 MiB, which the 8 MiB compressed body in the
        // hostile test exceeds.
        cfg.limits.maxInflated = 1024 * 1024;
        server = std::make_unique<RpcTestService>(cfg);
        client.setServerAddr(QStringLiteral("127.0.0.1"));
        client.setServerPort(QString::number(server->port()));
        client.setMultiThreaded(true);
        client.setAutoConnect(true);
        module.setClient(&client);
        module.setModuleFileName(QStringLiteral("/$rdgate"));
        module.setSecureKey(QStringLiteral("shared-test-key"));
        // With forced encryption, echo goes through the handshake and sends encrypted bodies to
        // "/$rdgate".
        module.setForceEncryption(true);
        // Records every returned string, and echo reads the last one.
        handler.OnReturn = [this](TRdDataClient *, TRdValue &, TRdValue *r) { results.push_back(r->asString()); };
    }
    void TearDown() override
    {
        client.DisconnectNow(true);
        module.setClient(nullptr);
    }
    QString echo(const QString &x)
    {
        module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), x);
        module.Call(&handler);
        EXPECT_TRUE(module.WaitForCompletion(false, 20));
        // If this call returned nothing, results.back() holds an earlier call's result, so tests
        // compare against distinct strings.
        return results.empty() ? QString() : results.back();
    }

    std::unique_ptr<RpcTestService> server;
    TRdHttpClient client;
    TRdClientModule module;
    TRdResult handler;
    std::vector<QString> results;
};

TEST_F(Service, HostileRequestsGetTheirStatusAndLeaveOtherSessionsAlone)
{
    ASSERT_EQ(echo(QStringLiteral("before")), QStringLiteral("before"));
    // The good client's session ID is reused below to post a body that does not decrypt with its
    // key.
    const QByteArray sid = client.Session().ID();

    // 8 MiB of one repeated byte compresses at level 9 into a small body that inflates far beyond
    // the 1 MiB limit.
    QByteArray bomb(8 * 1024 * 1024, 'A');
    uLongf blen = compressBound(uLong(bomb.size()));
    QByteArray packed(qsizetype(blen), '\0');
    compress2(reinterpret_cast<Bytef *>(packed.data()), &blen, reinterpret_cast<const Bytef *>(bomb.constData()),
              uLong(bomb.size()), 9);
    // compress2 set blen to the number of bytes it actually wrote.
    packed.truncate(qsizetype(blen));

    struct Case
    {
        const char *what;
        QByteArray method, uri, body;
        int status;
    };
    // Following the body layout in the BodyCodec test, a '\r' follows plain call code and a '\0'
    // follows compressed data. Each case goes out through raw on a fresh client with no key.
    const Case cases[] = {
        {"wrong method", "GET", "/$rdgate", "", 405},
        {"wrong path", "POST", "/other", callCode("Echo", "x"), 404},
        {"unknown session", "POST", "/$rdgate?ID=FFFF", callCode("Echo", "x"), 410},
        {"garbage call", "POST", "/$rdgate?ID=NEW", "\x01\x02\x03garbage", 400},
        {"trailing garbage", "POST", "/$rdgate?ID=NEW", callCode("Echo", "x") + "\r", 400},
        {"empty call body", "POST", "/$rdgate?ID=NEW", "", 400},
        {"compression bomb", "POST", "/$rdgate?ID=NEW", packed + '\0', 400},
        {"garbage hello", "POST", "/$rdgate?ACTION=HELLO", "no key here", 417},
        {"start without hello", "POST", "/$rdgate?ID=NEW&ACTION=START", "x\r1234567890", 409},
        {"unknown action", "POST", "/$rdgate?ID=NEW&ACTION=FLY", "x", 400},
        // Someone else's session with a body that does not decrypt.
        {"foreign body on the session", "POST", "/$rdgate?ID=" + sid, "not encrypted at all", 409},
        {"nested too deep", "POST", "/$rdgate?ID=NEW", QByteArray(5000, '[') , 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE labels any failure with the case's name.
        EXPECT_EQ(raw(server->port(), c.method, c.uri, c.body).status, c.status);
    }
    // Over the body limit.
    {
        // A separate server with maxBodySize 1000 turns the 5000-byte body into 413 without
        // changing the shared server.
        auto cfg = testServiceConfig();
        gateway::HttpServerConfig hc;
        hc.maxBodySize = 1000;
        auto dispatcher = std::make_shared<TestDispatcher>();
        gateway::RpcService svc(cfg, dispatcher);
        gateway::HttpServer small(hc, svc.handler());
        small.start();
        EXPECT_EQ(raw(small.port(), "POST", "/$rdgate", QByteArray(5000, 'x')).status, 413);
        small.stop();
    }
    // The damaged session recovers through a new handshake; the good client
    // goes on.
    module.setAutoRepost(1);
    EXPECT_EQ(echo(QStringLiteral("after")), QStringLiteral("after"));
    // Only the two echo calls reached the dispatcher, so none of the hostile requests was
    // dispatched.
    EXPECT_EQ(server->dispatcher->calls.load(), 2);
}

TEST_F(Service, IdleSessionsExpireAndTheClientStartsOver)
{
    auto cfg = testServiceConfig();
    cfg.sessionIdleSec = 1;
    // A service whose sessions expire after 1 idle second replaces the one from SetUp.
    server = std::make_unique<RpcTestService>(cfg);
    // The client is dropped from the old server and pointed at the new port.
    client.DisconnectNow(true);
    client.setServerPort(QString::number(server->port()));
    std::atomic<int> expired{0};
    module.OnSessionExpired = [&](TRdDataClient *) { ++expired; };
    EXPECT_EQ(echo(QStringLiteral("a")), QStringLiteral("a"));
    const QByteArray first = client.Session().ID();
    // 2.1 seconds is longer than the 1-second idle limit, so the next call finds its session gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(echo(QStringLiteral("b")), QStringLiteral("b"));
    EXPECT_EQ(expired.load(), 1);
    EXPECT_NE(client.Session().ID(), first);
    // The expiry is reported once, the client gets a new ID, and the service holds only the new
    // session.
    EXPECT_EQ(server->service.sessionCount(), 1u);
}

// Builds the body layout the decoder expects: call code followed by '\r', or zlib data followed by
// '\0', then a control code. The whole body is encrypted under the key shared by both sides.
TEST(BodyCodec, RoundTripAndDamage)
{
    const QByteArray key = "k3y";
    const QByteArray code = callCode("Echo", QString(600, QLatin1Char('q')));
    uint32_t counter = 0;
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        QByteArray control = RdControlCode::make(counter);
        QByteArray body;
        if (compress) {
            uLongf len = compressBound(uLong(code.size()));
            body.resize(qsizetype(len));
            compress2(reinterpret_cast<Bytef *>(body.data()), &len, reinterpret_cast<const Bytef *>(code.constData()),
                      uLong(code.size()), 1);
            body.truncate(qsizetype(len));
            body += '\0';
        } else {
            body = code + '\r';
        }
        body += control;
        // Writer and reader are separate cipher objects, each set from the same key.
        TRdCrypt w, r;
        w.setKeyEx(key);
        r.setKeyEx(key);
        QByteArray sent = body;
        w.CryptEx(sent);
        auto d = gateway::decodeRequestBody(sent, &r);
        ASSERT_EQ(d.status, gateway::DecodeStatus::Ok) << d.error.toStdString();
        EXPECT_EQ(d.compressed, compress);
        EXPECT_EQ(d.controlCode, control);
        ASSERT_EQ(d.calls.size(), 1u);
        EXPECT_EQ(d.calls[0]->asCode(), code);

        // One flipped byte: every later byte decrypts wrongly.
        QByteArray bad = body;
        // Fresh cipher objects are used for the damaged copy, because w and r have already been
        // used.
        TRdCrypt w2, r2;
        w2.setKeyEx(key);
        r2.setKeyEx(key);
        w2.CryptEx(bad);
        // Flips the lowest bit of the middle byte after encryption.
        bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 1);
        EXPECT_EQ(gateway::decodeRequestBody(bad, &r2).status, gateway::DecodeStatus::WrongKey);
    }
    // A control code with wrong check digits is a wrong key.
    QByteArray wrongCheck = code + "\r" + "990112345";
    // check rejects this control code, so decoding must fail as WrongKey even though the call code
    // itself decrypts correctly.
    EXPECT_FALSE(RdControlCode::check("990112345"));
    TRdCrypt w3, r3;
    w3.setKeyEx(key);
    r3.setKeyEx(key);
    w3.CryptEx(wrongCheck);
    EXPECT_EQ(gateway::decodeRequestBody(wrongCheck, &r3).status, gateway::DecodeStatus::WrongKey);

    // Answers compress only when it saves bytes.
    const QByteArray small = gateway::encodeResponseBody({"S=1\"a\";"}, QByteArray(), nullptr);
    EXPECT_EQ(small, "S=1\"a\";");
    const QByteArray big = gateway::encodeResponseBody({code}, QByteArray(), nullptr);
    EXPECT_TRUE(big.endsWith('\0'));
    EXPECT_LT(big.size(), code.size());
}

TEST(XmlRpcCodec, MethodCallBodiesReadOrFailClearly)
{
    TRdValue call;
    call.NewFunction(QStringLiteral("Echo"))->setAsInteger(QStringLiteral("x"), 7);
    const QByteArray one = call.toXMLrpcRequest();
    TRdValue listCall;
    TRdArray *params = listCall.NewFunction(QStringLiteral("Sum"))->NewArray(QStringLiteral("PARAMS"));
    params->setAsInteger(0, 1);
    params->setAsInteger(1, 2);
    const QByteArray two = listCall.toXMLrpcRequest();

    gateway::CodecLimits limits;
    // Two method calls in one body, separated and surrounded by CRLF, decode in order into two
    // calls.
    auto ok = gateway::decodeXmlRpcRequestBody("\r\n" + one + "\r\n" + two + "\r\n", limits);
    ASSERT_EQ(ok.status, gateway::DecodeStatus::Ok) << ok.error.toStdString();
    ASSERT_EQ(ok.calls.size(), 2u);
    EXPECT_EQ(ok.calls[0]->asCode(), call.asCode());
    EXPECT_EQ(ok.calls[1]->asCode(), listCall.asCode());

    // The deep body is never closed. The expected error is about depth, so the depth limit must
    // trigger before the missing end tags are noticed.
    QByteArray deep = "<methodCall><methodName>f</methodName><params><param>";
    for (int i = 0; i < 5000; ++i)
        deep += "<value><array><data>";
    // Tighter limits for the failure cases: "too many calls" sends three calls against a limit of
    // 2, and "too large" sends 1001 bytes against a limit of 1000.
    limits.maxCalls = 2;
    limits.maxXmlBody = 1000;
    struct Case
    {
        const char *what;
        QByteArray body;
        const char *error;  // start of the message
    };
    const Case cases[] = {
        {"empty", "", "No calls."},
        {"declaration only", "<?xml version=\"1.0\"?>\r\n", "No calls."},
        {"a response instead of a call", "<methodResponse><params></params></methodResponse>",
         "XML-RPC Error: methodCall expected at call 1."},
        {"a bare value", "<value><i4>1</i4></value>", "XML-RPC Error: methodCall expected"},
        {"cut off", one.left(one.size() - 5), "XML-RPC Error"},
        {"garbage after a call", one + "junk", "XML-RPC Error"},
        {"unknown type", "<methodCall><methodName>f</methodName><params><param><value><blob>1</blob></value></param></params></methodCall>",
         "XML-RPC Error: unsupported type <BLOB>"},
        {"too many calls", one + one + one, "Too many calls."},
        {"too large", QByteArray(1001, ' '), "XML-RPC request too large."},
    };
    // Every case must fail as BadBody, return no partial calls, and give an error that starts with
    // the listed text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto d = gateway::decodeXmlRpcRequestBody(c.body, limits);
        EXPECT_EQ(d.status, gateway::DecodeStatus::BadBody);
        EXPECT_TRUE(d.calls.empty());
        EXPECT_TRUE(d.error.startsWith(QLatin1String(c.error))) << d.error.toStdString();
    }
    // Raising the size limit to deep's length keeps the size check from firing before the depth
    // check.
    limits.maxXmlBody = deep.size();
    auto d = gateway::decodeXmlRpcRequestBody(deep, limits);
    EXPECT_EQ(d.status, gateway::DecodeStatus::BadBody);
    EXPECT_TRUE(d.error.contains(QLatin1String("nested too deeply"))) << d.error.toStdString();

    // Answers: a value is the single parameter, an exception value a fault.
    TRdValue result;
    result.setAsInteger(5);
    EXPECT_EQ(gateway::encodeXmlRpcResponse(&result),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params>\r\n<param><value><i4>5</i4></value>"
              "</param>\r\n</params></methodResponse>\r\n");
    TRdValue fault;
    fault.setAsException(QStringLiteral("#3:bad"));
    qsizetype at = 0;
    // A fault survives the round trip through FromXMLrpc with the same exception text.
    auto back = TRdValue::FromXMLrpc(gateway::encodeXmlRpcResponse(&fault), at);
    EXPECT_EQ(back->asException(), QStringLiteral("#3:bad"));
    // A null result is encoded as an XML-RPC nil value.
    EXPECT_TRUE(gateway::encodeXmlRpcResponse(nullptr).contains("<value><nil/></value>"));
}

TEST(ServiceTls, EncryptedCallsOverTls)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cmd = QStringLiteral("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                       "-addext subjectAltName=IP:127.0.0.1 -keyout %1 -out %2 >/dev/null 2>&1")
                            .arg(key, cert);
    if (std::system(cmd.toLocal8Bit().constData()) != 0)
        GTEST_SKIP() << "openssl command not available";

    gateway::HttpServerConfig hc;
    hc.certFile = cert.toStdString();
    hc.keyFile = key.toStdString();
    auto dispatcher = std::make_shared<TestDispatcher>();
    gateway::RpcService svc(testServiceConfig(), dispatcher);
    gateway::HttpServer server(hc, svc.handler());
    server.start();
    // Counts the connections without reading them.
    testsupport::HttpRelay relay(server.port(), testsupport::HttpRelay::Mode::Tcp);

    TRdHttpClient client;
    client.setServerAddr(QStringLiteral("127.0.0.1"));
    client.setServerPort(QString::number(relay.port()));
    client.setMultiThreaded(true);
    client.setAutoConnect(true);
    client.setUseSSL(true);
    // The certificate also serves as the CA file, so the client accepts the server.
    client.setSSLCAFile(cert);
    TRdClientModule module;
    module.setClient(&client);
    module.setModuleFileName(QStringLiteral("/prefix/gate"));
    module.setSecureKey(QStringLiteral("shared-test-key"));
    module.setEncryptionKey(16);
    QString got;
    TRdResult h;
    h.OnReturn = [&](TRdDataClient *, TRdValue &, TRdValue *r) { got = r->asString(); };
    module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("secure"));
    module.Call(&h);
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    EXPECT_EQ(got, QStringLiteral("secure"));
    // Exactly one accepted connection means the handshake and the call shared one TLS connection.
    EXPECT_EQ(relay.connectionsAccepted(), 1u);
    client.DisconnectNow(true);
    module.setClient(nullptr);
    server.stop();
}


// Fault 12: an answer given just before stop() (the held "Get" calls that a
// stopping gateway answers) is written out in full before the network
// threads end. Large enough that it cannot leave in one write.
TEST(HttpServerStop, AnswersGivenBeforeTheStopAreWrittenOut)
{
    std::mutex m;
    std::condition_variable cv;
    gateway::HttpResponder held;
    auto server = std::make_unique<gateway::HttpServer>(
        gateway::HttpServerConfig{}, [&](gateway::HttpRequestInfo &&, gateway::HttpResponder r) {
            std::lock_guard<std::mutex> l(m);
            held = std::move(r);
            cv.notify_all();
        });
    server->start();

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string request = "POST /$rdgate HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return bool(held); }));
    }
    // The client reads until the server closes the connection.
    std::string received;
    // The reader starts before the answer is given, so the 32 MiB body drains while the server
    // writes. recv returns 0 once the server closes the connection during stop or reset.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            received.append(buf, size_t(n));
    });
    // 32 MiB is larger than socket buffers, so the server needs many writes to send it.
    const qsizetype size = 32 * 1024 * 1024;
    gateway::HttpAnswer answer;
    answer.body = QByteArray(size, 'g');
    held(std::move(answer));
    server->stop();
    server.reset();  // closes whatever is left open
    reader.join();
    close(fd);

    const size_t headerEnd = received.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_NE(received.find("Content-Length: " + std::to_string(size)), std::string::npos);
    // The bytes after the head must equal the full body size, so no part of the answer was lost at
    // stop.
    EXPECT_EQ(received.size() - headerEnd - 4, size_t(size));
}


TEST(HttpServerHeld, AClientClosingAHeldRequestIsNoticedAtOnce)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<gateway::HttpResponder> held;
    int closed = 0;
    // For each request, the handler keeps the responder and registers an onClose callback that
    // counts closed connections.
    gateway::HttpServer server(gateway::HttpServerConfig{}, [&](gateway::HttpRequestInfo &&info,
                                                                gateway::HttpResponder r) {
        std::lock_guard<std::mutex> l(m);
        held.push_back(std::move(r));
        info.closed->onClose([&] {
            std::lock_guard<std::mutex> l2(m);
            ++closed;
            cv.notify_all();
        });
        cv.notify_all();
    });
    server.start();
    auto waitFor = [&](auto pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), pred);
    };
    // Two connections, each with one held request.
    RawConnection first(server.port()), second(server.port());
    first.post("/$rdgate", "");
    second.post("/$rdgate", "");
    ASSERT_TRUE(waitFor([&] { return held.size() == 2; }));
    // The next request on a connection is no close: it waits its turn.
    first.post("/$rdgate", "next");
    second.close();
    ASSERT_TRUE(waitFor([&] { return closed == 1; }));
    // Answering held[0] writes 200 and lets the server read the queued "next" request, which
    // becomes held[2], with closed still at 1.
    held[0](gateway::HttpAnswer{});
    EXPECT_NE(first.answer().first.find("200 OK"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return held.size() == 3; }));
    EXPECT_EQ(closed, 1);
    held[1](gateway::HttpAnswer{});  // to a closed connection: dropped
    first.close();
    // Closing first while held[2] waits counts as the second close.
    ASSERT_TRUE(waitFor([&] { return closed == 2; }));
    held[2](gateway::HttpAnswer{});
    server.stop();
}

TEST(ServiceBusySession, ANewRequestLetsTheHeldOneGoATrulyBusySessionSaysTryAgain)
{
    auto dispatcher = std::make_shared<HoldingDispatcher>();
    // Encryption is off, so plain call code can be posted directly on the session.
    gateway::RpcService service(testServiceConfig(gateway::EncryptionMode::Off), dispatcher);
    gateway::HttpServer server(gateway::HttpServerConfig{}, service.handler());
    server.start();
    RawConnection hello(server.port());
    hello.post("/$rdgate?ACTION=HELLO", "");
    const std::string head = hello.answer().first;
    const auto c = head.find("ID=");
    ASSERT_NE(c, std::string::npos) << head;
    // The session ID is taken as the 32 characters after "ID=" in the HELLO answer head.
    const std::string uri = "/$rdgate?ID=" + head.substr(c + 3, 32);

    // A held call, then the client's next request on a new connection: the
    // held one is answered and the new one runs, no status of a wrong key.
    RawConnection a(server.port()), b(server.port());
    // A new request on the same session makes the service call releaseHeld for the held "Hold",
    // and both requests get 200.
    a.post(uri, callCode("Hold", "1"));
    ASSERT_TRUE(dispatcher->waitHeld(false));
    b.post(uri, callCode("Echo", "2"));
    EXPECT_NE(b.answer().first.find("200 OK"), std::string::npos);
    EXPECT_NE(a.answer().first.find("200 OK"), std::string::npos);
    // One release with closed false, since connection a was still open.
    EXPECT_EQ(dispatcher->releases, std::vector<bool>({false}));

    // A call that cannot be let go: the next request waits for it, and one
    // more makes the waiting one hear "busy, try again".
    RawConnection d(server.port()), e(server.port()), f(server.port());
    // releaseHeld never answers a "Block", so e waits behind it. When f arrives, e is answered 503
    // with Retry-After 1 and f takes its place.
    d.post(uri, callCode("Block", "3"));
    ASSERT_TRUE(dispatcher->waitHeld(true));
    e.post(uri, callCode("Echo", "4"));
    f.post(uri, callCode("Echo", "5"));
    const std::string busy = e.answer().first;
    EXPECT_NE(busy.find("503"), std::string::npos) << busy;
    EXPECT_NE(busy.find("Retry-After: 1"), std::string::npos) << busy;
    // The callback is taken under the lock and called after it is released, like releaseHeld does.
    // d then gets 200 and f runs.
    gateway::CallDispatcher::Done unblock;
    {
        std::lock_guard<std::mutex> l(dispatcher->lock);
        unblock = std::move(dispatcher->block);
    }
    unblock(nullptr);
    EXPECT_NE(d.answer().first.find("200 OK"), std::string::npos);
    const auto last = f.answer();
    EXPECT_NE(last.first.find("200 OK"), std::string::npos) << last.first;
    server.stop();
}

}
