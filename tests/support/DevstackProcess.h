#pragma once
// The real suvento-devstack (web API, status server, control endpoint) on
// free loopback ports with a fresh data folder, started per test and stopped
// with it; plus its one-shot commands (test CA, update archives, keys).

#include "support/Process.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct HttpReply
{
    int status = 0;  // 0: no answer
    QByteArray body;
};

// One plain HTTP/1.1 request to 127.0.0.1:port ("Connection: close").
inline HttpReply httpRequest(int port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                             const QByteArray &contentType = "application/json")
{
    HttpReply r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    QByteArray raw;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   + "Content-Type: " + contentType + "\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[8192];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                raw.append(buf, n);
        }
    }
    ::close(fd);
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.") || end < 0)
        return r;
    r.status = raw.mid(9, 3).toInt();
    r.body = raw.mid(end + 4);
    return r;
}

class DevstackProcess
{
public:
    static QString program() { return QStringLiteral(SUVENTO_DEVSTACK_EXE); }
    static QString configFile() { return QStringLiteral(SUVENTO_SOURCE_DIR "/tools/devstack/devstack.ini"); }

    // A one-shot command (make-update, records, ca, public-key, keygen, ...).
    static int run(const QStringList &args, QByteArray *out = nullptr) { return runProgram(program(), args, out); }

    struct Ca
    {
        QString caFile, caKey, serverCert, serverKey;
    };
    // The test CA and a server certificate for 127.0.0.1 and localhost in
    // dir (made when missing). Empty paths when the command failed.
    static Ca makeCa(const QString &dir)
    {
        QByteArray out;
        if (run({"ca", "--data", dir}, &out) != 0)
            return {};
        return {lineValue(out, "ca-file"), lineValue(out, "ca-key"), lineValue(out, "server-cert"),
                lineValue(out, "server-key")};
    }

    // The value of a command's single "name=value" output, or the output.
    static QString unnamed(const QString &output)
    {
        const QString t = output.trimmed();
        const int eq = t.indexOf(QLatin1Char('='));
        const bool named = eq > 0 && QRegularExpression("^[a-z-]+$").match(t.left(eq)).hasMatch();
        return named ? t.mid(eq + 1) : t;
    }

    // serveOptions: further "serve" options (a port given there replaces the
    // free one). dataDir: kept when given, else a fresh folder removed at the
    // end.
    explicit DevstackProcess(const QStringList &serveOptions = {}, const QString &dataDir = {})
    {
        if (dataDir.isEmpty()) {
            // Outside the per-test TMPDIR, which a test may drop while this runs.
            FOwnDir = std::make_unique<QTemporaryDir>("/tmp/suvento-devstack-XXXXXX");
            FDataDir = FOwnDir->path();
        } else {
            FDataDir = dataDir;
        }
        QStringList args = {"serve", "--data", FDataDir, "--config", configFile()};
        for (const char *port : {"--api-port", "--status-port", "--control-port"})
            if (!serveOptions.contains(port))
                args << port << "0";
        args << serveOptions;
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.start(program(), args);
        FValues = readAnnouncement(FProc);
    }
    ~DevstackProcess() { stopProcess(FProc); }
    DevstackProcess(const DevstackProcess &) = delete;
    DevstackProcess &operator=(const DevstackProcess &) = delete;

    bool ok() const { return FValues.contains("ready"); }
    QString value(const QString &name) const { return FValues.value(name); }
    int apiPort() const { return value("api-port").toInt(); }
    int statusPort() const { return value("status-port").toInt(); }
    int controlPort() const { return value("control-port").toInt(); }
    QString caFile() const { return value("ca-file"); }
    QString baseUrl() const { return value("api-base-url"); }
    QString dataDir() const { return FDataDir; }

    // The control endpoint: /control/NAME with a JSON body (or raw bytes).
    HttpReply control(const QByteArray &method, const QString &name, const QByteArray &body = {}) const
    {
        return httpRequest(controlPort(), method, "/control/" + name.toUtf8(), body);
    }
    HttpReply control(const QByteArray &method, const QString &name, const QJsonObject &body) const
    {
        return control(method, name, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    QJsonArray list(const QString &name) const { return QJsonDocument::fromJson(control("GET", name).body).array(); }

    // Client configuration lines that point at this devstack.
    QString clientConfig(const QString &publicKey = {}) const
    {
        QString c = "[api]\nbase_url = " + baseUrl() + "\nca_file = " + caFile() + "\n";
        if (!publicKey.isEmpty())
            c += "[update]\npublic_key = " + publicKey + "\n";
        return c;
    }

    // A signed update archive in the served folder (distArchive()).
    // A signed update archive in the served folder (dist/suvento.zip); the
    // updater under make-update's default name unless name is given.
    bool makeUpdate(const QString &updater, const QString &name = {}, const QStringList &otherFiles = {}) const
    {
        QStringList args{"make-update", "--data", FDataDir, "--config", configFile(), "--updater", updater};
        if (!name.isEmpty())
            args << "--name" << name;
        return run(args + otherFiles) == 0;
    }
    QString distArchive() const { return FDataDir + "/dist/suvento.zip"; }

    // The update publisher's public key of the configuration.
    static QString publicKey()
    {
        QByteArray out;
        run({"public-key", "--config", configFile()}, &out);
        return unnamed(QString::fromLatin1(out));
    }

private:
    std::unique_ptr<QTemporaryDir> FOwnDir;
    QString FDataDir;
    QProcess FProc;
    QMap<QString, QString> FValues;
};

}  // namespace testsupport
