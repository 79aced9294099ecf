/*
 * Runs the gateway program as a child process in its own temporary directory, with a config, data
 * directory and access log there. A test calls addAccount before start; start launches the program
 * on a free port and blocks until the port file written by the program gives the real port. stop
 * ends it with SIGTERM and reports a clean exit, and the destructor kills whatever is still
 * running.
 */
#pragma once
// The real suvento-gateway program on a free loopback port, for tests.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

class GatewayProcess
{
public:
    // Written into the config at construction; clients pass the same value as their data key.
    static constexpr const char *DataKey = "ChaveDeTesteDoGateway";

    // holdMs is passed as --get-hold-ms on every start.
    explicit GatewayProcess(int holdMs = 1500) : FHoldMs(holdMs)
    {
        // The config exists before any account is added or the program is started.
        QFile cfg(FDir.filePath("gw.ini"));
        cfg.open(QIODevice::WriteOnly);
        cfg.write(QByteArray("data_key = ") + DataKey + "\npassword_separator = -#-\n");
    }
    ~GatewayProcess() { kill(); }

    QString exe() const { return QStringLiteral(SUVENTO_GATEWAY_EXE); }
    QStringList common() const
    {
        // The low PBKDF2 iteration count keeps account hashing fast.
        return {"--config", FDir.filePath("gw.ini"), "--data-dir", FDir.path(), "--pbkdf2-iterations", "1000"};
    }

    bool addAccount(const QString &name, const QString &pwd)
    {
        QProcess p;
        p.start(exe(), common() + QStringList{"account", "add", name});
        // The password goes to the account command on standard input, ended by a newline.
        p.write((pwd + "\n").toUtf8());
        p.closeWriteChannel();
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }

    // Options added to every start (TLS certificate and key, ...).
    void setExtraArgs(const QStringList &args) { FExtra = args; }

    // Starts on port (0: a free one) and waits until it listens.
    bool start(int port = 0)
    {
        // A port file left from an earlier start would give a stale port.
        QFile::remove(FDir.filePath("port"));
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.start(exe(), common() + QStringList{"--port", QString::number(port), "--port-file",
                                                  FDir.filePath("port"), "--get-hold-ms", QString::number(FHoldMs),
                                                  "--access-log", FDir.filePath("access.log")} +
                                    FExtra);
        if (!FProc.waitForStarted(10000))
            return false;
        // Polls every 50 ms, up to 600 times (30 s). It gives up at once if the process exits
        // first.
        for (int i = 0; i < 600; ++i) {
            QFile f(FDir.filePath("port"));
            if (f.open(QIODevice::ReadOnly)) {
                FPort = f.readAll().trimmed().toInt();
                // An empty or partly written file reads as 0, so polling goes on.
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
        // A process that never started, or has already ended, counts as a clean stop.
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
