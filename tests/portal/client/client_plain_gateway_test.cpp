// The portal client against answers that any gateway may give where ours
// gives more: the real suvento-gateway behind a relay that answers some
// calls itself (unenciphered sessions, so the relay can read and answer
// them).
#include "portal/rdPortalHttpCli.h"
#include "recording_module.h"
#include "support/GatewayProcess.h"
#include "support/HttpRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using testsupport::GatewayProcess;
using testsupport::HttpAnswer;
using testsupport::HttpRelay;
using testsupport::HttpRequestInfo;

namespace {

const QString Cust = "USUARIO|PLAN0001|Padaria Central|CAIXA01|";
const QString CustPwd = "Padaria Central-#-CAIXA01";
const QString Att = "Atendente";
const QString AttPwd = "senha-forte";

// The name of the one function a call request carries, or "".
QString callName(const HttpRequestInfo &r)
{
    if (!r.action.empty())
        return QString();
    try {
        std::unique_ptr<TRdValue> v = TRdValue::FromCode(r.body);
        auto *f = v ? dynamic_cast<TRdFunctionInfo *>(v->GetObject()) : nullptr;
        return f ? f->FunctionName() : QString();
    } catch (const std::exception &) {
        return QString();
    }
}

class PlainGateway : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gw.addAccount(Att, AttPwd));
        ASSERT_TRUE(gw.start());
        relay = std::make_unique<HttpRelay>(uint16_t(gw.port()));
    }
    void TearDown() override
    {
        client->setActive(false);
        rec.setClient(nullptr);
        client.reset();
        att.setActive(false);
        attRec.setClient(nullptr);
    }
    // The customer's client as the customer's program sets it up; in the
    // clear when asked, so that the relay can read and answer its calls.
    void configure(bool clear)
    {
        setUp(*client, rec, Cust, CustPwd, clear);
        client->setUserVisible(true);
        client->setGwStoreParams(true);
        client->setRetryOtherCalls(10);
    }
    void setUp(TRdHttpPortalClient &c, RecordingModule &r, const QString &user, const QString &pwd, bool clear)
    {
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(relay->port()));
        c.setGate_Timeout(10);
        c.setDataEncrypt(clear ? 0 : 16);
        c.setDataForceEncrypt(!clear);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setLoginUserName(user);
        c.setLoginPassword(pwd);
        r.setClient(&c);
        r.watch(c);
    }
    // The relay answers calls named name with the code of answer.
    void answerCalls(const QString &name, const std::function<void(TRdValue &)> &answer)
    {
        TRdValue v;
        answer(v);
        const QByteArray body = v.asCode();
        relay->setRaw([name, body](const HttpRequestInfo &r, HttpAnswer &a) {
            if (callName(r) != name)
                return false;
            a.status = 200;
            a.body = body;
            return true;
        });
    }

    GatewayProcess gw{60000};
    std::unique_ptr<HttpRelay> relay;
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    RecordingModule rec;
    TRdHttpPortalClient att;
    RecordingModule attRec;
};

// A user with nothing stored may be answered with no record at all; the
// start goes on as with an empty one.
TEST_F(PlainGateway, StoredParametersAnsweredWithoutARecordStillStart)
{
    const struct
    {
        const char *what;
        std::function<void(TRdValue &)> answer;
    } cases[] = {
        {"null", [](TRdValue &) {}},
        {"false", [](TRdValue &v) { v.setAsBoolean(false); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        client->setActive(false);
        rec.setClient(nullptr);
        client = std::make_unique<TRdHttpPortalClient>();
        rec.clear();
        client->setGRestrictAccess(true);  // the empty answer clears it
        configure(true);
        answerCalls("User.Get", k.answer);
        client->setActive(true);
        ASSERT_TRUE(rec.waitFor("ev:Start")) << rec.lines().join('\n').toStdString();
        EXPECT_TRUE(client->Active());
        EXPECT_TRUE(client->GParamsLoaded());
        EXPECT_FALSE(client->GRestrictAccess());
        const QStringList l = rec.lines();
        EXPECT_LT(l.indexOf("ev:Params"), l.indexOf("ev:LogIn"));
        EXPECT_TRUE(l.filter("ev:Error").isEmpty() && l.filter("ev:FatalError").isEmpty()) << l.join('\n').toStdString();
    }
}

// A gateway that closes the connection after every answer, as an HTTP/1.0
// server does: each call goes on a new connection, also before the login
// succeeded, when a failed call is not sent again. Such a close ends the
// connection in the ordinary way; it is not a lost connection (which would
// hold the next call back for the reconnection delay).
TEST_F(PlainGateway, ConnectionClosedAfterEveryAnswer)
{
    relay->injectFault(testsupport::Fault{testsupport::FaultKind::CloseAfterResponse, "*", 1 << 30});
    setUp(att, attRec, Att, AttPwd, false);
    att.setUserNotify(true);
    att.setActive(true);
    ASSERT_TRUE(attRec.waitFor("ev:Start")) << attRec.lines().join('\n').toStdString();
    configure(false);
    std::atomic<int> lost{0};
    for (TRdDataClient *c : {client->CliGet(), client->CliPut()})
        c->OnConnectLost = [&lost](TRdDataClient *) { ++lost; };
    client->setActive(true);
    ASSERT_TRUE(rec.waitFor("ev:Start")) << rec.lines().join('\n').toStdString();
    ASSERT_TRUE(attRec.waitFor("ev:UserLoggedIn " + Cust));
    for (const QString &t : {"um", "dois"}) {
        auto *f = new TRdFunctionInfo("chat");
        f->setAsText("t", t);
        client->SendToUser(nullptr, Att, f);
        ASSERT_TRUE(attRec.waitFor("Data " + Cust + " chat " + t));
    }
    EXPECT_GT(relay->connectionsAccepted(), 10u);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_TRUE(rec.lines().filter("ev:Error").isEmpty()) << rec.lines().join('\n').toStdString();
}

}  // namespace
