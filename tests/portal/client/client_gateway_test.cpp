// Portal clients through a running suvento-gateway: login, visibility,
// groups, messages, stored parameters across a restart, take-over, refused
// logins and a gateway that goes away.
#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"
#include "recording_module.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <memory>

#include <sys/resource.h>

using testsupport::GatewayProcess;

namespace {

const QString Cust = "USUARIO|ABCD1234|Padaria Central|CAIXA01|";
const QString CustPwd = "Padaria Central-#-CAIXA01";

// Creates one QCoreApplication for the whole test program unless one already exists, and destroys
// it after the last test; argc and argv are static so they outlive it.
class AppEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "portal_client_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};
const auto *env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

struct Peer
{
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    RecordingModule rec;
    // The body runs before any member is destroyed: it detaches the recorder, then destroys the
    // client while the recorder still exists. Left to the default order, rec, declared later,
    // would be destroyed before client.
    ~Peer()
    {
        rec.setClient(nullptr);
        client.reset();
    }
};

// Builds a "chat" call with its text in field "t"; the receiving recorder shows it as "Data
// <sender> chat <t>".
TRdFunctionInfo *msg(const QString &t)
{
    auto *f = new TRdFunctionInfo("chat");
    f->setAsText("t", t);
    return f;
}

class PortalClientGateway : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gw.addAccount("Atendente", "senha-forte"));
        ASSERT_TRUE(gw.start());
    }

    // The client stays inactive until setActive(true); it is aimed at the local gateway's port
    // with forced encryption under the shared key, and the recorder is attached and watching
    // before any event can arrive.
    std::unique_ptr<Peer> peer(const QString &user, const QString &pwd, bool visible, bool notify,
                               bool storeParams = false)
    {
        auto p = std::make_unique<Peer>();
        TRdHttpPortalClient &c = *p->client;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(gw.port()));
        c.setGate_Timeout(10);
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setLoginUserName(user);
        c.setLoginPassword(pwd);
        c.setUserVisible(visible);
        c.setUserNotify(notify);
        c.setGwStoreParams(storeParams);
        p->rec.setClient(&c);
        p->rec.watch(c);
        return p;
    }

    GatewayProcess gw;
};

TEST_F(PortalClientGateway, TwoClientsSeeEachOtherFormAGroupAndExchangeMessages)
{
    // The attendant is invisible but notified, the customer visible and not notified, so only the
    // attendant hears the other's login.
    auto att = peer("Atendente", "senha-forte", false, true);
    TRdRecord info;
    info.setAsText("nome", "Padaria");
    auto cust = peer(Cust, CustPwd, true, false, true);
    cust->client->setLoginUserInfo(&info);

    // The attendant starts first so it is already logged in when the customer arrives and can hear
    // its login.
    att->client->setActive(true);
    ASSERT_TRUE(att->rec.waitFor("ev:Start"));
    cust->client->setActive(true);
    ASSERT_TRUE(cust->rec.waitFor("ev:Start"));
    EXPECT_TRUE(cust->client->Active());
    // Parameters first, then the login, then the start.
    QStringList evs;
    for (const QString &l : cust->rec.lines())
        if (l.startsWith("ev:"))
            evs << l;
    EXPECT_EQ(evs, (QStringList{"ev:Params", "ev:LogIn", "ev:Start"}));

    ASSERT_TRUE(att->rec.waitFor("UserLoggedIn " + Cust + " info=Padaria"));
    ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedIn " + Cust));

    // The customer admits the attendant to its group: both sides hear it.
    cust->client->AddUserToMyGroup(nullptr, "Atendente", "chat");
    ASSERT_TRUE(cust->rec.waitFor("UserJoinedMyGroup chat Atendente"));
    ASSERT_TRUE(cust->rec.waitFor("ev:UserJoinedMyGroup chat Atendente"));
    ASSERT_TRUE(att->rec.waitFor("JoinedUsersGroup chat " + Cust + " info=Padaria"));

    // Messages to a user and to the group arrive in order.
    cust->client->SendToUser(nullptr, "Atendente", msg("1"));
    cust->client->SendToUser(nullptr, "Atendente", msg("2"));
    cust->client->SendToMyGroup(nullptr, "chat", msg("3"));
    att->client->SendToUser(nullptr, Cust, msg("oi"));
    ASSERT_TRUE(att->rec.waitFor("Data " + Cust + " chat 3"));
    ASSERT_TRUE(cust->rec.waitFor("Data Atendente chat oi"));
    QStringList got;
    for (const QString &l : att->rec.lines())
        if (l.startsWith("Data "))
            got << l;
    EXPECT_EQ(got, (QStringList{"Data " + Cust + " chat 1", "Data " + Cust + " chat 2", "Data " + Cust + " chat 3"}));

    // The attendant leaves; the customer adds it again and then disbands.
    att->client->LeaveUserGroup(nullptr, Cust, "chat");
    ASSERT_TRUE(att->rec.waitFor("LeftUsersGroup chat " + Cust));
    ASSERT_TRUE(cust->rec.waitFor("UserLeftMyGroup chat Atendente"));
    cust->client->AddUserToMyGroup(nullptr, "Atendente", "chat");
    cust->client->RemoveUserFromMyGroup(nullptr, "Atendente", "chat");
    ASSERT_TRUE(att->rec.waitFor("ev:LeftUsersGroup chat " + Cust));
    cust->client->AddUserToMyGroup(nullptr, "Atendente", "ft");
    cust->client->DisbandMyGroup(nullptr, "ft");
    ASSERT_TRUE(att->rec.waitFor("LeftUsersGroup ft " + Cust));
    ASSERT_TRUE(cust->rec.waitFor("UserLeftMyGroup ft Atendente"));

    // Logout: the customer hears it, the attendant sees it go.
    cust->client->setActive(false);
    // Active turns false as soon as setActive(false) returns; the LogOut event arrives later,
    // hence the wait.
    EXPECT_FALSE(cust->client->Active());
    EXPECT_TRUE(cust->rec.waitFor("ev:LogOut"));
    ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedOut " + Cust));

    att->client->setActive(false);
    EXPECT_TRUE(att->rec.waitFor("ev:LogOut"));
    EXPECT_TRUE(gw.stop());
    const QString log = gw.accessLog();
    EXPECT_TRUE(log.contains("login user=Atendente"));
    EXPECT_FALSE(log.contains("senha-forte"));
    EXPECT_FALSE(log.contains(CustPwd));
}

TEST_F(PortalClientGateway, SendCycleRunsOncePerPutAndStatusEventsFollowTheConnections)
{
    auto att = peer("Atendente", "senha-forte", false, true);
    auto cust = peer(Cust, CustPwd, true, false);
    std::atomic<int> statusGet{0}, statusPut{0};
    // Counters are atomic because the client runs multithreaded and the callbacks may come from
    // other threads.
    cust->client->OnStatusGet = [&](TRdHttpPortalClient *, TRdPHttpConnStatus s) {
        if (s == rdccSending)
            ++statusGet;
    };
    cust->client->OnStatusPut = [&](TRdHttpPortalClient *, TRdPHttpConnStatus s) {
        if (s == rdccSending)
            ++statusPut;
    };
    att->client->setActive(true);
    ASSERT_TRUE(att->rec.waitFor("ev:Start"));
    cust->client->setActive(true);
    ASSERT_TRUE(cust->rec.waitFor("ev:Start"));

    // A module with something to send adds it in the send cycle, before the
    // "Put" it rides on; the cycle runs at most once per "Put".
    std::atomic<int> pending{3};
    // pending-- yields the old value: the first cycle sends "ciclo3", then "ciclo2", then
    // "ciclo1", leaving 0 so check turns false and execute stops.
    cust->rec.check = [&] { return pending > 0; };
    cust->rec.execute = [&](TRdDataClient *Sender) {
        const int n = pending--;
        cust->client->SendToUser(Sender, "Atendente", msg("ciclo" + QString::number(n)));
    };
    cust->client->SendPing(nullptr);
    // "ciclo1" is sent last, so once it arrives the other two must have arrived; each counted once
    // shows no repeat, and three executions show no extra cycle after check went false.
    ASSERT_TRUE(att->rec.waitFor("Data " + Cust + " chat ciclo1"));
    EXPECT_EQ(att->rec.count("Data " + Cust + " chat ciclo3"), 1);
    EXPECT_EQ(att->rec.count("Data " + Cust + " chat ciclo2"), 1);
    EXPECT_EQ(cust->rec.executed, 3);
    EXPECT_GT(statusGet.load(), 0);
    EXPECT_GT(statusPut.load(), 0);
    cust->client->setActive(false);
    att->client->setActive(false);
}

TEST_F(PortalClientGateway, MessagesKeepFlowingWhileTheCallCounterWraps)
{
    auto a = peer(Cust, CustPwd, true, false);
    auto b = peer("Atendente", "senha-forte", false, true);
    a->client->setActive(true);
    b->client->setActive(true);
    ASSERT_TRUE(a->rec.waitFor("ev:Start"));
    ASSERT_TRUE(b->rec.waitFor("ev:Start"));
    // One message per "Put" and per "Get": well past 99 counted calls.
    for (int i = 1; i <= 120; ++i) {
        // Waiting for each message before sending the next makes every one ride its own round, so
        // the 120 rounds really happen.
        a->client->SendToUser(nullptr, "Atendente", msg(QString::number(i)));
        ASSERT_TRUE(b->rec.waitFor("Data " + Cust + " chat " + QString::number(i))) << i;
    }
    EXPECT_TRUE(a->client->Active());
    EXPECT_TRUE(b->client->Active());
    EXPECT_EQ(b->rec.count("ev:Error LOGGED OUT"), 0);
    a->client->setActive(false);
    b->client->setActive(false);
}

TEST_F(PortalClientGateway, StoredParametersSurviveAGatewayRestart)
{
    auto cust = peer(Cust, CustPwd, true, false, true);
    cust->client->setActive(true);
    ASSERT_TRUE(cust->rec.waitFor("ev:Start"));
    cust->client->setGUsers({"Atendente", "Supervisor"});
    cust->client->setGRestrictAccess(true);
    cust->client->setGUsers({"Atendente"});
    // A ping makes one more "Put" round: the stored calls went before it.
    cust->client->setActive(false);
    // Stopping the gateway only after LogOut lets the stored calls go out first.
    ASSERT_TRUE(cust->rec.waitFor("ev:LogOut"));

    const int port = gw.port();
    ASSERT_TRUE(gw.stop());
    ASSERT_TRUE(gw.start(port));

    auto again = peer(Cust, CustPwd, true, false, true);
    again->client->setActive(true);
    ASSERT_TRUE(again->rec.waitFor("ev:Start"));
    // The new login loads the last value set, not the earlier two-user list.
    EXPECT_EQ(again->client->GUsers(), QStringList{"Atendente"});
    EXPECT_TRUE(again->client->GRestrictAccess());
    EXPECT_TRUE(again->client->GParamsLoaded());
}

TEST_F(PortalClientGateway, SecondLoginTakesOverAndTheFirstHearsLoggedOut)
{
    auto first = peer("Atendente", "senha-forte", false, true);
    first->client->setActive(true);
    ASSERT_TRUE(first->rec.waitFor("ev:Start"));
    auto second = peer("Atendente", "senha-forte", false, true);
    second->client->setActive(true);
    ASSERT_TRUE(second->rec.waitFor("ev:Start"));
    // The first client hears a plain error, not a fatal one, and ends inactive while the second
    // stays active.
    ASSERT_TRUE(first->rec.waitFor("ev:Error LOGGED OUT"));
    EXPECT_FALSE(first->client->Active());
    EXPECT_EQ(first->rec.count("ev:FatalError LOGGED OUT"), 0);
    EXPECT_TRUE(second->client->Active());
}

TEST_F(PortalClientGateway, RefusedLoginIsFatal)
{
    auto bad = peer("Atendente", "errada", false, true);
    bad->client->setActive(true);
    ASSERT_TRUE(bad->rec.waitFor("ev:FatalError Invalid user name or password."));
    EXPECT_TRUE(bad->rec.lines().contains("FatalError Invalid user name or password."));
    EXPECT_FALSE(bad->client->Active());
}

TEST_F(PortalClientGateway, KilledGatewayGivesUnableToConnectAndARestartWorks)
{
    auto att = peer("Atendente", "senha-forte", false, true);
    att->client->setActive(true);
    ASSERT_TRUE(att->rec.waitFor("ev:Start"));
    const int port = gw.port();
    gw.kill();
    ASSERT_TRUE(att->rec.waitFor("ev:Error Unable to connect to the Gateway.", 60000));
    EXPECT_FALSE(att->client->Active());

    ASSERT_TRUE(gw.start(port));
    // Clearing drops the old "ev:Start", so the wait below can only match the new start.
    att->rec.clear();
    att->client->setActive(true);
    ASSERT_TRUE(att->rec.waitFor("ev:Start", 60000));
    EXPECT_TRUE(att->client->Active());
}

TEST_F(PortalClientGateway, GatewayThatStaysAwayEndsInUnableToConnectAfterTheRetries)
{
    // Every failed attempt to reach the gateway counts against the repost
    // limit, also while a call waits to be sent again.
    struct Case
    {
        const char *name;
        bool downAtLogin;
        int retryFirst, retryOther;
    };
    const Case cases[] = {
        {"killed while logged in, call waiting to be re-sent", false, 0, 3},
        {"down at login", true, 2, 3},
        {"down at login, no retries", true, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto att = peer("Atendente", "senha-forte", false, true);
        att->client->setRetryFirstLogin(c.retryFirst);
        att->client->setRetryOtherCalls(c.retryOther);
        const int port = gw.port();
        // The port is read before the kill so each case restarts the gateway on the same port.
        if (c.downAtLogin)
            gw.kill();
        att->client->setActive(true);
        if (!c.downAtLogin) {
            ASSERT_TRUE(att->rec.waitFor("ev:Start"));
            gw.kill();
        }
        ASSERT_TRUE(att->rec.waitFor("ev:Error Unable to connect to the Gateway.", 120000));
        EXPECT_FALSE(att->client->Active());
        // ev:Start appears once when the kill came after login, and never when the gateway was
        // down from the start.
        EXPECT_EQ(att->rec.count("ev:Start"), c.downAtLogin ? 0 : 1);
        // Destroying the peer before restarting lets the next case begin with a fresh client.
        att.reset();
        ASSERT_TRUE(gw.start(port));
    }
}

TEST_F(PortalClientGateway, RestartedGatewayHasTheClientStartAgainAndLeavesNoLoginBehind)
{
    auto cust = peer(Cust, CustPwd, true, false, true);
    // A large repost allowance keeps the client retrying while the gateway is down, so it reaches
    // the restarted one instead of ending in "Unable to connect".
    cust->client->setRetryOtherCalls(30);
    cust->client->setActive(true);
    ASSERT_TRUE(cust->rec.waitFor("ev:Start"));

    const int port = gw.port();
    gw.kill();
    ASSERT_TRUE(gw.start(port));
    // The new gateway cannot continue the old login (nor knows it was
    // visible): the re-sent calls hear "LOGGED OUT" and no login is made.
    ASSERT_TRUE(cust->rec.waitFor("ev:Error LOGGED OUT", 120000));
    EXPECT_FALSE(cust->client->Active());
    EXPECT_EQ(cust->rec.count("ev:FatalError LOGGED OUT"), 0);
    EXPECT_FALSE(gw.accessLog().contains("relogin user=" + Cust)) << gw.accessLog().toStdString();

    // Starting again (what the window does) makes the customer visible.
    auto att = peer("Atendente", "senha-forte", false, true);
    att->client->setActive(true);
    ASSERT_TRUE(att->rec.waitFor("ev:Start"));
    // Clearing drops the first "ev:Start", so the wait below needs the new one.
    cust->rec.clear();
    cust->client->setActive(true);
    ASSERT_TRUE(cust->rec.waitFor("ev:Start", 60000));
    ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedIn " + Cust, 60000));
    // And its logout ends that login for the others at once.
    cust->client->setActive(false);
    ASSERT_TRUE(att->rec.waitFor("ev:UserLoggedOut " + Cust, 60000));
    att->client->setActive(false);
}

TEST(GatewayProgram, RaisesItsOpenFileLimitToTheHardLimit)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // If the hard limit were 256 or less, setting the soft limit to 256 would already match it,
    // and the check could not tell a raise from the inherited value.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256)
        GTEST_SKIP() << "hard limit too low to tell";
    // The program inherits a low soft limit from this process.
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    GatewayProcess gw;
    const bool started = gw.start();
    // The limit is restored right after start, before the ASSERT can leave the test, so later
    // tests in this process keep the old limit.
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(started);

    QFile limits(QStringLiteral("/proc/%1/limits").arg(gw.pid()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    QString line;
    for (const QByteArray &l : limits.readAll().split('\n'))
        if (l.startsWith("Max open files"))
            line = QString::fromLatin1(l).simplified();
    const QStringList f = line.split(' ');  // Max open files SOFT HARD files
    ASSERT_GE(f.size(), 5) << line.toStdString();
    // A line such as "Max open files 1024 4096 files" splits into Max, open, files, 1024, 4096,
    // files: f[3] is the soft limit, f[4] the hard one, and they must match.
    EXPECT_EQ(f[3], f[4]) << line.toStdString();
    // The gateway records the limit it ended with in its access log.
    EXPECT_TRUE(gw.accessLog().contains("files=" + f[3])) << gw.accessLog().toStdString();
    EXPECT_TRUE(gw.stop());
}

}
