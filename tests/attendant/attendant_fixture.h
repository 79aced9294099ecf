#pragma once
// A running suvento-gateway with an attendant account, customer-side portal
// clients and an in-process attendant console, for the console's tests.

#include "attendant/AttendantConsole.h"
#include "attendant/AttendantRunner.h"
#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

using testsupport::GatewayProcess;

namespace attendant_test {

inline const QString AttUser = QStringLiteral("Atendente");
inline const QString AttPwd = QStringLiteral("senha-forte");

struct CustomerName
{
    QString user, pwd;
};
inline CustomerName customerName(const QString &id, const QString &company, const QString &computer)
{
    return {QStringLiteral("USUARIO|%1|%2|%3|").arg(id, company, computer), company + QStringLiteral("-#-") + computer};
}

class AppEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "attendant_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};

// Runs the application's events until pred holds; false after ms.
inline bool spinUntil(const std::function<bool()> &pred, int ms = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A customer's portal client set up as the customer's program sets it:
// visible, stored parameters loaded first (so both sides log in and a
// logout ends the login at once), encrypted, events on this thread.
inline std::unique_ptr<TRdHttpPortalClient> customerClient(int port, const CustomerName &n)
{
    auto c = std::make_unique<TRdHttpPortalClient>();
    c->setAutoSyncEvents(true);
    c->setMultiThreaded(true);
    c->setGateAddr(QStringLiteral("127.0.0.1"));
    c->setGatePort(QString::number(port));
    c->setGate_Timeout(10);
    c->setDataEncrypt(16);
    c->setDataForceEncrypt(true);
    c->setDataSecureKey(QString::fromLatin1(GatewayProcess::DataKey));
    c->setLoginUserName(n.user);
    c->setLoginPassword(n.pwd);
    c->setUserVisible(true);
    c->setGwStoreParams(true);
    return c;
}

class AttendantFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gw.addAccount(AttUser, AttPwd));
        ASSERT_TRUE(gw.start());
    }

    attendant::ConsoleSettings settings() const
    {
        attendant::ConsoleSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = QString::number(gw.port());
        s.user = AttUser;
        s.password = AttPwd;
        s.dataKey = QString::fromLatin1(GatewayProcess::DataKey);
        s.connectTimeoutSec = 10;
        s.downloadFolder = work.filePath(QStringLiteral("recebidos"));
        return s;
    }

    // Logs a customer in and waits until it runs its receive loop.
    std::unique_ptr<TRdHttpPortalClient> loginCustomer(const CustomerName &n)
    {
        auto c = customerClient(gw.port(), n);
        bool started = false;
        c->OnStart = [&started](TAbsPortalClient *, TRdValue *) { started = true; };
        c->setActive(true);
        EXPECT_TRUE(spinUntil([&] { return started; })) << n.user.toStdString();
        c->OnStart = nullptr;
        return c;
    }

    GatewayProcess gw;
    QTemporaryDir work;
};

// An in-process console with a runner printing JSON into a buffer.
struct RunnerUnderTest
{
    RunnerUnderTest(const attendant::ConsoleSettings &s, attendant::RunnerOptions o) : console(s)
    {
        o.json = true;
        out.open(QIODevice::WriteOnly);
        runner = std::make_unique<attendant::AttendantRunner>(console, o, out);
        runner->OnFinished = [this](int st) { status = st; };
    }
    ~RunnerUnderTest()
    {
        runner.reset();
        console.stop();
    }
    bool done(int ms = 30000) { return spinUntil([this] { return status >= 0; }, ms); }
    QList<QJsonObject> events() const
    {
        QList<QJsonObject> out;
        for (const QByteArray &l : buffer().split('\n'))
            if (!l.isEmpty())
                out << QJsonDocument::fromJson(l).object();
        return out;
    }
    QStringList kinds() const
    {
        QStringList out;
        for (const QJsonObject &o : events())
            out << o.value("event").toString();
        return out;
    }
    QByteArray buffer() const { return out.data(); }

    attendant::AttendantConsole console;
    QBuffer out;
    std::unique_ptr<attendant::AttendantRunner> runner;
    int status = -1;
};

}  // namespace attendant_test
