// The remote-call client's threads and lifetimes: result handlers destroyed
// during a delivery, events synchronised into the main thread, a connection
// destroyed while its worker waits for the main thread, and the ping.

#include "QtPrinters.h"
#include "support/RpcTestServer.h"

#include "rd/rdCliModule.h"
#include "rd/rdHttpCli.h"
#include "rd/rdMainThread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using testsupport::RpcTestServer;

namespace {

// The main thread's application object for one test.
struct App
{
    int argc = 1;
    char name[5] = "test";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Processes the main thread's events until done() (at most 30 s).
template <typename F>
bool pumpUntil(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ModuleThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<RpcTestServer>(RpcTestServer::makeConfig(testsupport::EncryptionMode::Off));
        client = std::make_unique<TRdHttpClient>();
        client->setServerAddr(QStringLiteral("127.0.0.1"));
        client->setServerPort(QString::number(server->port()));
        client->setMultiThreaded(true);
        client->setAutoConnect(true);
        module.setClient(client.get());
        module.setModuleFileName(QStringLiteral("$rdgate"));
        module.setAutoSessions(true);
    }
    void TearDown() override
    {
        if (client)
            client->DisconnectNow(true);
        module.setClient(nullptr);
    }
    void echo(TRdResult *h)
    {
        module.Data().NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("hi"));
        module.Call(h);
    }

    std::unique_ptr<RpcTestServer> server;
    std::unique_ptr<TRdHttpClient> client;
    TRdClientModule module;
};

// Says when its own part has been destroyed.
struct DyingHandler : TRdResult
{
    std::atomic<bool> *destroying = nullptr;
    ~DyingHandler() override { *destroying = true; }
};

TEST_F(ModuleThreads, AHandlerDestroyedDuringItsDeliveryWaitsForIt)
{
    std::atomic<bool> delivering{false}, destroying{false}, handlerWhole{false};
    auto *h = new DyingHandler;
    h->destroying = &destroying;
    h->OnReturn = [&, h](TRdDataClient *, TRdValue &, TRdValue *) {
        delivering = true;
        while (!destroying)
            std::this_thread::yield();
        // The handler's members are still there while its delivery runs.
        handlerWhole = !h->OnAborted && !h->OnPrepare;
    };
    echo(h);
    while (!delivering)
        std::this_thread::yield();
    delete h;
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    EXPECT_TRUE(handlerWhole.load());
}

TEST_F(ModuleThreads, AnEventThatThrowsInASynchronisedDeliveryLeavesAutoSyncEventsOn)
{
    App app;
    module.setAutoSyncEvents(true);
    std::atomic<bool> thrown{false};
    module.OnResponseError = [&](TRdDataClient *) {
        if (!thrown.exchange(true))
            throw std::runtime_error("handler failed");
    };
    server->setRaw([](const testsupport::HttpRequestInfo &, testsupport::HttpAnswer &a) {
        a.status = 500;
        return true;
    });
    TRdResult failing;
    echo(&failing);
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    ASSERT_TRUE(thrown.load());
    EXPECT_TRUE(module.AutoSyncEvents());

    server->setRaw(nullptr);
    std::atomic<int> inMain{0}, elsewhere{0};
    TRdResult h;
    h.OnReturn = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++(rd::inMainThread() ? inMain : elsewhere); };
    echo(&h);
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    EXPECT_EQ(inMain.load(), 1);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(ModuleThreads, DestroyingTheConnectionWhileItsWorkerWaitsForTheMainThreadReturns)
{
    App app;
    module.setAutoSyncEvents(true);
    std::atomic<bool> syncing{false};
    // The last step on the worker before the response goes to the main thread.
    client->OnResponseData = [&](TRdDataClient *) { syncing = true; };
    std::atomic<int> returns{0};
    TRdResult h;
    h.OnReturn = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++returns; };
    echo(&h);
    // The main thread processes no events here, so the worker stays blocked.
    while (!syncing)
        std::this_thread::yield();
    client.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(returns.load(), 0);
}

TEST_F(ModuleThreads, PingRunsInTheMainThreadWithSynchronisedEvents)
{
    App app;
    module.setAutoSyncEvents(true);
    module.setAutoSessionsPing(1);
    std::atomic<int> pings{0}, pingsInMain{0}, results{0};
    module.OnPing = [&](TRdDataClient *, TRdValue &v) {
        ++pings;
        pingsInMain += rd::inMainThread() ? 1 : 0;
        v.NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("ping"));
    };
    module.OnPingResult = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++results; };
    TRdResult h;
    echo(&h);
    ASSERT_TRUE(pumpUntil([&] { return results.load() > 0; }));
    EXPECT_EQ(pingsInMain.load(), pings.load());
    module.setAutoSessionsPing(0);
}

TEST_F(ModuleThreads, APingArmedOnAConnectionThatGoesAwayNeverUsesIt)
{
    module.setAutoSessionsPing(1);
    std::atomic<int> results{0};
    module.OnPing = [](TRdDataClient *, TRdValue &v) {
        v.NewFunction(QStringLiteral("Echo"))->setAsString(QStringLiteral("x"), QStringLiteral("ping"));
    };
    module.OnPingResult = [&](TRdDataClient *, TRdValue &, TRdValue *) { ++results; };
    TRdResult h;
    echo(&h);
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    // The session is open and a ping armed on this connection: it goes.
    client.reset();
    auto other = std::make_unique<TRdHttpClient>();
    other->setServerAddr(QStringLiteral("127.0.0.1"));
    other->setServerPort(QString::number(server->port()));
    other->setMultiThreaded(true);
    other->setAutoConnect(true);
    module.setClient(other.get());
    echo(&h);
    ASSERT_TRUE(module.WaitForCompletion(false, 20));
    // The pings that follow travel on the new connection only.
    for (int i = 0; i < 3000 && results.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(results.load(), 1);
    module.setAutoSessionsPing(0);
    other->DisconnectNow(true);
    module.setClient(nullptr);
}

// A call into the main thread with a time limit: withdrawn when the main
// thread is itself waiting for the caller, and run when it serves events.
TEST(MainThreadCalls, ACallTheMainThreadDoesNotTakeInTimeIsWithdrawn)
{
    App app;
    std::atomic<int> ran{0};
    std::atomic<bool> taken{true};
    std::thread blocked([&] { taken = rd::runOnMainThreadWithin([&] { ++ran; }, std::chrono::milliseconds(50)); });
    blocked.join();
    EXPECT_FALSE(taken);
    // Its queued hand-over does nothing once the main thread gets to it.
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);

    std::atomic<bool> done{false};
    std::thread served([&] {
        taken = rd::runOnMainThreadWithin([&] { ++ran; }, std::chrono::seconds(30));
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }));
    served.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(ran, 1);
}

}
