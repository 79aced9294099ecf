// The real suvento-gateway with real portal clients: what a customer login
// may reach, and how failed logins slow down.
#include "portal/rdPortalHttpCli.h"
#include "portal/client/recording_module.h"
#include "support/GatewayProcess.h"

#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using testsupport::GatewayProcess;

namespace {

const QString Att = "Atendente";
const QString AttPwd = "senha-forte";

QString customer(const QString &id)
{
    return "USUARIO|" + id + "|Padaria Central|CAIXA" + id + "|";
}

QString customerPwd(const QString &id)
{
    return QString("Padaria Central") + GatewayProcess::PasswordSeparator + "CAIXA" + id;
}

struct Peer
{
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    RecordingModule rec;
    ~Peer()
    {
        client->setActive(false);
        rec.setClient(nullptr);
        client.reset();
    }
    // Lines about user: data from, notifications naming it.
    QStringList about(const QString &user) const
    {
        QStringList out;
        for (const QString &l : rec.lines())
            if (l.contains(user))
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

class GatewayAccess : public ::testing::Test
{
protected:
    void start(const QStringList &extra = {})
    {
        gw = std::make_unique<GatewayProcess>(60000);
        gw->setExtraArgs(extra);
        ASSERT_TRUE(gw->addAccount(Att, AttPwd));
        ASSERT_TRUE(gw->start());
    }
    std::unique_ptr<Peer> peer(const QString &user, const QString &pwd, bool visible, bool notify)
    {
        auto p = std::make_unique<Peer>();
        TRdHttpPortalClient &c = *p->client;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(gw->port()));
        c.setDataEncrypt(16);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setLoginUserName(user);
        c.setLoginPassword(pwd);
        c.setUserVisible(visible);
        c.setUserNotify(notify);
        p->rec.setClient(&c);
        p->rec.watch(c);
        return p;
    }
    std::unique_ptr<Peer> loggedIn(const QString &user, const QString &pwd, bool visible, bool notify)
    {
        auto p = peer(user, pwd, visible, notify);
        p->client->setActive(true);
        EXPECT_TRUE(p->rec.waitFor("ev:Start")) << user.toStdString();
        return p;
    }
    // Everything the gateway queued for p before now has arrived.
    void settle(Peer &att, Peer &p, const QString &tag)
    {
        att.client->SendToUser(nullptr, p.client->LoginUserName(), msg(tag));
        ASSERT_TRUE(p.rec.waitFor("Data " + Att + " chat " + tag)) << gw->accessLog().toStdString();
    }

    std::unique_ptr<GatewayProcess> gw;
};

TEST_F(GatewayAccess, ACustomerReachesOnlyAttendants)
{
    start();
    auto att = loggedIn(Att, AttPwd, true, true);
    const QString a = customer("A0000001"), b = customer("B0000002"), c = customer("C0000003");
    auto pb = loggedIn(b, customerPwd("B0000002"), true, true);
    auto pa = loggedIn(a, customerPwd("A0000001"), true, true);
    auto pc = loggedIn(c, customerPwd("C0000003"), true, false);
    ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedIn " + c));
    // A listens: it hears of the attendant, of no other customer, whether
    // visible before it or after.
    ASSERT_TRUE(pa->rec.waitFor("ev:UserLoggedIn " + Att));

    // A writes to B and to the attendant, adds B and then the attendant to
    // a group of its own and writes to that group.
    pa->client->SendToUser(nullptr, b, msg("to b"));
    pa->client->AddUserToMyGroup(nullptr, b, "sala");
    pa->client->AddUserToMyGroup(nullptr, Att, "sala");
    pa->client->SendToMyGroup(nullptr, "sala", msg("to the group"));
    pa->client->SendToUser(nullptr, a, msg("to itself"));
    pa->client->SendToUser(nullptr, Att, msg("to the attendant"));
    ASSERT_TRUE(att->rec.waitFor("Data " + a + " chat to the attendant")) << gw->accessLog().toStdString();
    EXPECT_TRUE(att->rec.lines().contains("Data " + a + " chat to the group"));
    EXPECT_TRUE(pa->rec.waitFor("Data " + a + " chat to itself"));
    EXPECT_TRUE(att->rec.lines().contains("JoinedUsersGroup sala " + a));
    EXPECT_TRUE(pa->rec.waitFor("UserJoinedMyGroup sala " + Att));

    // The attendant's rows reach customers as before.
    settle(*att, *pa, "marker a");
    settle(*att, *pb, "marker b");
    settle(*att, *pc, "marker c");
    EXPECT_TRUE(pa->about(b).isEmpty()) << pa->about(b).join("\n").toStdString();
    EXPECT_TRUE(pa->about(c).isEmpty()) << pa->about(c).join("\n").toStdString();
    EXPECT_TRUE(pb->about(a).isEmpty()) << pb->about(a).join("\n").toStdString();
    EXPECT_TRUE(pc->about(a).isEmpty()) << pc->about(a).join("\n").toStdString();
    // B listens too and heard of A, C, neither of them.
    EXPECT_TRUE(pb->about(c).isEmpty()) << pb->about(c).join("\n").toStdString();
    // The row to B and the one adding B, in one "Put" or two.
    int refused = 0;
    const QRegularExpression line("refused rows user=" + QRegularExpression::escape(a) + " rows=(\\d+) ");
    for (const auto &m : line.globalMatch(gw->accessLog()))
        refused += m.captured(1).toInt();
    EXPECT_EQ(refused, 2) << gw->accessLog().toStdString();
}

TEST_F(GatewayAccess, FailedLoginsSlowDownUntilOneSucceeds)
{
    start({"--login-free-failures", "3", "--login-max-delay-sec", "2"});
    const QRegularExpression refusal("login refused user=" + Att + " peer=127\\.0\\.0\\.1( delay=(\\d+)s)?\n");
    auto refusals = [&] {
        QList<int> delays;  // 0: refused without a delay
        for (const auto &m : refusal.globalMatch(gw->accessLog()))
            delays << m.captured(2).toInt();
        return delays;
    };
    // One login attempt: "ev:Start" or the text of its fatal error.
    auto attempt = [](Peer &p) {
        p.rec.clear();
        p.client->setActive(true);
        for (int i = 0; i < 2000; ++i) {
            if (p.rec.waitFor("ev:Start", 10))
                return QString("ev:Start");
            const QStringList fatal = p.rec.lines().filter(QRegularExpression("^ev:FatalError "));
            if (!fatal.isEmpty())
                return fatal.first();
        }
        return QString("no answer");
    };
    // Three failures are free; the fourth sets the first wait.
    auto bad = peer(Att, "adivinha", false, false);
    int n = 0;
    while (!refusals().contains(1) && n < 10) {
        ASSERT_EQ(attempt(*bad), "ev:FatalError Invalid user name or password.") << gw->accessLog().toStdString();
        ++n;
    }
    EXPECT_EQ(n, 4);
    EXPECT_EQ(refusals(), QList<int>({0, 0, 0, 1}));

    // The right password is refused, unchecked, until the wait is over.
    auto good = peer(Att, AttPwd, false, false);
    int throttled = 0;
    for (QString r; (r = attempt(*good)) != "ev:Start" && throttled < 100; ++throttled) {
        ASSERT_TRUE(r.startsWith("ev:FatalError Too many failed logins; try again in ")) << r.toStdString();
        QThread::msleep(100);
    }
    ASSERT_TRUE(good->client->Active());
    EXPECT_EQ(gw->accessLog().count("login throttled user=" + Att), throttled);
    good->client->setActive(false);

    // The success cleared the count: the next failures are free again.
    ASSERT_EQ(attempt(*bad), "ev:FatalError Invalid user name or password.");
    EXPECT_EQ(refusals(), QList<int>({0, 0, 0, 1, 0})) << gw->accessLog().toStdString();
}

}  // namespace
