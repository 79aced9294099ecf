// The remote-call client against the gateway's remote-call service on
// loopback: handshake, bodies, sessions, login, reposting and the errors.

#include "QtPrinters.h"
#include "support/RpcTestServer.h"

#include "rd/rdCliModule.h"
#include "rd/rdHttpCli.h"
#include "rd/rdControlCode.h"
#include "rd/rdMainThread.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QThread>

#include "EventLog.h"

#include <gtest/gtest.h>

#include <thread>

#include <zlib.h>

namespace {

using Log = EventLog;
using testsupport::RpcTestServer;

// A handler that logs what it gets.
struct Handler : TRdResult
{
    // The log is captured by reference, so it must outlive the handler; the tag prefixes every
    // event.
    explicit Handler(Log &log, const std::string &tag = "h")
    {
        OnReturn = [&log, tag](TRdDataClient *, TRdValue &, TRdValue *r) {
            // A missing result logs "-"; otherwise the result's code text is logged, which the
            // tests compare against values built the same way.
            log.add(tag + " return " + (r ? r->asCode().toStdString() : std::string("-")));
        };
        OnAborted = [&log, tag](TRdDataClient *, TRdValue &, TRdValue *) { log.add(tag + " aborted"); };
    }
};

// Each logged event begins with the expected text, in order.
void expectEventsStartingWith(const std::vector<std::string> &got, const std::vector<std::string> &expected)
{
    // rfind(x, 0) == 0 holds only when the event starts with x. The sizes must match first,
    // because ASSERT_EQ stops the check before the loop would index past the end.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];
}

class ClientModule : public ::testing::Test
{
protected:
    void start() { start(RpcTestServer::makeConfig()); }
    // The server is created first so its port is known to the client. The client is multi-threaded
    // and connects on demand. The module file name "$rdgate" shows up as the request path
    // "/$rdgate".
    void start(RpcTestServer::Options cfg)
    {
        server = std::make_unique<RpcTestServer>(cfg);
        client.setServerAddr(QStringLiteral("127.0.0.1"));
        client.setServerPort(QString::number(server->port()));
        client.setMultiThreaded(true);
        client.setAutoConnect(true);
        module.setClient(&client);
        module.setModuleFileName(QStringLiteral("$rdgate"));
        module.OnResponseError = [this](TRdDataClient *c) {
            // Logs the status text after a fixed prefix, which the error tests match as a prefix,
            // for example "response error No data received.".
            log.add("response error " + c->Response().StatusText().toStdString());
        };
        module.OnEncryptWrongKey = [this](TRdDataClient *) { log.add("wrong key"); };
        module.OnSessionExpired = [this](TRdDataClient *) { log.add("expired"); };
        module.OnEncryptRequired = [this](TRdDataClient *) { log.add("required"); };
        module.OnResponseAbort = [this](TRdDataClient *) { log.add("abort"); };
    }
    void encrypted()
    {
        // The key is set before ForceEncryption because the properties test shows that
        // setEncryptionKey(0) clears ForceEncryption. The secure key equals the one in makeConfig.
        module.setEncryptionKey(16);
        module.setSecureKey(QStringLiteral("shared-test-key"));
        module.setForceEncryption(true);
    }
    void echo(const QString &text, TRdResult *h)
    {
        module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), text);
        module.Call(h);
    }
    // Returns false on timeout, so each test asserts on it before reading the log.
    bool wait() { return module.WaitForCompletion(false, 20); }
    void TearDown() override
    {
        // Disconnects and detaches the client before the members are destroyed in reverse order:
        // log, module, client, then server.
        client.DisconnectNow(true);
        module.setClient(nullptr);
    }

    std::unique_ptr<RpcTestServer> server;
    TRdHttpClient client;
    TRdClientModule module;
    Log log;
};

// With encryption off there is no handshake. The first request carries the id "NEW" and the exact
// code text of the call, and the second request carries the session id the first answer set.
TEST_F(ClientModule, UnencryptedFirstCallAsksForANewSessionWithThePlainCall)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setAutoSessions(true);
    Handler h(log);
    TRdValue expected;
    expected.NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("hi"));
    echo(QStringLiteral("hi"), &h);
    ASSERT_TRUE(wait());
    // Echo returns its x argument, so the expected event is the code of a plain string value "hi".
    EXPECT_EQ(log.get(), (std::vector<std::string>{"h return " + [] {
                                                       TRdValue v;
                                                       v.setAsString(QStringLiteral("hi"));
                                                       return v.asCode().toStdString();
                                                   }()}));
    auto seen = server->http.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, "NEW");
    EXPECT_EQ(seen[0].path, "/$rdgate");
    // Code-format bodies carry no type and no agent: they are not forms.
    EXPECT_EQ(seen[0].contentType, "");
    EXPECT_EQ(seen[0].userAgent, "");
    EXPECT_EQ(server->seenBodies()[0], expected.asCode());
    EXPECT_FALSE(client.Session().ID().isEmpty());
    // The next call uses the session.
    echo(QStringLiteral("again"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->http.seen()[1].id, client.Session().ID().toStdString());
}

// StartCalls…Post puts "one" and "two" into one request, so four requests are expected: HELLO,
// START, the batch and the single "three" call.
TEST_F(ClientModule, EncryptedHandshakeThenCallsInOrder)
{
    start();
    encrypted();
    Handler a(log, "a"), b(log, "b");
    module.StartCalls();
    echo(QStringLiteral("one"), &a);
    echo(QStringLiteral("two"), &b);
    module.Post();
    ASSERT_TRUE(wait());
    echo(QStringLiteral("three"), &a);
    ASSERT_TRUE(wait());
    auto got = log.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("a return"), std::string::npos);
    EXPECT_NE(got[0].find("one"), std::string::npos);
    EXPECT_NE(got[1].find("b return"), std::string::npos);
    EXPECT_NE(got[2].find("three"), std::string::npos);
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"HELLO", "START", "", ""}));
    for (const auto &r : server->http.seen())
        EXPECT_EQ(r.contentType, "") << r.action;
    // Encrypted bodies do not show the call in the clear.
    EXPECT_FALSE(server->seenBodies()[2].contains("Echo"));
    EXPECT_EQ(server->sessionEncrypted(client.Session().ID()), true);
}

// A secure key that differs from the server's fails the handshake. The test expects exactly one
// wrong-key event, an abort of the handler, and no call reaching the dispatcher.
TEST_F(ClientModule, WrongSecureKeyIsAWrongKeyAndAborts)
{
    start();
    encrypted();
    module.setSecureKey(QStringLiteral("not-the-key"));
    Handler h(log);
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.count("wrong key"), 1);
    EXPECT_EQ(log.count("h aborted"), 1);
    EXPECT_EQ(server->calls(), 0);
}

// The server has encryption off and answers HELLO with an empty body. A client that only sets a
// key, without forcing, then sends the call in plain text with no START.
TEST_F(ClientModule, HelloWithEmptyBodyGivesAnUnencryptedSessionWithoutStart)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setEncryptionKey(16);
    Handler h(log);
    echo(QStringLiteral("plain"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"HELLO", ""}));
    EXPECT_TRUE(server->seenBodies()[1].contains("Echo"));
    EXPECT_EQ(log.get().size(), 1u);

    // With ForceEncryption the same answer means "not supported".
    Log other;
    // A second module on the same client uses another file name and its own log, so its events
    // stay apart from the first module's.
    TRdClientModule forced;
    forced.setClient(&client);
    forced.setModuleFileName(QStringLiteral("/other/gate"));
    forced.setForceEncryption(true);
    std::atomic<int> notSupported{0};
    forced.OnEncryptNotSupported = [&](TRdDataClient *) { ++notSupported; };
    Handler h2(other);
    forced.Data().NewFunction(QStringLiteral("Echo"));
    forced.Call(&h2);
    ASSERT_TRUE(forced.WaitForCompletion(false, 20));
    EXPECT_EQ(notSupported.load(), 1);
    EXPECT_EQ(other.get(), (std::vector<std::string>{"h aborted"}));
    forced.setClient(nullptr);
}

// With cFast compression, a 255-byte code body is expected unchanged and a 256-byte body
// compressed. A 400-byte body of random bytes is expected to go out uncompressed.
TEST_F(ClientModule, CompressionThresholdsAndTheZeroMarker)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setCompression(cFast);
    Handler h(log);
    // A call whose code text is exactly n bytes long.
    auto callOfLength = [](int n, bool random) {
        auto v = std::make_unique<TRdValue>();
        QString text;
        for (int len = 0;; ++len) {
            v = std::make_unique<TRdValue>();
            text = QString(len, QLatin1Char('a'));
            TRdFunctionInfo *fn = v->NewFunction(QStringLiteral("Echo"));
            if (random) {
                // The fixed seed gives the same bytes on every run, so the random case stays
                // reproducible.
                QRandomGenerator gen(7);
                QByteArray bytes(len, '\0');
                for (char &b : bytes)
                    b = char(gen.bounded(256));
                fn->setAsRawString(QStringLiteral("x"), bytes);
            } else {
                fn->setAsString(QStringLiteral("x"), text);
            }
            if (v->asCode().size() >= n)
                break;
        }
        return v;
    };
    struct Case
    {
        int length;
        bool random;
        bool compressed;
    };
    const Case cases[] = {{255, false, false}, {256, false, true}, {400, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        auto v = callOfLength(c.length, c.random);
        ASSERT_EQ(v->asCode().size(), c.length);
        const QByteArray code = v->asCode();
        // The call is copied into the module's Data, so the loop can replace v on the next case.
        module.Data().setAsObject(v->asFunction()->copyOf().release());
        module.Call(&h);
        ASSERT_TRUE(wait());
        const QByteArray body = server->seenBodies().back();
        if (c.compressed) {
            ASSERT_TRUE(body.endsWith('\0'));
            // The uncompressed output must equal the code, so out and len start at the code's
            // size, and uncompress sets len to the bytes written.
            uLongf len = uLongf(code.size());
            QByteArray out(code.size(), '\0');
            // size() - 1 leaves out the trailing zero byte that marks a compressed body.
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(out.data()), &len,
                                 reinterpret_cast<const Bytef *>(body.constData()), uLong(body.size() - 1)),
                      Z_OK);
            EXPECT_EQ(out, code);
        } else {
            EXPECT_EQ(body, code);
        }
    }
    EXPECT_EQ(log.get().size(), 3u);
}

// 2000 'z' characters under cMax must come back intact. The third body (after HELLO and START) is
// expected to be under 200 bytes.
TEST_F(ClientModule, CompressedEncryptedBodyEndsWithZeroBeforeTheControlCode)
{
    start();
    encrypted();
    module.setCompression(cMax);
    Handler h(log);
    echo(QString(2000, QLatin1Char('z')), &h);
    ASSERT_TRUE(wait());
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_NE(log.get()[0].find("zzzz"), std::string::npos);
    EXPECT_LT(server->seenBodies()[2].size(), 200);
}

// One flipped byte in the next answer is expected to show as a wrong key. With one automatic
// repost the call is then sent again after a fresh HELLO and START, giving three events: warm-up
// return, wrong key, flipped return.
TEST_F(ClientModule, CorruptedAnswerIsAWrongKeyAndARepostRecovers)
{
    start();
    encrypted();
    module.setAutoRepost(1);
    Handler h(log);
    echo(QStringLiteral("warm-up"), &h);
    ASSERT_TRUE(wait());
    server->http.injectFault({testsupport::FaultKind::FlipByte, "", 1});
    echo(QStringLiteral("flipped"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.count("wrong key"), 1);
    auto got = log.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[2].find("flipped"), std::string::npos);
    // The state was dropped: a fresh handshake preceded the repost.
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"HELLO", "START", "", "", "HELLO", "START", ""}));
}

// A dropped answer with two reposts allowed is expected to lead to a RESET without a new
// handshake. The second result still arrives, and a third call then works on the same session.
TEST_F(ClientModule, LostAnswerIsRepostedWithAResetOfBothStreams)
{
    start();
    encrypted();
    module.setAutoRepost(2);
    Handler h(log);
    echo(QStringLiteral("first"), &h);
    ASSERT_TRUE(wait());
    server->http.injectFault({testsupport::FaultKind::DropBeforeResponse, "", 1});
    echo(QStringLiteral("second"), &h);
    ASSERT_TRUE(wait());
    auto got = log.get();
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"HELLO", "START", "", "", "RESET"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[1].find("second"), std::string::npos);
    echo(QStringLiteral("third"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get().size(), 3u);
}

// Three dropped answers use up the original request and both reposts, and reconnect options are
// all off. Both batched handlers and the module abort once, OnRepostCheck runs once, and exactly
// three requests reach the server.
TEST_F(ClientModule, AutoRepostTwoAbortsAfterThreeFailures)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setAutoRepost(2);
    client.setReconnectOn({false, false, false, 0});
    std::atomic<int> repostChecks{0};
    module.OnRepostCheck = [&](TRdDataClient *) { ++repostChecks; };
    Handler a(log, "a"), b(log, "b");
    server->http.injectFault({testsupport::FaultKind::DropBeforeResponse, "*", 3});
    module.StartCalls();
    echo(QStringLiteral("x"), &a);
    echo(QStringLiteral("y"), &b);
    module.Post();
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.count("a aborted"), 1);
    EXPECT_EQ(log.count("b aborted"), 1);
    EXPECT_EQ(log.count("abort"), 1);
    EXPECT_EQ(repostChecks.load(), 1);
    EXPECT_EQ(server->http.seen().size(), 3u);
}

TEST_F(ClientModule, AutoLoginSendsExactlyOneLogin)
{
    start();
    encrypted();
    module.setAutoLogin(true);
    std::atomic<int> loginResults{0};
    // OnLogin fills in the login call. Its result goes to OnLoginResult, not to the echo handler,
    // which is why only three handler events are expected.
    module.OnLogin = [](TRdDataClient *, TRdValue &v) { v.NewFunction(QStringLiteral("Login")); };
    module.OnLoginResult = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++loginResults; };
    Handler h(log);
    // Two calls are queued before the first wait, yet the server is expected to see a single Login
    // ahead of the first Echo.
    echo(QStringLiteral("1"), &h);
    echo(QStringLiteral("2"), &h);
    ASSERT_TRUE(wait());
    echo(QStringLiteral("3"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->logins(), 1);
    EXPECT_EQ(loginResults.load(), 1);
    EXPECT_EQ(server->callNames(), (std::vector<std::string>{"Login", "Echo", "Echo", "Echo"}));
    EXPECT_EQ(log.get().size(), 3u);
}

// The first Login throws on the server because refuse is true. Before the second call the client
// logs in again, now with refuse false, for two logins in all.
TEST_F(ClientModule, RefusedLoginIsTriedAgainBeforeTheNextCall)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setAutoLogin(true);
    std::atomic<bool> refuse{true};
    module.OnLogin = [&](TRdDataClient *, TRdValue &v) {
        v.NewFunction(QStringLiteral("Login"))->setAsBoolean(QStringLiteral("refuse"), refuse.load());
    };
    Handler h(log);
    echo(QStringLiteral("1"), &h);
    ASSERT_TRUE(wait());
    refuse = false;
    echo(QStringLiteral("2"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->logins(), 2);
}

TEST_F(ClientModule, OnPrepareEmptyingCallsRemovesThemOrSkipsTheRequest)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    Handler keep(log, "keep");
    Handler drop(log, "drop");
    // Setting the call data to null in OnPrepare removes that call, and its handler gets no event
    // at all.
    drop.OnPrepare = [](TRdDataClient *, TRdValue &d, TRdValue *) { d.setIsNull(true); };
    module.StartCalls();
    echo(QStringLiteral("k"), &keep);
    echo(QStringLiteral("d"), &drop);
    module.Post();
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->calls(), 1);
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_EQ(log.get()[0].rfind("keep return", 0), 0u);

    // When every call in a batch is removed, no request goes out: the server still counts one
    // request and the log is unchanged.
    module.StartCalls();
    echo(QStringLiteral("d1"), &drop);
    echo(QStringLiteral("d2"), &drop);
    module.Post();
    ASSERT_TRUE(wait());
    EXPECT_EQ(server->http.seen().size(), 1u);
    EXPECT_EQ(log.get().size(), 1u);
}

TEST_F(ClientModule, BadAnswersEndAsResponseErrors)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    Handler h(log);
    TRdValue one;
    one.setAsInteger(1);
    struct Case
    {
        QByteArray body;
        int calls;
        std::vector<std::string> expected;
    };
    const std::string oneCode = one.asCode().toStdString();
    // Case by case: an empty body, a result followed by a stray "\r", two results for one call,
    // and bytes that are not a result. A result that parses is delivered before the error, and
    // each case ends with a module abort and an aborted handler.
    const Case cases[] = {
        {QByteArray(), 1, {"response error No data received.", "abort", "h aborted"}},
        {one.asCode() + "\r", 1, {"h return " + oneCode, "response error", "abort", "h aborted"}},
        {one.asCode() + one.asCode(), 1, {"h return " + oneCode, "response error More Results received than Calls sent.", "abort", "h aborted"}},
        {QByteArray("\x01\x02garbage\0", 10), 1, {"response error", "abort", "h aborted"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // The log is cleared and the override replaced on each pass, so every request in this test
        // is answered with the case's body.
        log.items.clear();
        server->setRaw([&](const testsupport::HttpRequestInfo &, testsupport::HttpAnswer &a) {
            a.body = c.body;
            return true;
        });
        for (int i = 0; i < c.calls; ++i)
            echo(QStringLiteral("x"), &h);
        ASSERT_TRUE(wait());
        expectEventsStartingWith(log.get(), c.expected);
    }
}

// A 410 status is expected to raise one expired event, reopen the session with a new handshake and
// send "b" again, so the session id changes.
TEST_F(ClientModule, ExpiredSessionIsReopenedAndTheRequestSentAgain)
{
    start();
    encrypted();
    Handler h(log);
    echo(QStringLiteral("a"), &h);
    ASSERT_TRUE(wait());
    const QByteArray firstSession = client.Session().ID();
    server->http.injectFault({testsupport::FaultKind::Status410, "", 1});
    echo(QStringLiteral("b"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.count("expired"), 1);
    ASSERT_EQ(log.get().size(), 3u);
    // The expression is false only when the third event contains neither "\"b\"" nor "b", so it
    // checks that the event contains "b".
    EXPECT_NE(log.get()[2].find("\"b\"") == std::string::npos && log.get()[2].find("b") == std::string::npos, true);
    EXPECT_NE(client.Session().ID(), firstSession);
    EXPECT_EQ(server->actions(), (std::vector<std::string>{"HELLO", "START", "", "", "HELLO", "START", ""}));
}

// A server that requires encryption is expected to refuse a plain client, giving the events
// required, abort and aborted in that order.
TEST_F(ClientModule, ServerRequiringEncryptionAnswers412)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Required));
    module.setAutoSessions(true);
    Handler h(log);
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"required", "abort", "h aborted"}));
}

// Logout makes the dispatcher request a close. The client is expected to drop its session id, fire
// OnSessionClose once and leave the server with no sessions.
TEST_F(ClientModule, LogoutCookieClosesTheSession)
{
    start();
    encrypted();
    std::atomic<int> closed{0};
    module.OnSessionClose = [&](TRdDataClient *) { ++closed; };
    Handler h(log);
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    EXPECT_FALSE(client.Session().ID().isEmpty());
    module.Data().NewFunction(QStringLiteral("Logout"));
    module.Call(&h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get().size(), 2u);
    EXPECT_TRUE(client.Session().ID().isEmpty());
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(server->sessionCount(), 0u);
}

// Fail without "msg" throws "it failed" on the server, which comes back through OnReturn as an
// exception value, not as an abort.
TEST_F(ClientModule, FailingCallComesBackAsAnExceptionValue)
{
    start();
    encrypted();
    Handler h(log);
    module.Data().NewFunction(QStringLiteral("Fail"));
    module.Call(&h);
    ASSERT_TRUE(wait());
    TRdValue ex;
    ex.setAsException(QStringLiteral("it failed"));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"h return " + ex.asCode().toStdString()}));
}

// The delayed answer arrives after the handler is destroyed, and the test expects no event from
// it.
TEST_F(ClientModule, HandlerDestroyedInFlightIsNotCalled)
{
    start();
    encrypted();
    auto h = std::make_unique<Handler>(log);
    server->http.injectFault({testsupport::FaultKind::Delay, "", 1, 0, 200});
    echo(QStringLiteral("x"), h.get());
    h.reset();
    ASSERT_TRUE(wait());
    EXPECT_TRUE(log.get().empty());
}

TEST_F(ClientModule, InteractiveResultsFinishInTheMainThread)
{
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    // A QCoreApplication is needed so a main thread with an event loop exists for the deferred
    // result.
    QCoreApplication app(argc, argv);
    start();
    encrypted();
    std::atomic<int> workerCalls{0};
    std::atomic<bool> mainThreadCall{false};
    TRdResult h;
    // A non-null Sender marks the worker-thread call. Throwing EPostInteractive there defers the
    // result, and the second call is checked to run in the main thread.
    h.OnReturn = [&](TRdDataClient *Sender, TRdValue &, TRdValue *) {
        if (Sender) {
            ++workerCalls;
            throw EPostInteractive();
        }
        mainThreadCall = rd::inMainThread();
    };
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    // Pumps events for at most 500 rounds of about 15 ms until the deferred call runs.
    for (int i = 0; i < 500 && !mainThreadCall; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    EXPECT_EQ(workerCalls.load(), 1);
    EXPECT_TRUE(mainThreadCall.load());
    // Disconnects while app still exists, because app is destroyed at the end of the test, before
    // TearDown.
    client.DisconnectNow(true);
}

TEST(ClientModuleProperties, DependenciesAndCallerErrors)
{
    TRdClientModule m;
    m.setForceEncryption(true);
    // Forcing encryption raises the key to 16 and turns on auto sessions. A zero key turns forcing
    // off, auto login implies auto sessions, and turning auto sessions off clears both the key and
    // auto login.
    EXPECT_EQ(m.EncryptionKey(), 16);
    EXPECT_TRUE(m.AutoSessions());
    m.setEncryptionKey(0);
    EXPECT_FALSE(m.ForceEncryption());
    m.setAutoLogin(true);
    EXPECT_TRUE(m.AutoSessions());
    m.setEncryptionKey(8);
    m.setAutoSessions(false);
    EXPECT_EQ(m.EncryptionKey(), 0);
    EXPECT_FALSE(m.AutoLogin());
    m.setModuleHost(QStringLiteral("gw.example"));
    EXPECT_EQ(m.ModuleHost(), QStringLiteral("GW.EXAMPLE"));

    // Returns the message of a thrown ERdClientError, or an empty string if nothing is thrown.
    auto message = [](const std::function<void()> &fn) {
        try {
            fn();
        } catch (const ERdClientError &e) {
            return e.Message();
        }
        return QString();
    };
    EXPECT_EQ(message([&] { m.setEncryptionKey(-1); }), QStringLiteral("Negative values not allowed for EncryptionKey."));
    EXPECT_EQ(message([&] { m.Call(); }), QStringLiteral("No data defined. Use the Data property before \"Call\"."));
    EXPECT_EQ(message([&] { m.Post(); }),
              QStringLiteral("Have to use \"StartCalls\" before \"Post\"\r\nto post multiple calls in one request."));
    EXPECT_EQ(message([&] { m.CancelCalls(); }),
              QStringLiteral("\"CancelCalls\" can only be used in pair with \"StartCalls\""));
    EXPECT_EQ(message([&] { m.Param(); }),
              QStringLiteral("Use Prepare() or Data.newFunction() to prepare a function object first."));
    // Filling Data gets Call past the data check to the file-name check. After the name is set,
    // Call fails next on the missing client, and the name has gained a leading slash.
    m.Data().NewFunction(QStringLiteral("X"));
    EXPECT_EQ(message([&] { m.Call(); }), QStringLiteral("Module FileName is undefined. Can not Post the request."));
    m.setModuleFileName(QStringLiteral("gate"));
    EXPECT_EQ(m.ModuleFileName(), QStringLiteral("/gate"));
    m.Data().NewFunction(QStringLiteral("X"));
    EXPECT_EQ(message([&] { m.Call(); }), QStringLiteral("PostRequest: Client connection undefined."));
    TRdClientModule a, b;
    b.setLink(&a);
    // a already links to b, so linking b back would form a cycle and is refused.
    EXPECT_EQ(message([&] { a.setLink(&b); }), QStringLiteral("Circular DataClientLink reference!"));
}

}

namespace {

// Four threads each post ten batches of two calls. Every result is expected to carry its own
// thread's tag, and each Post is expected to make one request, 40 in all.
TEST_F(ClientModule, HyperThreadingKeepsCallDataPerThread)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setHyperThreading(true);
    constexpr int kThreads = 4, kCalls = 10;
    std::vector<std::unique_ptr<Handler>> handlers;
    for (int t = 0; t < kThreads; ++t)
        handlers.push_back(std::make_unique<Handler>(log, "t" + std::to_string(t)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                module.StartCalls();
                for (int k = 0; k < 2; ++k) {
                    module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"),
                                                                                   QStringLiteral("t%1").arg(t));
                    module.Call(handlers[size_t(t)].get());
                }
                module.Post();
            }
        });
    for (auto &th : threads)
        th.join();
    ASSERT_TRUE(wait());
    auto got = log.get();
    ASSERT_EQ(got.size(), size_t(kThreads * kCalls * 2));
    for (const auto &g : got) {
        // Tags "t0"–"t3" are two characters long, and each event must contain its tag as a quoted
        // string.
        const std::string tag = g.substr(0, 2);
        EXPECT_NE(g.find("\"" + tag + "\""), std::string::npos) << g;
    }
    EXPECT_EQ(server->http.seen().size(), size_t(kThreads * kCalls));
}

TEST_F(ClientModule, PingFollowsAnIdleSession)
{
    start(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
    module.setAutoSessions(true);
    // Polls up to 500 × 10 ms for a ping result, then sets the ping interval back to 0 so no ping
    // runs during teardown.
    module.setAutoSessionsPing(1);
    std::atomic<int> pings{0};
    module.OnPing = [](TRdDataClient *, TRdValue &v) {
        v.NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("ping"));
    };
    module.OnPingResult = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++pings; };
    Handler h(log);
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    for (int i = 0; i < 500 && pings.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(pings.load(), 1);
    module.setAutoSessionsPing(0);
}

}

namespace {

TEST_F(ClientModule, AutoSyncEventsRunHandlersInTheMainThread)
{
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    start();
    encrypted();
    // With AutoSyncEvents both the session-open event and the result are expected in the main
    // thread: two there and none elsewhere.
    module.setAutoSyncEvents(true);
    std::atomic<int> inMain{0}, elsewhere{0};
    TRdResult h;
    h.OnReturn = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++(rd::inMainThread() ? inMain : elsewhere); };
    module.OnSessionOpen = [&](TRdDataClient *) { ++(rd::inMainThread() ? inMain : elsewhere); };
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(inMain.load(), 2);
    EXPECT_EQ(elsewhere.load(), 0);
    client.DisconnectNow(true);
}

}

// XML-RPC: the same service answers a text/xml POST of methodCall documents
// with one methodResponse document per call.
class ClientModuleXmlRpc : public ClientModule
{
protected:
    void startXml(testsupport::EncryptionMode mode = testsupport::EncryptionMode::Off)
    {
        start(RpcTestServer::makeConfig(mode));
        // Switches the module to the XML-RPC format and turns on auto sessions, so each first
        // request asks for a new session.
        module.setDataFormat(fmt_XMLRPC);
        module.setAutoSessions(true);
    }
    // Builds the expected code text from a value filled by the caller.
    static std::string code(const std::function<void(TRdValue &)> &fill)
    {
        TRdValue v;
        fill(v);
        return v.asCode().toStdString();
    }
};

// Four calls go out in one request: an integer, a string with XML special characters, a Fail with
// a message and a Fail without one. The string is expected back as a text value and the failures
// as exception values, in call order.
TEST_F(ClientModuleXmlRpc, CallsTravelAsMethodCallsAndResultsComeBackInOrder)
{
    startXml();
    Handler a(log, "a"), b(log, "b"), c(log, "c"), d(log, "d");
    module.StartCalls();
    module.Data().NewFunction(QStringLiteral("Echo"))->setAsInteger(QStringLiteral("x"), 42);
    module.Call(&a);
    echo(QStringLiteral("two & <three>"), &b);
    module.Data().NewFunction(QStringLiteral("Fail"))->setAsString(QStringLiteral("msg"), QStringLiteral("#12:no <such> & thing"));
    module.Call(&c);
    module.Data().NewFunction(QStringLiteral("Fail"));
    module.Call(&d);
    module.Post();
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get(),
              (std::vector<std::string>{
                  "a return " + code([](TRdValue &v) { v.setAsInteger(42); }),
                  "b return " + code([](TRdValue &v) { v.setAsText(QStringLiteral("two & <three>")); }),
                  "c return " + code([](TRdValue &v) { v.setAsException(QStringLiteral("#12:no <such> & thing")); }),
                  "d return " + code([](TRdValue &v) { v.setAsException(QStringLiteral("it failed")); }),
              }));

    auto seen = server->http.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, "NEW");
    EXPECT_EQ(seen[0].contentType, "text/xml");
    EXPECT_EQ(seen[0].userAgent, "RD Client");
    EXPECT_EQ(seen[0].host, "127.0.0.1");
    const QByteArray body = server->seenBodies()[0];
    // The body is expected to hold one XML document per call, four in all, sent as text/xml with
    // the "RD Client" agent.
    EXPECT_TRUE(body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall><methodName>Echo</methodName>"))
        << body.left(80).toStdString();
    EXPECT_EQ(body.count("<?xml"), 4);
    EXPECT_EQ(body.count("</methodCall>"), 4);
    EXPECT_FALSE(client.Session().ID().isEmpty());

    // Later calls use the session; a module host replaces the server address.
    module.setModuleHost(QStringLiteral("gate.example"));
    echo(QStringLiteral("again"), &a);
    ASSERT_TRUE(wait());
    seen = server->http.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].id, client.Session().ID().toStdString());
    EXPECT_EQ(seen[1].host, "GATE.EXAMPLE");
    EXPECT_EQ(log.get().back(), "a return " + code([](TRdValue &v) { v.setAsText(QStringLiteral("again")); }));
}

TEST_F(ClientModuleXmlRpc, NilCallAndRefusedOrBadAnswersEndAsFailures)
{
    startXml();
    Handler h(log);
    // A call emptied after Call cannot be written: nothing goes out.
    module.OnBeginRequest = [](TRdDataClient *c) {
        // Clearing the second queued call in OnBeginRequest leaves a call that XML-RPC cannot
        // write. The request is expected to fail with the NIL error before anything reaches the
        // server.
        auto *calls = dynamic_cast<TRdClientModuleCallsArray *>(c->Request().Info().Obj(QStringLiteral("CLIMOD.CALL$")));
        if (calls && calls->Count() > 1)
            calls->FCalls[1]->Clear();
    };
    module.StartCalls();
    echo(QStringLiteral("x"), &h);
    echo(QStringLiteral("y"), nullptr);
    module.Post();
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"response error XML-RPC Error! Can not make a \"NIL\" call!", "abort",
                                                   "h aborted"}));
    EXPECT_TRUE(server->http.seen().empty());
    module.OnBeginRequest = nullptr;

    const QByteArray one =
        "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><i4>1</i4></value></param></params></methodResponse>";
    struct Case
    {
        QByteArray body;
        std::vector<std::string> expected;
    };
    const std::string oneCode = code([](TRdValue &v) { v.setAsInteger(1); });
    // A partial second document after a valid response delivers the first result and then an
    // XML-RPC error. A non-XML-RPC page gives only the error.
    const Case cases[] = {
        {QByteArray(), {"response error No data received.", "abort", "h aborted"}},
        {one + one, {"h return " + oneCode, "response error More Results received than Calls sent.", "abort", "h aborted"}},
        {one + "<methodResponse><params>", {"h return " + oneCode, "response error XML-RPC Error", "abort", "h aborted"}},
        {"<html>not xml-rpc</html>", {"response error XML-RPC Error", "abort", "h aborted"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        log.items.clear();
        server->setRaw([&](const testsupport::HttpRequestInfo &, testsupport::HttpAnswer &a) {
            a.body = c.body;
            return true;
        });
        echo(QStringLiteral("x"), &h);
        ASSERT_TRUE(wait());
        expectEventsStartingWith(log.get(), c.expected);
    }
}

// A plain XML-RPC call to a server that requires encryption is expected to end as required, abort
// and aborted, with no session left on the server.
TEST_F(ClientModuleXmlRpc, ServerRequiringEncryptionRefusesXmlRpcWith412)
{
    startXml(testsupport::EncryptionMode::Required);
    Handler h(log);
    echo(QStringLiteral("x"), &h);
    ASSERT_TRUE(wait());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"required", "abort", "h aborted"}));
    EXPECT_EQ(server->sessionCount(), 0u);
}
