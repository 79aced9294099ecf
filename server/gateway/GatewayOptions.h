#pragma once
// Settings of the gateway program: a configuration file of "key = value"
// lines, then command-line options, which win.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace gateway::portal {

struct GatewayOptions
{
    QString configFile;
    QString address = QStringLiteral("127.0.0.1");
    int port = 8090;
    QString certFile, keyFile;  // TLS when both are set
    QString dataKey;            // shared with the web API; never logged
    QString dataDir;
    QString passwordSeparator;
    QString encryption = QStringLiteral("on");  // off, on, required
    int getHoldMs = 30000;
    int idleTimeoutMs = 180000;
    int sessionIdleSec = 600;
    int queueItems = 4096;
    qint64 queueBytes = 32LL * 1024 * 1024;
    int threads = 2;
    int pbkdf2Iterations = 0;
    int loginFreeFailures = 5;
    int loginMaxDelaySec = 300;
    QString accessLog;  // empty: standard error
    QString portFile;   // receives the bound port (useful with port 0)
    bool help = false;
    QStringList command;  // e.g. account add NAME
};

// Fills o from args (without the program name). False with error on a bad
// option, value or configuration file.
bool parseGatewayOptions(const QStringList &args, GatewayOptions &o, QString &error);

extern const char *const GatewayUsage;

}
