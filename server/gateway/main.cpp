// suvento-gateway: the remote-support gateway program.

#include "GatewayOptions.h"
#include "PortalCore.h"
#include "PortalDispatcher.h"
#include "PortalStore.h"
#include "RpcHttpServer.h"
#include "RpcService.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace gateway;
using namespace gateway::portal;

namespace {

// One line per event, with a UTC time stamp; flushed at once.
class AccessLog
{
public:
    bool open(const QString &path)
    {
        if (path.isEmpty())
            return true;
        FFile = std::fopen(path.toLocal8Bit().constData(), "a");
        return FFile != nullptr;
    }
    ~AccessLog()
    {
        if (FFile)
            std::fclose(FFile);
    }
    void write(const QString &line)
    {
        const QByteArray out = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + ' ' + line + '\n').toUtf8();
        std::lock_guard<std::mutex> g(FLock);
        std::FILE *f = FFile ? FFile : stderr;
        std::fwrite(out.constData(), 1, size_t(out.size()), f);
        std::fflush(f);
    }

private:
    std::mutex FLock;
    std::FILE *FFile = nullptr;
};

QString readPasswordLine()
{
    termios old{};
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        std::cerr << "Password: " << std::flush;
        termios quiet = old;
        quiet.c_lflag &= tcflag_t(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Every logged-in user holds a connection or two: use all the descriptors
// the hard limit allows. Returns the soft limit in force.
rlim_t raiseFileLimit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 0;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            return want.rlim_cur;
    }
    return r.rlim_cur;
}

int accountCommand(const GatewayOptions &o, PortalStore &store)
{
    const QStringList &c = o.command;
    if (c.size() == 2 && c[1] == "list") {
        for (const QString &n : store.accounts())
            std::cout << n.toStdString() << "\n";
        return 0;
    }
    if (c.size() == 3 && c[1] == "add") {
        if (c[2].startsWith("USUARIO|")) {
            std::cerr << "suvento-gateway: names beginning with USUARIO| are customers, not accounts\n";
            return 2;
        }
        const QString pwd = readPasswordLine();
        if (pwd.isEmpty()) {
            std::cerr << "suvento-gateway: empty password\n";
            return 2;
        }
        store.setAccount(c[2], pwd, o.pbkdf2Iterations);
        std::cout << "account " << c[2].toStdString() << " stored\n";
        return 0;
    }
    if (c.size() == 3 && c[1] == "remove") {
        if (!store.removeAccount(c[2])) {
            std::cerr << "suvento-gateway: no account " << c[2].toStdString() << "\n";
            return 1;
        }
        std::cout << "account " << c[2].toStdString() << " removed\n";
        return 0;
    }
    std::cerr << GatewayUsage;
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    GatewayOptions o;
    QString error;
    if (!parseGatewayOptions(args, o, error)) {
        std::cerr << "suvento-gateway: " << error.toStdString() << "\n\n" << GatewayUsage;
        return 2;
    }
    if (o.help) {
        std::cout << GatewayUsage;
        return 0;
    }
    if (!o.command.isEmpty() && o.command[0] != "account") {
        std::cerr << "suvento-gateway: unknown command " << o.command[0].toStdString() << "\n\n" << GatewayUsage;
        return 2;
    }
    if (!QDir().mkpath(o.dataDir)) {
        std::cerr << "suvento-gateway: cannot create " << o.dataDir.toStdString() << "\n";
        return 1;
    }

    try {
        PortalStore store(QDir(o.dataDir).filePath(QStringLiteral("gateway.db")));
        if (o.pbkdf2Iterations > 0)
            store.setDefaultIterations(o.pbkdf2Iterations);
        if (!o.command.isEmpty())
            return accountCommand(o, store);

        AccessLog log;
        if (!log.open(o.accessLog)) {
            std::cerr << "suvento-gateway: cannot open the access log " << o.accessLog.toStdString() << "\n";
            return 1;
        }
        if (o.passwordSeparator.isEmpty())
            log.write(QStringLiteral("warning no password separator: customers are refused"));
        if (o.dataKey.isEmpty() && o.encryption != "off")
            log.write(QStringLiteral("warning no data key: the first handshake message travels in the clear"));

        // Signals are taken by this thread alone (sigtimedwait below), so
        // block them before any other thread starts.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        const rlim_t files = raiseFileLimit();

        PortalConfig pc;
        pc.passwordSeparator = o.passwordSeparator;
        pc.getHoldMs = o.getHoldMs;
        pc.idleTimeoutMs = o.idleTimeoutMs;
        pc.queueMaxItems = o.queueItems;
        pc.queueMaxBytes = o.queueBytes;
        pc.throttle.freeFailuresPerName = o.loginFreeFailures;
        pc.throttle.maxDelaySec = o.loginMaxDelaySec;
        PortalCore core(pc, &store, [&log](const QString &line) { log.write(line); });
        auto dispatcher = std::make_shared<PortalDispatcher>(core);

        RpcServiceConfig rc;
        rc.secureKey = rdcode::narrow(o.dataKey);
        rc.encryption = o.encryption == "off"    ? EncryptionMode::Off
                        : o.encryption == "required" ? EncryptionMode::Required
                                                     : EncryptionMode::On;
        rc.sessionIdleSec = o.sessionIdleSec;
        RpcService service(rc, dispatcher);

        HttpServerConfig hc;
        hc.address = o.address.toStdString();
        hc.port = uint16_t(o.port);
        hc.threads = o.threads;
        hc.certFile = o.certFile.toStdString();
        hc.keyFile = o.keyFile.toStdString();
        // Longer than the held "Get", so a waiting client is not cut off.
        hc.readTimeoutSec = std::max(120, o.getHoldMs / 1000 + 60);
        HttpServer server(hc, service.handler());
        try {
            server.start();
        } catch (const std::exception &e) {
            log.write(QStringLiteral("error cannot listen on %1:%2: %3").arg(o.address).arg(o.port).arg(e.what()));
            return 1;
        }
        log.write(QStringLiteral("start address=%1 port=%2 tls=%3 encryption=%4 data=%5 files=%6")
                      .arg(o.address)
                      .arg(server.port())
                      .arg(o.certFile.isEmpty() ? "off" : "on")
                      .arg(o.encryption, o.dataDir)
                      .arg(files == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(qulonglong(files))));
        // Written last: whoever waits for it finds the start logged.
        if (!o.portFile.isEmpty()) {
            QSaveFile pf(o.portFile);
            if (pf.open(QIODevice::WriteOnly)) {
                pf.write(QByteArray::number(server.port()) + "\n");
                pf.commit();
            }
        }

        int sig = 0;
        while (sig == 0) {
            timespec tick{1, 0};
            int got = sigtimedwait(&stopSignals, nullptr, &tick);
            if (got > 0)
                sig = got;
            service.expireIdle();
        }
        log.write(QStringLiteral("stop signal=%1").arg(sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP"));
        core.shutdown();  // held "Get" calls are answered first
        dispatcher->stop();
        server.stop();
        service.closeAll();
        log.write(QStringLiteral("stopped"));
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "suvento-gateway: " << e.what() << "\n";
        return 1;
    }
}
