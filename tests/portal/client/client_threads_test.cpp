// The gateway client's threads and lifetimes: inline mode on the caller's
// thread, and settings changed by the window's thread while a connection
// thread logs in.
#include "support/GatewayProcess.h"
#include "portal/rdPortalHttpCli.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::GatewayProcess;

namespace {

// A loopback port where nothing listens: connects are refused at once.
quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The connections' reconnection waits pass a thousand times faster.
void runFast(TRdHttpPortalClient &c)
{
    const auto start = std::chrono::steady_clock::now();
    for (TRdHttpClient *cli : {c.CliGet(), c.CliPut()})
        cli->setClock([start] { return start + (std::chrono::steady_clock::now() - start) * 1000; });
}

// Processes the main thread's events until done() or 30 s.
template <typename F>
bool pumpUntil(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

TEST(PortalClientInline, StartReturnsWhileTheGatewayIsDownAndItsRetriesRunFromTheEventLoop)
{
    TRdHttpPortalClient c;  // MultiThreaded off: everything on this thread
    runFast(c);
    c.setGateAddr("127.0.0.1");
    c.setGatePort(QString::number(closedPort()));
    c.setLoginUserName("Cliente");
    c.setLoginPassword("senha");
    c.setRetryFirstLogin(2);
    QStringList errors;
    c.OnError = [&](TAbsPortalClient *, const QString &m) { errors << m; };
    std::atomic<int> reconnects{0};
    c.CliGet()->OnReconnect = [&](TRdDataClient *) { ++reconnects; };

    c.setActive(true);
    // Back on the caller after the first refused connect; the two retries
    // follow from the event loop.
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(reconnects.load(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList{"Unable to connect to the Gateway."});
    EXPECT_EQ(reconnects.load(), 2);
    EXPECT_TRUE(c.CliGet()->isIdle());
    EXPECT_FALSE(c.Active());
}

}
