#pragma once
// The real suvento-gateway program on a free loopback port, with its own
// data folder, configuration and access log, for tests and benchmarks.

#include "support/Process.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace testsupport {

class GatewayProcess
{
public:
    static constexpr const char *DataKey = "ChaveDeTesteDoGateway";
    static constexpr const char *PasswordSeparator = "-#-";

    explicit GatewayProcess(int holdMs = 1500) : FHoldMs(holdMs)
    {
        QFile cfg(FDir.filePath("gw.ini"));
        cfg.open(QIODevice::WriteOnly);
        cfg.write(QByteArray("data_key = ") + DataKey + "\npassword_separator = " + PasswordSeparator + "\n");
    }
    ~GatewayProcess() { kill(); }
    GatewayProcess(const GatewayProcess &) = delete;
    GatewayProcess &operator=(const GatewayProcess &) = delete;

    static QString program() { return QStringLiteral(SUVENTO_GATEWAY_EXE); }
    QStringList common() const
    {
        return {"--config", FDir.filePath("gw.ini"), "--data-dir", FDir.path(), "--pbkdf2-iterations", "1000"};
    }
    QString dataDir() const { return FDir.path(); }

    bool addAccount(const QString &name, const QString &pwd)
    {
        return runProgram(program(), common() + QStringList{"account", "add", name}, nullptr, (pwd + "\n").toUtf8())
               == 0;
    }

    // Options added to every start (TLS certificate and key, ...).
    void setExtraArgs(const QStringList &args) { FExtra = args; }

    // Starts on port (0: a free one) and waits until it listens.
    bool start(int port = 0)
    {
        QFile::remove(FDir.filePath("port"));
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.start(program(), common()
                                   + QStringList{"--port", QString::number(port), "--port-file", FDir.filePath("port"),
                                                 "--get-hold-ms", QString::number(FHoldMs), "--access-log",
                                                 FDir.filePath("access.log")}
                                   + FExtra);
        if (!FProc.waitForStarted(10000))
            return false;
        // The program writes the port file once it listens.
        for (int i = 0; i < 600; ++i) {
            QFile f(FDir.filePath("port"));
            if (f.open(QIODevice::ReadOnly)) {
                FPort = f.readAll().trimmed().toInt();
                if (FPort > 0)
                    return true;
            }
            if (FProc.state() != QProcess::Running)
                return false;
            QThread::msleep(50);
        }
        return false;
    }
    // SIGTERM; true when it ended cleanly.
    bool stop()
    {
        if (FProc.state() == QProcess::NotRunning)
            return true;
        FProc.terminate();
        return FProc.waitForFinished(20000) && FProc.exitStatus() == QProcess::NormalExit && FProc.exitCode() == 0;
    }
    void kill()
    {
        if (FProc.state() != QProcess::NotRunning) {
            FProc.kill();
            FProc.waitForFinished(10000);
        }
    }
    int port() const { return FPort; }
    // Points a portal client at a gateway on loopback port with the data
    // key, to log in as user; multi-threaded and enciphered.
    template <class Client>
    static void setUpClient(Client &c, int port, const QString &user, const QString &pwd)
    {
        c.setMultiThreaded(true);
        c.setGateAddr(QStringLiteral("127.0.0.1"));
        c.setGatePort(QString::number(port));
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(DataKey);
        c.setLoginUserName(user);
        c.setLoginPassword(pwd);
    }
    qint64 pid() const { return FProc.processId(); }
    QString accessLog() const
    {
        QFile f(FDir.filePath("access.log"));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

private:
    QTemporaryDir FDir;
    QProcess FProc;
    QStringList FExtra;
    int FPort = 0;
    int FHoldMs;
};

}  // namespace testsupport
