// Portal clients through a suvento-gateway that speaks TLS: a client that
// trusts the gateway's CA logs in and exchanges messages with the
// certificate verified; one that trusts another CA never gets in.
#include "support/DevstackProcess.h"
#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"
#include "recording_module.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

// A client with its recorder. The destructor unlinks the recorder and ends the client while the
// recorder still exists, because watch leaves the client's event callbacks pointing at it.
struct TlsPeer
{
    std::unique_ptr<TRdHttpPortalClient> client = std::make_unique<TRdHttpPortalClient>();
    RecordingModule rec;
    ~TlsPeer()
    {
        rec.setClient(nullptr);
        client.reset();
    }
};

// Customer login names that differ only by n, so each test's peers are told apart in the gateway
// log.
QString customer(int n)
{
    return QStringLiteral("USUARIO|TLS%1|Empresa|PC|").arg(n);
}

// Each test makes two CAs in a temporary directory and starts the gateway with the first CA's
// server certificate and key. A client trusting the second CA must therefore fail verification.
class PortalClientTls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ca = DevstackProcess::makeCa(dir.filePath("ca"));
        otherCa = DevstackProcess::makeCa(dir.filePath("other"));
        gw.setExtraArgs({"--cert", ca.serverCert, "--key", ca.serverKey});
        // The attendant's password is the same one that every peer logs in with.
        ASSERT_TRUE(gw.addAccount("Atendente", "Empresa-#-PC"));
        ASSERT_TRUE(gw.start());
    }

    // Builds a client that uses TLS trusting caFile, with forced data encryption at level 16 on
    // top, and links a watching recorder. host lets a test reach the gateway by name instead of
    // address.
    std::unique_ptr<TlsPeer> peer(const QString &user, const QString &caFile, const QString &host = "127.0.0.1")
    {
        auto p = std::make_unique<TlsPeer>();
        TRdHttpPortalClient &c = *p->client;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr(host);
        c.setGatePort(QString::number(gw.port()));
        c.setGate_Timeout(10);
        c.setGate_SSL(true);
        c.setGate_SSLCAFile(caFile);
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setLoginUserName(user);
        c.setLoginPassword("Empresa-#-PC");
        c.setUserVisible(true);
        p->rec.setClient(&c);
        p->rec.watch(c);
        return p;
    }

    QTemporaryDir dir;
    DevstackProcess::Ca ca, otherCa;
    GatewayProcess gw;
};

TEST_F(PortalClientTls, ClientsTrustingTheCaExchangeMessages)
{
    // By name and by address: the certificate names both.
    auto a = peer(customer(1), ca.caFile, "localhost");
    // The second peer logs in as the attendant, so the customer has someone to message.
    auto b = peer("Atendente", ca.caFile);  // customers reach only attendants
    a->client->setActive(true);
    b->client->setActive(true);
    ASSERT_TRUE(a->rec.waitFor("ev:Start"));
    ASSERT_TRUE(b->rec.waitFor("ev:Start"));

    auto *f = new TRdFunctionInfo("chat");
    f->setAsText("t", "por TLS");
    a->client->SendToUser(nullptr, "Atendente", f);
    ASSERT_TRUE(b->rec.waitFor("Data " + customer(1) + " chat por TLS"));

    // Both peers stop before the gateway, so that their logouts come before the access log is
    // read.
    a->client->setActive(false);
    b->client->setActive(false);
    EXPECT_TRUE(a->rec.waitFor("ev:LogOut"));
    EXPECT_TRUE(gw.stop());
    // The access log is read after the gateway has stopped, and it must mark the connection as
    // TLS.
    EXPECT_TRUE(gw.accessLog().contains("tls=on"));
}

TEST_F(PortalClientTls, ClientThatDoesNotTrustTheCaIsRefused)
{
    auto stranger = peer(customer(3), otherCa.caFile);
    stranger->client->setActive(true);
    // Certificate failure shows up as the generic connect error, so the wait is long enough for
    // every retry to run out.
    ASSERT_TRUE(stranger->rec.waitFor("ev:Error Unable to connect to the Gateway.", 60000))
        << stranger->rec.lines().join('\n').toStdString();
    // The connection says why.
    EXPECT_TRUE(stranger->client->CliGet()->LastTransportError().contains("certificate", Qt::CaseInsensitive))
        << stranger->client->CliGet()->LastTransportError().toStdString();
    EXPECT_FALSE(stranger->client->Active());
    EXPECT_EQ(stranger->rec.count("ev:Start"), 0);
    // The refused client never got far enough to log in.
    EXPECT_FALSE(gw.accessLog().contains("login user=" + customer(3)));
}

}  // namespace
