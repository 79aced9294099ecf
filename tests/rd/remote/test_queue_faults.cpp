// The request queue's error paths on an in-memory transport: the n-th
// connect or request fails, looped over n, on a worker thread and inline.

#include "MemoryTransport.h"
#include "QtPrinters.h"

#include "rd/rdDataCli.h"

#include "EventLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using Fault = MemoryTransport::Fault;

// Waits of the queue (reconnection) pass a thousand times faster.
TRdScheduler::Clock fastClock()
{
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) * 1000; };
}

// A clock that moves one second on every reading: whatever the queue waits
// for comes due at once, in order.
TRdScheduler::Clock jumpingClock()
{
    const auto start = std::chrono::steady_clock::now();
    auto seconds = std::make_shared<std::atomic<int>>(0);
    return [start, seconds] { return start + std::chrono::seconds(++*seconds); };
}

std::unique_ptr<TRdClientRequest> makeReq(const std::string &body, EventLog &log)
{
    auto r = std::make_unique<TRdClientRequest>();
    r->setMethod("POST");
    r->setFileName("/$rdgate");
    r->OnBegin = [body](TRdDataClient *c) { c->Write(QByteArray::fromStdString(body)); };
    r->OnDone = [&log, body](TRdDataClient *c) {
        log.add("done " + body + " " + c->Response().Read().toStdString());
    };
    r->OnAbort = [&log, body](TRdDataClient *) { log.add("abort " + body); };
    return r;
}

// Sends a failed request again up to a limit, as the remote-call client does.
class RepostLink : public TRdAbsDataClientLink
{
public:
    explicit RepostLink(int limit) : FLimit(limit) {}
    void Call_RepostCheck(TRdDataClient *Sender) override
    {
        if (Sender->Request().Reposted() < FLimit)
            Sender->Request().Repost();
        TRdAbsDataClientLink::Call_RepostCheck(Sender);
    }

private:
    int FLimit;
};

// A client connection on the in-memory transport with the gateway client's
// reconnection settings.
struct MemoryClient
{
    explicit MemoryClient(bool multiThreaded, std::shared_ptr<MemoryTransport::Script> s = nullptr)
        : script(s ? s : std::make_shared<MemoryTransport::Script>()),
          client(std::make_unique<MemoryTransport>(script))
    {
        client.setClock(fastClock());
        client.setMultiThreaded(multiThreaded);
        client.setAutoConnect(true);
        TRdReconnectParams r;
        r.ConnectError = r.ConnectFail = r.ConnectLost = true;
        r.Wait = 2;
        client.setReconnectOn(r);
    }
    std::shared_ptr<MemoryTransport::Script> script;
    TRdDataClient client;
};

const char *faultName(Fault f)
{
    switch (f) {
    case Fault::LostBeforeServer:
        return "lost before the server";
    case Fault::LostAfterServer:
        return "lost after the server";
    default:
        return "closed after the answer";
    }
}

TEST(QueueFailCount, EveryRequestEndsOnceInOrderWhicheverOperationFails)
{
    const std::vector<std::string> bodies{"a", "b", "c"};
    for (bool multi : {true, false})
        for (Fault fault : {Fault::LostBeforeServer, Fault::LostAfterServer, Fault::ClosedAfterAnswer})
            for (int reposts : {0, 1}) {
                bool triggered = true;
                for (int n = 1; triggered; ++n) {
                    SCOPED_TRACE(std::string(multi ? "worker" : "inline") + ", " + faultName(fault) + ", reposts "
                                 + std::to_string(reposts) + ", operation " + std::to_string(n));
                    ASSERT_LT(n, 30) << "the failure never stops happening";
                    MemoryClient m(multi);
                    m.script->failAt = n;
                    m.script->fault = fault;
                    RepostLink link(reposts);
                    link.setClient(&m.client);
                    EventLog log;
                    for (const std::string &b : bodies)
                        link.PostRequest(makeReq(b, log));
                    ASSERT_TRUE(m.client.WaitForCompletion(false, 30));
                    triggered = m.script->hasFailed();
                    const bool requestFailed = m.script->requestFailed();

                    const auto got = log.get();
                    ASSERT_EQ(got.size(), bodies.size());
                    bool anyAbort = false;
                    for (size_t i = 0; i < bodies.size(); ++i) {
                        const bool done = got[i] == "done " + bodies[i] + " echo:" + bodies[i];
                        const bool aborted = got[i] == "abort " + bodies[i];
                        EXPECT_TRUE(done || aborted) << got[i];
                        anyAbort |= aborted;
                    }
                    // A repost, or an answer that arrived, leaves nothing lost.
                    if (reposts > 0 || (requestFailed && fault == Fault::ClosedAfterAnswer) || !triggered)
                        EXPECT_FALSE(anyAbort);
                    // Only an answer lost after the server handled the request
                    // makes the server see a request twice.
                    const auto served = m.script->servedBodies();
                    const size_t extra = fault == Fault::LostAfterServer && reposts > 0 && requestFailed ? 1 : 0;
                    if (!anyAbort)
                        EXPECT_EQ(served.size(), bodies.size() + extra);
                    EXPECT_EQ(m.client.RequestCount(), 0);
                    m.client.DisconnectNow(true);
                }
            }
}

// Signals when the thread that first touched it ends.
struct ThreadEnd
{
    std::promise<void> *ended = nullptr;
    ~ThreadEnd()
    {
        if (ended)
            ended->set_value();
    }
};

TEST(QueueLifetime, AClientDestroyedFromItsOwnEventOnTheWorkerLetsTheWorkerEnd)
{
    auto script = std::make_shared<MemoryTransport::Script>();
    auto *client = new TRdDataClient(std::make_unique<MemoryTransport>(script));
    client->setMultiThreaded(true);
    client->setAutoConnect(true);
    std::promise<void> workerEnded;
    client->OnDisconnect = [client, ended = &workerEnded](TRdDataClient *) {
        static thread_local ThreadEnd end;
        end.ended = ended;
        delete client;
    };
    EventLog log;
    client->PostRequest(makeReq("a", log));
    ASSERT_TRUE(client->WaitForCompletion(false, 30));
    client->Disconnect();
    // The worker runs its last job and ends without touching the client.
    workerEnded.get_future().wait();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"done a echo:a"}));
}

TEST(QueueInline, PostingReturnsWhileTheServerIsDownAndWaitsDriveTheReconnects)
{
    MemoryClient m(false);
    m.client.setClock(jumpingClock());
    m.script->down = true;
    RepostLink link(2);
    link.setClient(&m.client);
    EventLog log;
    link.PostRequest(makeReq("a", log));
    // One attempt; the next ones wait for their time instead of holding the
    // caller.
    EXPECT_EQ(m.script->attempts(), 1);
    EXPECT_EQ(m.client.RequestCount(), 1);
    EXPECT_TRUE(log.get().empty());

    ASSERT_TRUE(m.client.WaitForCompletion(false, 30));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"abort a"}));
    EXPECT_EQ(m.script->attempts(), 3);
    // Nothing waits any more, so nothing connects again: a wait on the
    // jumping clock would run any reconnection left.
    EXPECT_TRUE(m.client.WaitForCompletion(false, 30));
    EXPECT_EQ(m.script->attempts(), 3);
    EXPECT_TRUE(m.client.isIdle());
}

}
