#pragma once
// suvento-rpc-testserver (the gateway's remote-call service with test
// functions, see RpcTestService.h) as a process behind an HttpRelay, for
// tests of the remote-call client: the relay records and damages the
// traffic, the program answers questions about its sessions and calls.

#include "support/HttpRelay.h"
#include "support/Process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class EncryptionMode { Off, On, Required };

class RpcTestServer
{
public:
    struct Options
    {
        EncryptionMode encryption = EncryptionMode::On;
        QByteArray secureKey = "shared-test-key";
    };
    static Options makeConfig(EncryptionMode mode = EncryptionMode::On) { return {mode, "shared-test-key"}; }

    RpcTestServer() : RpcTestServer(makeConfig()) {}
    explicit RpcTestServer(const Options &o)
    {
        static const char *const modes[] = {"off", "on", "required"};
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.start(QStringLiteral(SUVENTO_RPC_TEST_SERVER_EXE),
                    {"--encryption", modes[int(o.encryption)], "--secure-key", QString::fromLatin1(o.secureKey)});
        http.setUpstream(uint16_t(readAnnouncement(FProc, 30000).value("port").toInt()));
    }
    ~RpcTestServer()
    {
        FProc.closeWriteChannel();
        if (!FProc.waitForFinished(10000))
            stopProcess(FProc);
    }
    RpcTestServer(const RpcTestServer &) = delete;
    RpcTestServer &operator=(const RpcTestServer &) = delete;

    // The port clients use: the relay's.
    uint16_t port() const { return http.port(); }

    void setRaw(HttpRelay::Override o) { http.setRaw(std::move(o)); }
    std::vector<QByteArray> seenBodies() const
    {
        std::vector<QByteArray> out;
        for (const auto &s : http.seen())
            out.push_back(s.body);
        return out;
    }
    // The ACTION of every request, "" for calls.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const auto &s : http.seen())
            out.push_back(s.action);
        return out;
    }

    int calls() { return ask("calls").value("calls").toInt(-1); }
    int logins() { return ask("calls").value("logins").toInt(-1); }
    std::vector<std::string> callNames()
    {
        std::vector<std::string> out;
        for (const QJsonValue &v : ask("calls").value("names").toArray())
            out.push_back(v.toString().toStdString());
        return out;
    }
    size_t sessionCount() { return size_t(ask("sessions").value("count").toInt(-1)); }
    // Whether the session finished its key handshake; none when unknown.
    std::optional<bool> sessionEncrypted(const QByteArray &id)
    {
        const QJsonObject o = ask("session " + id);
        if (!o.value("found").toBool())
            return std::nullopt;
        return o.value("encrypted").toBool();
    }

    HttpRelay http;

private:
    QJsonObject ask(const QByteArray &command)
    {
        FProc.write(command + "\n");
        FProc.waitForBytesWritten(5000);
        while (!FProc.canReadLine() && FProc.waitForReadyRead(10000)) {
        }
        return QJsonDocument::fromJson(FProc.readLine()).object();
    }

    QProcess FProc;
};

}  // namespace testsupport
