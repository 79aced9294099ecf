// suvento-rpc-testserver: the gateway's remote-call service with the test
// functions of RpcTestService.h, as a program, so that tests of the client
// reach it over loopback without linking the server. Prints "port=N" and
// "ready", answers one JSON line per command read from standard input, and
// ends when its input closes.

#include "support/RpcTestService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <iostream>
#include <string>

namespace {

// Printed to standard output for --help, and to standard error after a bad or incomplete option.
const char *const Usage = R"(Usage: suvento-rpc-testserver [OPTIONS]

  --encryption off|on|required   the service's encryption mode (on)
  --secure-key KEY               the shared key of the first handshake message
  --help                         this text

Commands on standard input, one JSON line answered for each:
  calls          {"calls":N,"logins":N,"names":[...]}
  sessions       {"count":N}
  session ID     {"found":BOOL,"encrypted":BOOL}
)";

void say(const QJsonObject &o)
{
    // std::endl flushes, so a reader waiting for a whole line, as RpcTestServer::ask does, gets
    // each answer at once.
    std::cout << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

}  // namespace

int main(int argc, char **argv)
{
    // Starts from the shared test key and encryption On; the options only override these.
    gateway::RpcServiceConfig cfg = testsupport::testServiceConfig();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::cout << Usage;
            return 0;
        }
        // Every option except --help takes the next argument as its value, so an option at the end
        // of the command line exits with 2.
        if (i + 1 >= argc) {
            std::cerr << "suvento-rpc-testserver: " << a << " needs a value\n\n" << Usage;
            return 2;
        }
        const std::string v = argv[++i];
        // An encryption value other than off, on or required falls through to the bad-option
        // branch.
        if (a == "--encryption" && (v == "off" || v == "on" || v == "required")) {
            cfg.encryption = v == "off"  ? gateway::EncryptionMode::Off
                             : v == "on" ? gateway::EncryptionMode::On
                                         : gateway::EncryptionMode::Required;
        } else if (a == "--secure-key") {
            cfg.secureKey = QByteArray::fromStdString(v);
        } else {
            std::cerr << "suvento-rpc-testserver: bad option " << a << " " << v << "\n\n" << Usage;
            return 2;
        }
    }
    testsupport::RpcTestService server(cfg);
    // The port is known only after the constructor has started the server. "ready" ends the
    // announcement that readAnnouncement waits for.
    std::cout << "port=" << server.port() << "\nready" << std::endl;
    std::string line;
    // Runs until standard input closes. The server's destructor then stops the HTTP server and
    // closes every session.
    while (std::getline(std::cin, line)) {
        if (line == "calls") {
            QJsonArray names;
            for (const std::string &n : server.dispatcher->seenNames())
                names.append(QString::fromStdString(n));
            say({{"calls", server.dispatcher->calls.load()},
                 {"logins", server.dispatcher->logins.load()},
                 {"names", names}});
        } else if (line == "sessions") {
            say({{"count", qint64(server.service.sessionCount())}});
        } else if (line.rfind("session ", 0) == 0) {
            // substr(8) drops the 8 characters of "session "; the rest of the line is used as the
            // session ID.
            const gateway::RpcSessionPtr s = server.service.findSession(line.substr(8));
            // A missing session gives found false and encrypted false.
            say({{"found", bool(s)}, {"encrypted", s && s->encrypted()}});
        } else {
            // An unknown command still gets one answer line, so a reader waiting for a line does
            // not have to wait out its timeout.
            say({{"error", QString::fromStdString("unknown command: " + line)}});
        }
    }
    return 0;
}
