// The request queue and its HTTP connection against a real loopback server.

#include "QtPrinters.h"
#include "TestServer.h"
#include "rd/rdHttpCli.h"
#include "rd/rdMainThread.h"

#include <QCoreApplication>
#include <QThread>

#include "EventLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Recorder = EventLog;

// Builds a POST to /$rdgate whose begin event writes body as the whole request and whose done and
// abort events each add one line to rec, so a test reads back both the order and the outcome of
// every request. The body is captured by value and rec by reference, so rec must outlive every
// event of the request.
std::unique_ptr<TRdClientRequest> makeReq(const QByteArray &body, Recorder &rec)
{
    auto r = std::make_unique<TRdClientRequest>();
    r->setMethod("POST");
    r->setFileName("/$rdgate");
    r->OnBegin = [body](TRdDataClient *c) { c->Write(body); };
    r->OnDone = [&rec, body](TRdDataClient *c) {
        rec.add("done " + body.toStdString() + " " + c->Response().Read().toStdString());
    };
    r->OnAbort = [&rec, body](TRdDataClient *) { rec.add("abort " + body.toStdString()); };
    return r;
}

class RequestQueue : public ::testing::Test
{
protected:
    // Each test of the fixture talks to its own loopback EchoServer through one client that runs
    // its requests on a worker thread and connects on the first post.
    void SetUp() override
    {
        client.setServerAddr(QStringLiteral("127.0.0.1"));
        client.setServerPort(QString::number(server.port()));
        client.setMultiThreaded(true);
        client.setAutoConnect(true);
    }
    // DisconnectNow(true) also empties the queue (the refused-connection test shows RequestCount
    // falling to 0 after it), so no request of one test reaches the next.
    void TearDown() override { client.DisconnectNow(true); }

    // Declared before client, so by C++ member order it is destroyed after it: the client
    // disconnects while the server still listens.
    EchoServer server;
    TRdHttpClient client;
    Recorder rec;
};

TEST_F(RequestQueue, BackToBackRequestsGoOutOneAfterAnotherOnOneConnection)
{
    client.PostRequest(makeReq("HOLD1", rec));
    client.PostRequest(makeReq("second", rec));
    // HOLD1 makes the server keep its answer back; waitHeld returns once that request has arrived,
    // so the second one is surely queued behind an open request.
    ASSERT_TRUE(server.waitHeld());
    // The second request must not reach the server while the first is open.
    QThread::msleep(150);
    EXPECT_EQ(server.log(), (std::vector<std::string>{"recv HOLD1"}));
    EXPECT_EQ(client.RequestCount(), 2);
    // Once the held answer goes, the second request follows on the same connection, which the
    // single accepted connection below confirms.
    server.releaseAll();
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(server.log(), (std::vector<std::string>{"recv HOLD1", "answer HOLD1", "recv second", "answer second"}));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"done HOLD1 echo:HOLD1", "done second echo:second"}));
    EXPECT_EQ(server.server.connectionsAccepted(), 1u);
    EXPECT_EQ(client.RequestCount(), 0);
}

TEST_F(RequestQueue, InsertionDuringBeginGoesFirstAndElsewhereFails)
{
    std::atomic<int> once{0};
    auto displaced = makeReq("main", rec);
    // This begin event runs twice: the first call inserts a request that is sent ahead of it, and
    // only when that one ends does the displaced request begin again and write its own body.
    displaced->OnBegin = [&](TRdDataClient *c) {
        if (once++ == 0)
            c->InsertRequest(makeReq("inserted", rec));
        else
            c->Write("main");
    };
    client.PostRequest(std::move(displaced));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(server.log(), (std::vector<std::string>{"recv inserted", "answer inserted", "recv main", "answer main"}));

    // Outside a begin event InsertRequest throws ERdClientError instead of queueing the request.
    try {
        client.InsertRequest(makeReq("late", rec));
        FAIL() << "insert outside the begin events";
    } catch (const ERdClientError &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("You are not allowed to insert requests."));
    }
}

TEST_F(RequestQueue, AbortedInsertedRequestAbortsTheDisplacedOne)
{
    // The injected fault drops the connection before any answer, so the inserted handshake fails;
    // its abort takes the displaced request down too, whose begin event never runs again, hence
    // begins stays 1.
    server.server.injectFault({testsupport::FaultKind::DropBeforeResponse, "*", 1});
    std::atomic<int> begins{0};
    auto displaced = makeReq("main", rec);
    displaced->OnBegin = [&](TRdDataClient *c) {
        if (begins++ == 0)
            c->InsertRequest(makeReq("handshake", rec));
        else
            c->Write("main");
    };
    client.PostRequest(std::move(displaced));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"abort handshake", "abort main"}));
    EXPECT_EQ(begins.load(), 1);
}

TEST_F(RequestQueue, SkipDestroysWaitingSilentlyCancelAbortsEach)
{
    // Both modes are run on one client; a fresh Recorder per pass keeps their counts apart, while
    // server.targets gathers both passes.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "skip");
        Recorder r;
        client.PostRequest(makeReq(cancel ? "HOLDc" : "HOLDs", r));
        ASSERT_TRUE(server.waitHeld());
        for (const char *b : {"a", "b", "c"})
            client.PostRequest(makeReq(b, r));
        EXPECT_EQ(client.RequestCount(), 4);
        // Both calls empty the queue at once, before the held answer is released, so the three
        // waiting requests never reach the server.
        if (cancel)
            client.CancelRequests();
        else
            client.SkipRequests();
        EXPECT_EQ(client.RequestCount(), 0);
        server.releaseAll();
        ASSERT_TRUE(client.WaitForCompletion(false, 10));
        for (const char *b : {"a", "b", "c"})
            EXPECT_EQ(r.count(std::string("abort ") + b), cancel ? 1 : 0) << b;
        // The active one is dropped with an abort either way.
        EXPECT_EQ(r.count(cancel ? "abort HOLDc" : "abort HOLDs"), 1);
        // Cancel leaves 4 lines (three waiting aborts plus the held one), skip leaves 1 (only the
        // held abort), because skipped waiting requests are destroyed with no event.
        EXPECT_EQ(r.get().size(), cancel ? 4u : 1u);
    }
    // Only the held requests reached the server.
    EXPECT_EQ(server.targets.size(), 2u);
}

// A link that reposts every failed request once.
class RepostLink : public TRdAbsDataClientLink
{
public:
    // Atomic because the client calls the link's hooks from its worker thread while the test reads
    // them on its own.
    std::atomic<int> checks{0}, lost{0};
    // Reposts a request only on its first failure; a second failure of the same request goes to
    // the base unchanged.
    void Call_RepostCheck(TRdDataClient *Sender) override
    {
        if (Sender->Request().Reposted() < 1)
            Sender->Request().Repost();
        ++checks;
        TRdAbsDataClientLink::Call_RepostCheck(Sender);
    }
    void Call_ConnectLost(TRdDataClient *Sender) override
    {
        ++lost;
        TRdAbsDataClientLink::Call_ConnectLost(Sender);
    }
};

// With no link to repost, a drop during the first answer aborts it and both waiting requests,
// fires one connect-lost event, and only the first request ever reaches the server.
TEST_F(RequestQueue, LostConnectionAbortsAndCancelsWithoutRepost)
{
    server.server.injectFault({testsupport::FaultKind::DropDuringResponse, "*", 1});
    std::atomic<int> lostEvents{0};
    client.OnConnectLost = [&](TRdDataClient *) { ++lostEvents; };
    client.PostRequest(makeReq("first", rec));
    client.PostRequest(makeReq("second", rec));
    client.PostRequest(makeReq("third", rec));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"abort first", "abort second", "abort third"}));
    EXPECT_EQ(lostEvents.load(), 1);
    EXPECT_EQ(server.targets.size(), 1u);
}

TEST_F(RequestQueue, LostConnectionRepostsAfterReconnect)
{
    RepostLink link;
    link.setClient(&client);
    // The server receives "again" but drops the connection before answering; the link reposts it,
    // the client reconnects, and the server therefore logs "again" twice over two accepted
    // connections.
    server.server.injectFault({testsupport::FaultKind::DropBeforeResponse, "*", 1});
    auto req = makeReq("again", rec);
    link.PostRequest(std::move(req));
    link.PostRequest(makeReq("next", rec));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"done again echo:again", "done next echo:next"}));
    EXPECT_EQ(link.lost.load(), 1);
    EXPECT_EQ(server.log(), (std::vector<std::string>{"recv again", "answer again", "recv again", "answer again",
                                                       "recv next", "answer next"}));
    EXPECT_EQ(server.server.connectionsAccepted(), 2u);
}

TEST_F(RequestQueue, SessionIsClearedWhenThePeerAddressChanges)
{
    EchoServer other("127.0.0.2");
    QByteArray seenId;
    auto openSession = makeReq("open", rec);
    // The done event opens the session from the ID cookie of the answer; this echo server's ID is
    // "S" followed by its port, as checked below.
    openSession->OnDone = [](TRdDataClient *c) { c->Session().Open(c->Response().Cookie().Value("ID")); };
    client.PostRequest(std::move(openSession));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    const QByteArray first = client.Session().ID();
    EXPECT_EQ(first, "S" + QByteArray::number(server.port()));
    EXPECT_EQ(client.Session().PeerAddr(), "127.0.0.1");

    // Same server again: the session stays.
    auto same = makeReq("same", rec);
    same->OnBegin = [&](TRdDataClient *c) {
        seenId = c->Session().ID();
        c->Write("same");
    };
    client.PostRequest(std::move(same));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(seenId, first);

    // Disconnecting first makes the next request open a new connection to the changed address.
    client.DisconnectNow();
    client.setServerAddr(QStringLiteral("127.0.0.2"));
    client.setServerPort(QString::number(other.port()));
    auto moved = makeReq("moved", rec);
    moved->OnBegin = [&](TRdDataClient *c) {
        seenId = c->Session().ID();
        c->Write("moved");
    };
    client.PostRequest(std::move(moved));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    // The peer address differs from the one the session was opened on, so the session ID is
    // already empty when the begin event runs.
    EXPECT_TRUE(seenId.isEmpty());
    EXPECT_EQ(client.PeerAddr(), "127.0.0.2");
    EXPECT_EQ(other.log(), (std::vector<std::string>{"recv moved", "answer moved"}));
}

TEST_F(RequestQueue, QueryIsWrittenInOrderWithoutEscaping)
{
    auto req = makeReq("q", rec);
    req->Query().setValue("ACTION", "HELLO");
    req->Query().setValue("ID", "ab+c/d$");
    client.PostRequest(std::move(req));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    ASSERT_EQ(server.targets.size(), 1u);
    // The values keep the order they were set in, and + / $ pass into the request target
    // unescaped.
    EXPECT_EQ(server.targets[0], "/$rdgate?ACTION=HELLO&ID=ab+c/d$");
}

// Each case sets values in order and checks the text, then parses that text back and checks it is
// written the same. In the last case "b" replaces the value of "B" but keeps its first place: B=1,
// A=2, b=3 gives "B=3&A=2". A single empty ID gives empty text, while ID set to "x" then "" gives
// "ID=".
TEST(HttpValues, EmptyValuesAndOrder)
{
    struct Case
    {
        std::vector<std::pair<QByteArray, QByteArray>> sets;
        QByteArray text;
    };
    const Case cases[] = {
        {{{"ACTION", "HELLO"}, {"ID", "x1"}}, "ACTION=HELLO&ID=x1"},
        {{{"ID", ""}}, ""},
        {{{"ID", "x"}, {"ID", ""}}, "ID="},
        {{{"B", "1"}, {"A", "2"}, {"b", "3"}}, "B=3&A=2"},
    };
    for (const Case &c : cases) {
        TRdHttpValues v;
        for (const auto &s : c.sets)
            v.setValue(s.first, s.second);
        EXPECT_EQ(v.Text(), c.text);
        TRdHttpValues parsed;
        parsed.setText(c.text);
        EXPECT_EQ(parsed.Text(), c.text);
    }
    // With an empty query the URI is the file name alone; a first value adds "?" and the query
    // text.
    TRdRequest r;
    r.setFileName("/$rdgate");
    EXPECT_EQ(r.URI(), "/$rdgate");
    r.Query().setValue("ACTION", "START");
    EXPECT_EQ(r.URI(), "/$rdgate?ACTION=START");
}

// With a content length of 3, writing a fourth byte throws inside the begin event; the three bytes
// already written still go out, and the server answers "abc".
TEST_F(RequestQueue, WritingBeyondASetContentLengthFails)
{
    QString message;
    auto req = makeReq("x", rec);
    req->setContentLength(3);
    req->OnBegin = [&](TRdDataClient *c) {
        c->Write("abc");
        try {
            c->Write("d");
        } catch (const ERdClientError &e) {
            message = e.Message();
        }
    };
    client.PostRequest(std::move(req));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(message, QStringLiteral("Error! Sending more data out than specified in header."));
    EXPECT_EQ(server.log(), (std::vector<std::string>{"recv abc", "answer abc"}));
}

// The server closes the connection after its first answer; the second request goes out on a new
// connection and both still complete.
TEST_F(RequestQueue, ServerClosingAfterAnswerReconnectsForTheNext)
{
    server.server.injectFault({testsupport::FaultKind::CloseAfterResponse, "*", 1});
    client.PostRequest(makeReq("one", rec));
    client.PostRequest(makeReq("two", rec));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"done one echo:one", "done two echo:two"}));
    EXPECT_EQ(server.server.connectionsAccepted(), 2u);
}

TEST(RequestQueueErrors, RefusedConnectionLeavesRequestsAndWaitReportsConnectionError)
{
    // A port that was just free: nothing listens there.
    uint16_t port;
    {
        EchoServer tmp;
        port = tmp.port();
    }
    TRdHttpClient client;
    client.setServerAddr(QStringLiteral("127.0.0.1"));
    client.setServerPort(QString::number(port));
    client.setMultiThreaded(true);
    client.setAutoConnect(true);
    std::atomic<int> fails{0};
    client.OnConnectFail = [&](TRdDataClient *) { ++fails; };
    Recorder rec;
    client.PostRequest(makeReq("x", rec));
    // WaitForCompletionEx reports the failed connect as an exception where WaitForCompletion would
    // only return a result.
    try {
        client.WaitForCompletionEx(false, 10);
        FAIL() << "no error";
    } catch (const ERdWaitForCompletion &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("WaitForCompletionEx: Connection error."));
    }
    EXPECT_EQ(fails.load(), 1);
    // A failed connect leaves the request queued; only DisconnectNow(true) removes it.
    EXPECT_EQ(client.RequestCount(), 1);
    client.DisconnectNow(true);
    EXPECT_EQ(client.RequestCount(), 0);
}

TEST_F(RequestQueue, WaitTimesOutAndDisconnectNowInterruptsAHeldRequest)
{
    client.PostRequest(makeReq("HOLDx", rec));
    ASSERT_TRUE(server.waitHeld());
    try {
        // A 1 s wait cannot end while the server holds the answer, so it throws the time-out; the
        // request itself stays open until DisconnectNow aborts it.
        client.WaitForCompletionEx(false, 1);
        FAIL() << "no time-out";
    } catch (const ERdWaitForCompletion &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("WaitForCompletionEx: Request timed out."));
    }
    client.DisconnectNow(true);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"abort HOLDx"}));
    // Releasing the held answer last lets the server's handler finish after the client has gone.
    server.releaseAll();
}

TEST_F(RequestQueue, MainThreadWaitKeepsSynchronisedHandlersRunning)
{
    int argc = 1;
    char name[] = "test";
    char *argv[] = {name, nullptr};
    // The application object is made on the test thread, which makes this thread the main thread
    // for rd::inMainThread and for Sync.
    QCoreApplication app(argc, argv);
    std::atomic<bool> ranInMain{false};
    auto req = makeReq("sync", rec);
    // Sync is called from the worker's done event; the lambda must run on the main thread while
    // that thread sits in WaitForCompletion, which ranInMain checks.
    req->OnDone = [&](TRdDataClient *c) { c->Sync([&] { ranInMain = rd::inMainThread(); }); };
    client.PostRequest(std::move(req));
    ASSERT_TRUE(client.WaitForCompletion(false, 10));
    EXPECT_TRUE(ranInMain.load());
    client.DisconnectNow(true);
}

}

namespace {

// Without setMultiThreaded the client runs each request inside PostRequest on the caller's thread,
// so the client is idle as soon as the posts return.
TEST(RequestQueueSingleThread, WithoutWorkerThreadRequestsRunInTheCaller)
{
    EchoServer server;
    TRdHttpClient client;
    client.setServerAddr(QStringLiteral("127.0.0.1"));
    client.setServerPort(QString::number(server.port()));
    client.setAutoConnect(true);
    Recorder rec;
    std::thread::id doneIn;
    auto req = makeReq("inline", rec);
    // This done event replaces the recording one, so "inline" adds nothing to rec and only
    // "second" is logged.
    req->OnDone = [&](TRdDataClient *) { doneIn = std::this_thread::get_id(); };
    client.PostRequest(std::move(req));
    client.PostRequest(makeReq("second", rec));
    EXPECT_EQ(doneIn, std::this_thread::get_id());
    EXPECT_TRUE(client.isIdle());
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"done second echo:second"}));
    client.DisconnectNow(true);
}


// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it stays pending until the client gives up.
class SaturatedListener
{
public:
    SaturatedListener()
    {
        // Binding port 0 on loopback lets the system choose a free port, read back by getsockname.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // Four non-blocking connects fill the accept queue of a zero backlog without holding up
        // the constructor; they stay open, never accepted, until the destructor closes them.
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
    }
    ~SaturatedListener()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
    int fd;
    uint16_t port;
    std::vector<int> fillers;
};

TEST(RequestQueueErrors, ConnectThatDoesNotCompleteInTimeIsAFailedConnect)
{
    SaturatedListener listener;
    TRdHttpClient client;
    client.setServerAddr(QStringLiteral("127.0.0.1"));
    client.setServerPort(QString::number(listener.port));
    client.setMultiThreaded(true);
    client.setAutoConnect(true);
    TRdTimeoutParams t;
    // The connect time-out is set to 1; the 20 s wait below outlasts it by far, so the wait must
    // end with the connect error.
    t.AfterConnecting = 1;
    client.setTimeout(t);
    std::atomic<int> fails{0}, connects{0};
    client.OnConnectFail = [&](TRdDataClient *) { ++fails; };
    client.OnConnect = [&](TRdDataClient *) { ++connects; };
    Recorder rec;
    client.PostRequest(makeReq("x", rec));
    // The wait outlasts the connect time-out by far; it must end with the error.
    try {
        client.WaitForCompletionEx(false, 20);
        FAIL() << "no error";
    } catch (const ERdWaitForCompletion &e) {
        EXPECT_EQ(e.Message(), QStringLiteral("WaitForCompletionEx: Connection error."));
    }
    EXPECT_EQ(fails.load(), 1);
    // OnConnect never fires for the pending connect, and the request stays queued until
    // DisconnectNow(true).
    EXPECT_EQ(connects.load(), 0);
    EXPECT_EQ(client.RequestCount(), 1);
    client.DisconnectNow(true);
    EXPECT_EQ(client.RequestCount(), 0);
}

// A forward HTTP proxy on loopback: relays every accepted connection to the
// target named in the first request line and counts the absolute-form
// request lines it relayed.
class RelayProxy
{
public:
    RelayProxy()
    {
        // The proxy listens on a port the system picks, and a thread accepts connections until the
        // destructor sets stop.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { run(); });
    }
    ~RelayProxy()
    {
        stop = true;
        acceptor.join();
        for (auto &t : relays)
            t.join();
        ::close(fd);
    }
    int requests()
    {
        std::lock_guard<std::mutex> l(lock);
        int n = 0;
        for (qsizetype i = seen.indexOf("POST http://"); i >= 0; i = seen.indexOf("POST http://", i + 1))
            ++n;
        return n;
    }
    int connections = 0;
    uint16_t port;

private:
    void run()
    {
        // Polling with a 50 ms limit lets the loop see stop soon after the destructor sets it.
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections;
            // Each accepted connection gets its own relay thread, kept so the destructor can join
            // it.
            relays.emplace_back([this, c] { relay(c); });
        }
    }
    // Reads until the first request line is complete, connects to the target it names, forwards
    // what was read, then copies bytes both ways until either side closes or stop is set.
    void relay(int c)
    {
        QByteArray head;
        char buf[8192];
        while (!head.contains("\r\n") && !stop) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
                ::close(c);
                return;
            }
            head.append(buf, n);
        }
        // "POST http://host:port/path HTTP/1.1"
        const qsizetype s = head.indexOf("http://") + 7;
        const QByteArray hostPort = head.mid(s, head.indexOf('/', s) - s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(hostPort.mid(hostPort.lastIndexOf(':') + 1).toInt()));
        ::inet_pton(AF_INET, hostPort.left(hostPort.lastIndexOf(':')).constData(), &a.sin_addr);
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(u);
            ::close(c);
            return;
        }
        // The first request line is recorded before it is forwarded, so the first request is
        // counted like the later ones.
        record(head);
        ::write(u, head.constData(), head.size());
        while (!stop) {
            pollfd p[2]{{c, POLLIN, 0}, {u, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error is read as well, so read returns 0 or less and the relay
                // stops.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                // Only bytes from the client are recorded, so answers from the target never add to
                // the count.
                if (i == 0)
                    record(QByteArray(buf, n));
                ::write(i == 0 ? u : c, buf, size_t(n));
            }
            if (closed)
                break;
        }
        ::close(u);
        ::close(c);
    }
    void record(const QByteArray &b)
    {
        std::lock_guard<std::mutex> l(lock);
        seen += b;
    }

    int fd;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::vector<std::thread> relays;
    std::mutex lock;
    QByteArray seen;
};

TEST_F(RequestQueue, ProxySettingsSendRequestsThroughTheProxyUnlessBypassed)
{
    struct Case
    {
        bool useProxy;
        QString bypass;
        int viaProxy;
    };
    // With the proxy both requests pass through it (2); without it none do; a bypass naming the
    // server's address sends both directly despite the proxy setting.
    const Case cases[] = {
        {true, QString(), 2},
        {false, QString(), 0},
        {true, QStringLiteral("127.0.0.1"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.useProxy ? "proxy, bypass '" + c.bypass.toStdString() + "'" : std::string("no proxy"));
        // A new proxy for each case keeps the counts of one case out of the next.
        RelayProxy proxy;
        TRdHttpClient cl;
        cl.setServerAddr(QStringLiteral("127.0.0.1"));
        cl.setServerPort(QString::number(server.port()));
        cl.setMultiThreaded(true);
        cl.setAutoConnect(true);
        cl.setUseProxy(c.useProxy);
        // The login settings are copied, changed and written back through setUserLogin.
        auto login = cl.UserLogin();
        login.ProxyAddr = QStringLiteral("127.0.0.1:") + QString::number(proxy.port);
        login.ProxyBypass = c.bypass;
        cl.setUserLogin(login);
        Recorder r;
        cl.PostRequest(makeReq("one", r));
        cl.PostRequest(makeReq("two", r));
        ASSERT_TRUE(cl.WaitForCompletion(false, 10));
        EXPECT_EQ(r.get(), (std::vector<std::string>{"done one echo:one", "done two echo:two"}));
        EXPECT_EQ(proxy.requests(), c.viaProxy);
        cl.DisconnectNow(true);
    }
}

}
