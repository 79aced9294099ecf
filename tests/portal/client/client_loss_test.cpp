// Two portal clients and the real suvento-gateway with a relay between them
// that loses connections: while both "Get" calls are held, with the answer
// of a "Get" on its way, while a "Put" is in flight, during the key
// handshake, and on the client's side only (the gateway does not hear of
// it). Both clients recover without an error event and every message
// arrives exactly once, in order.
#include "portal/rdPortalHttpCli.h"
#include "recording_module.h"
#include "support/GatewayProcess.h"
#include "support/HttpRelay.h"
#include "support/Wait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using testsupport::Fault;
using testsupport::FaultKind;
using testsupport::GatewayProcess;
using testsupport::HttpRelay;

namespace {

const QString Cust = "USUARIO|LOSS0001|Padaria Central|CAIXA01|";
const QString CustPwd = "Padaria Central-#-CAIXA01";
const QString Att = "Atendente";
const QString AttPwd = "senha-forte";

struct Peer
{
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    RecordingModule rec;
    ~Peer()
    {
        rec.setClient(nullptr);
        client.reset();
    }
    // The chat lines received from user, in order.
    QStringList received(const QString &user) const
    {
        QStringList out;
        for (const QString &l : rec.lines())
            if (l.startsWith("Data " + user + " chat "))
                out << l.mid(QString("Data " + user + " chat ").size());
        return out;
    }
    QStringList errors() const
    {
        QStringList out;
        for (const QString &l : rec.lines())
            if (l.startsWith("ev:Error") || l.startsWith("ev:FatalError"))
                out << l;
        return out;
    }
};

TRdFunctionInfo *msg(const QString &t)
{
    auto *f = new TRdFunctionInfo("chat");
    f->setAsText("t", t);
    return f;
}

class PortalConnectionLoss : public ::testing::Test
{
protected:
    // holdMs: how long the gateway holds an empty "Get".
    void start(int holdMs = 60000)
    {
        gw = std::make_unique<GatewayProcess>(holdMs);
        ASSERT_TRUE(gw->addAccount(Att, AttPwd));
        ASSERT_TRUE(gw->start());
        relay = std::make_unique<HttpRelay>(uint16_t(gw->port()));
        att = peer(Att, AttPwd, false, true);
        cust = peer(Cust, CustPwd, true, false);
    }
    // What the relay passed on and what the client was told, for failures.
    std::string trace(const Peer &p) const
    {
        QStringList out = p.rec.lines();
        for (const auto &r : relay->seen())
            out << QString::fromStdString("relay: " + r.action + " ID=" + r.id);
        return out.join('\n').toStdString();
    }
    void logIn()
    {
        att->client->setActive(true);
        ASSERT_TRUE(att->rec.waitFor("ev:Start")) << trace(*att);
        cust->client->setActive(true);
        ASSERT_TRUE(cust->rec.waitFor("ev:Start")) << trace(*cust);
        ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedIn " + Cust));
    }
    void TearDown() override
    {
        if (cust)
            cust->client->setActive(false);
        if (att)
            att->client->setActive(false);
    }

    std::unique_ptr<Peer> peer(const QString &user, const QString &pwd, bool visible, bool notify)
    {
        auto p = std::make_unique<Peer>();
        TRdHttpPortalClient &c = *p->client;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(relay->port()));
        c.setGate_Timeout(10);
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setRetryFirstLogin(5);
        c.setRetryOtherCalls(5);
        c.setLoginUserName(user);
        c.setLoginPassword(pwd);
        c.setUserVisible(visible);
        c.setUserNotify(notify);
        p->rec.setClient(&c);
        p->rec.watch(c);
        return p;
    }

    // Both sides send count messages (tagged) and each receives the other's
    // in order, once; neither hears of an error.
    void exchange(const QString &tag, int count)
    {
        QStringList fromCust, fromAtt;
        for (int i = 1; i <= count; ++i) {
            fromCust << tag + "c" + QString::number(i);
            fromAtt << tag + "a" + QString::number(i);
            cust->client->SendToUser(nullptr, Att, msg(fromCust.last()));
            att->client->SendToUser(nullptr, Cust, msg(fromAtt.last()));
        }
        ASSERT_TRUE(att->rec.waitFor("Data " + Cust + " chat " + fromCust.last(), 60000)) << gw->accessLog().toStdString();
        ASSERT_TRUE(cust->rec.waitFor("Data " + Att + " chat " + fromAtt.last(), 60000)) << gw->accessLog().toStdString();
        sent += fromCust;
        answered += fromAtt;
        EXPECT_EQ(att->received(Cust), sent);
        EXPECT_EQ(cust->received(Att), answered);
        EXPECT_EQ(att->errors(), QStringList());
        EXPECT_EQ(cust->errors(), QStringList());
    }

    // Waits until both "Get" calls are held at the gateway and nothing else
    // is under way.
    void bothGetsHeld()
    {
        ASSERT_TRUE(relay->waitInFlight(2, 30000));
    }

    std::unique_ptr<GatewayProcess> gw;
    std::unique_ptr<HttpRelay> relay;
    std::unique_ptr<Peer> att, cust;
    QStringList sent, answered;
};

TEST_F(PortalConnectionLoss, ConnectionsCutWhileBothGetsAreHeld)
{
    start();
    logIn();
    exchange("before", 2);
    bothGetsHeld();
    relay->cutAll();
    exchange("after", 3);
    // The gateway let go of each held call as its connection closed, not
    // only once the client came back (or, when an answer was on its way at
    // the cut, gave that answer again).
    const QString log = gw->accessLog();
    for (const QString &user : {Att, Cust})
        EXPECT_TRUE(log.contains("get released user=" + user + " reason=closed") ||
                    log.contains("resent user=" + user + " "))
            << log.toStdString();
}

TEST_F(PortalConnectionLoss, AnswerOfAGetLostOnTheWay)
{
    start();
    logIn();
    exchange("before", 1);
    bothGetsHeld();
    // The next answers to the held calls never arrive; the messages in them
    // come again with the "Get" sent once more.
    relay->dropAnswersInFlight();
    exchange("lost", 3);
    exchange("after", 2);
    EXPECT_TRUE(gw->accessLog().contains("resent user=")) << gw->accessLog().toStdString();
}

TEST_F(PortalConnectionLoss, AnswerOfAPutLostOnTheWay)
{
    start();
    logIn();
    exchange("before", 1);
    // The next call to arrive is usually a "Put": the gateway routes its
    // rows, its answer is lost, and the client sends it again. Another call
    // may come first on a slow run, so the fault is set again until a "Put"
    // took it; every round must deliver exactly once all the same.
    // The repeat may reach the gateway just after the rows were delivered.
    const auto repeated = [this] {
        return testsupport::waitUntil([this] { return gw->accessLog().contains("repeated put user="); }, 5000);
    };
    bool seen = false;
    for (int round = 1; round <= 4 && !seen; ++round) {
        bothGetsHeld();
        relay->injectFault(Fault{FaultKind::DropBeforeResponse, "", 1});
        exchange("put" + QString::number(round) + "-", 3);
        seen = repeated();
    }
    EXPECT_TRUE(seen) << gw->accessLog().toStdString();
    exchange("after", 2);
}

TEST_F(PortalConnectionLoss, ConnectionsCutDuringTheHandshake)
{
    start();
    // The first answers of each handshake step and of the first call are
    // lost: each client starts its handshake over.
    relay->injectFault(Fault{FaultKind::DropBeforeResponse, "HELLO", 1});
    relay->injectFault(Fault{FaultKind::DropBeforeResponse, "START", 2});
    relay->injectFault(Fault{FaultKind::DropBeforeHandling, "", 1});
    logIn();
    exchange("after", 3);
}

TEST_F(PortalConnectionLoss, ClientSideCutTheGatewayDoesNotHearOf)
{
    // The gateway cannot know that the held "Get" is lost; the same call
    // coming again on the session tells it, and it lets the old one go at
    // once: one allowed repost is enough.
    start();
    att->client->setRetryOtherCalls(1);
    cust->client->setRetryOtherCalls(1);
    logIn();
    exchange("before", 1);
    bothGetsHeld();
    relay->cutAll(true);
    exchange("after", 3);
}

TEST_F(PortalConnectionLoss, BusyAnswersOfAnotherGatewayAfterAClientSideCut)
{
    // Another gateway may still be busy with the lost "Get" and answer the
    // calls that follow with a wrong-key or server-error status; the client
    // reads them as the remote-call rules say (new handshake, repost) and
    // goes on without an error and without losing or doubling a message.
    start();
    logIn();
    exchange("before", 1);
    for (int status : {409, 417, 500}) {
        SCOPED_TRACE(status);
        bothGetsHeld();
        relay->cutAll(true);
        auto left = std::make_shared<std::atomic<int>>(2);
        relay->setRaw([status, left](const testsupport::HttpRequestInfo &, testsupport::HttpAnswer &a) {
            if (left->fetch_sub(1) <= 0)
                return false;
            a.status = status;
            return true;
        });
        exchange("s" + QString::number(status) + "-", 2);
        relay->setRaw(nullptr);
        EXPECT_LE(left->load(), 0);
    }
    exchange("after", 2);
}

}  // namespace
