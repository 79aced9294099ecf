// suvento-devstack: the outside services of the support client, on
// loopback, for development, demos and tests. See docs/devstack.md.

#include "Control.h"
#include "Records.h"
#include "Servers.h"
#include "State.h"
#include "TestCa.h"
#include "UpdateArchive.h"
#include "WebApi.h"
#include "Json.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <pthread.h>
#include <unistd.h>

using namespace devstack;

namespace {

// Printed by a top-level -h or --help, followed by the serve text.
const char *kUsage = R"(Usage: suvento-devstack [COMMAND] [OPTIONS]

Stand-ins for the support client's outside services, on loopback.

Commands:
  serve          (default) run the web API, the status server and the
                 control endpoint until interrupted
  make-update    build a signed test update archive
  records        print the stored histories or ratings as JSON
  ca             create the test CA if needed and print its files
  public-key     print the Base64 public key of a signing key
  keygen         write a new Ed25519 signing key

Run "suvento-devstack COMMAND --help" for the options of a command.
)";

const char *kServeUsage = R"(Usage: suvento-devstack [serve] [OPTIONS]

Serves, until SIGINT or SIGTERM:
  - the vendor web API over HTTPS (test CA made on first start),
    "index.php/api/..." and "dist/arquivo/..." downloads;
  - the status server (TCP lines NO_AR, STATUS, INFO|, COMANDO=);
  - the control endpoint (plain HTTP, JSON, always on 127.0.0.1).
Once listening it prints one "name=value" line each for ca-file, data-dir,
api-port, api-base-url, status-port and control-port, then "ready".
A port of 0 picks a free one.

Options:
  --config FILE          devstack configuration (INI; default: the
                         devstack.ini of the source tree, or
                         $SUVENTO_DEVSTACK_CONFIG)
  --data DIR             data folder: test CA, records database, dist/
                         (default: the user's data folder + suvento-devstack)
  --bind ADDR            address of the web API and status server
                         (default 127.0.0.1)
  --api-port N           web API port (default 8443)
  --status-port N        status server port (default 5050)
  --control-port N       control endpoint port (default 8450)
  --no-api, --no-status, --no-control
                         leave that part out
  --date DD/MM/YYYY      the server date the API reports (default: today)
  --version-answer V     "versao" of info_versao (default from config)
  --dist DIR             folder served under dist/arquivo/ (default DATA/dist)
  --dist-framing MODE    length (default), none (no Content-Length) or chunked
  --dist-cut N           withhold the last N bytes of each download while
                         announcing the full length
  --users-online N       users online in the STATUS answer (default 0)
  --closed               STATUS reports the service closed
  --user-limit N         "limite_usuario" (default from config)
  --host-ip ADDR         "host_ip" handed out (default from config)
  --gateway-port N       "gateway_porta" handed out (default from config)
  --gateway-key K        "gateway_senha" handed out (default from config)
  --mail-host H, --mail-port N (1-9999), --mail-user U, --mail-password P,
  --mail-auth 0|1, --mail-from ADDR
                         mail server handed out by info_servidor_email
  -h, --help             this text
)";

const char *kMakeUpdateUsage = R"(Usage: suvento-devstack make-update --updater FILE [OPTIONS] [FILES...]

Writes a zip with the updater program, its detached Ed25519 signature
(NAME.sig) and the further FILES (stored by file name).

Options:
  --updater FILE     the updater program (required)
  --name NAME        its name in the archive (default Suvento_Update, the
                     name the client starts)
  --out FILE         the archive (default DATA/dist/suvento.zip)
  --key FILE         signing key (default from config: update/signing_key)
  --config FILE, --data DIR   as for serve
  -h, --help         this text
)";

const char *kRecordsUsage = R"(Usage: suvento-devstack records [--data DIR] history|ratings

Prints the stored support-call histories or ratings as a JSON array.
)";

const char *kCaUsage = R"(Usage: suvento-devstack ca [--data DIR]

Creates the test CA and the server certificate when missing and prints
ca-file, ca-key, server-cert and server-key lines.
)";

const char *kKeyUsage = R"(Usage: suvento-devstack public-key [--key FILE] [--config FILE]
       suvento-devstack keygen --out FILE

public-key prints the Base64 of the raw Ed25519 public key (the client's
update/public_key setting); keygen writes a new private key.
)";

// The parsed command line. values maps an option, dashes included, to its last value; flags holds
// the value-less options; positional holds everything else.
struct Args
{
    QString command = "serve";
    std::map<QString, QString> values;
    QStringList flags;
    QStringList positional;
    bool help = false;

    QString value(const QString &name, const QString &fallback = {}) const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    // True for a value option or a flag that was given, whatever its value.
    bool has(const QString &name) const { return values.count(name) || flags.contains(name); }
};

// Exit status 2 marks a usage error, as opposed to 1 for a runtime failure.
[[noreturn]] void usageError(const QString &message, const char *usage)
{
    std::cerr << "suvento-devstack: " << message.toStdString() << "\n\n" << usage;
    std::exit(2);
}

// A command is recognised only as the first argument; otherwise the command is serve and that
// argument is parsed as an option. Both "--api-port=0" and "--api-port 0" set values["--api-port"]
// to "0". Unknown options are accepted without a check. The word after an option is taken as its
// value even when it starts with "--". A single-dash word other than -h becomes positional.
Args parse(int argc, char **argv)
{
    static const QStringList commands = {"serve", "make-update", "records", "ca", "public-key", "keygen"};
    static const QStringList flagOptions = {"--no-api", "--no-status", "--no-control", "--closed"};
    Args a;
    int i = 1;
    if (argc > 1 && commands.contains(QString::fromLocal8Bit(argv[1]))) {
        a.command = QString::fromLocal8Bit(argv[1]);
        i = 2;
    }
    for (; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (flagOptions.contains(arg)) {
            a.flags.append(arg);
        } else if (arg.startsWith("--")) {
            const qsizetype eq = arg.indexOf('=');
            if (eq > 0) {
                a.values[arg.left(eq)] = arg.mid(eq + 1);
            } else {
                if (i + 1 >= argc)
                    usageError(arg + " needs a value", kUsage);
                a.values[arg] = QString::fromLocal8Bit(argv[++i]);
            }
        } else {
            a.positional.append(arg);
        }
    }
    return a;
}

// An absent option returns the fallback without a range check. A present value that is not a
// number or falls outside [min, max] exits with 2; for example, 70000 with max 65535.
int toInt(const Args &a, const QString &name, int fallback, int min, int max, const char *usage)
{
    if (!a.values.count(name))
        return fallback;
    bool ok = false;
    const int n = a.value(name).toInt(&ok);
    if (!ok || n < min || n > max)
        usageError(QStringLiteral("%1 must be a number from %2 to %3").arg(name).arg(min).arg(max), usage);
    return n;
}

// The order of precedence is --config, then SUVENTO_DEVSTACK_CONFIG, then the build's default
// path.
QString configPath(const Args &a)
{
    if (a.values.count("--config"))
        return a.value("--config");
    const QByteArray env = qgetenv("SUVENTO_DEVSTACK_CONFIG");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QStringLiteral(SUVENTO_DEVSTACK_DEFAULT_CONFIG);
}

QString dataDir(const Args &a)
{
    if (a.values.count("--data"))
        return QDir(a.value("--data")).absolutePath();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/suvento-devstack";
}

// Settings from the configuration file, then the command line.
Settings loadSettings(const Args &a, const QString &cfgFile, QString *signingKey)
{
    if (!QFileInfo::exists(cfgFile))
        usageError("configuration file not found: " + cfgFile, kServeUsage);
    QSettings ini(cfgFile, QSettings::IniFormat);
    const QDir cfgDir = QFileInfo(cfgFile).absoluteDir();
    Settings s;
    s.token1Prefix = ini.value("tokens/token1_prefix").toString();
    s.token1Suffix = ini.value("tokens/token1_suffix").toString();
    s.token2Prefix = ini.value("tokens/token2_prefix").toString();
    s.token2Suffix = ini.value("tokens/token2_suffix").toString();
    s.hostIp = ini.value("server/host_ip", "127.0.0.1").toString();
    s.gatewayPort = ini.value("server/gateway_port", 8090).toInt();
    s.gatewayKey = ini.value("server/gateway_key").toString();
    s.userLimit = ini.value("server/user_limit", 10).toInt();
    s.version = ini.value("server/version", "2024.07").toString();
    s.mail.host = ini.value("mail/host", "127.0.0.1").toString();
    s.mail.port = ini.value("mail/port", 2525).toInt();
    s.mail.user = ini.value("mail/user").toString();
    s.mail.password = ini.value("mail/password").toString();
    s.mail.auth = ini.value("mail/auth", 0).toInt();
    s.mail.from = ini.value("mail/from").toString();
    if (signingKey) {
        const QString key = ini.value("update/signing_key").toString();
        *signingKey = key.isEmpty() ? QString() : cfgDir.absoluteFilePath(key);
    }

    const char *u = kServeUsage;
    if (a.values.count("--date")) {
        s.serverDate = QDate::fromString(a.value("--date"), "dd/MM/yyyy");
        if (!s.serverDate.isValid())
            usageError("--date must be DD/MM/YYYY", u);
    }
    s.version = a.value("--version-answer", s.version);
    const QString framing = a.value("--dist-framing", "length");
    if (framing != "length" && framing != "none" && framing != "chunked")
        usageError("--dist-framing must be length, none or chunked", u);
    // Any value other than the three checked above has already exited, so this mapping needs no
    // default case.
    s.distFraming = framing == "none" ? Framing::None : framing == "chunked" ? Framing::Chunked : Framing::Length;
    s.distCut = toInt(a, "--dist-cut", 0, 0, 1 << 30, u);
    s.usersOnline = toInt(a, "--users-online", 0, 0, 1 << 20, u);
    // The service counts as open unless --closed is given.
    s.serviceOpen = a.has("--closed") ? 0 : 1;
    s.userLimit = toInt(a, "--user-limit", s.userLimit, 0, 1 << 20, u);
    s.hostIp = a.value("--host-ip", s.hostIp);
    s.gatewayPort = toInt(a, "--gateway-port", s.gatewayPort, 1, 65535, u);
    s.gatewayKey = a.value("--gateway-key", s.gatewayKey);
    s.mail.host = a.value("--mail-host", s.mail.host);
    s.mail.port = toInt(a, "--mail-port", s.mail.port, 1, 9999, u);
    s.mail.user = a.value("--mail-user", s.mail.user);
    s.mail.password = a.value("--mail-password", s.mail.password);
    s.mail.auth = toInt(a, "--mail-auth", s.mail.auth, 0, 9, u);
    s.mail.from = a.value("--mail-from", s.mail.from);
    return s;
}

void say(const QString &name, const QString &value)
{
    std::printf("%s=%s\n", name.toLocal8Bit().constData(), value.toLocal8Bit().constData());
    // Output to a pipe is fully buffered, so each line is flushed at once for a parent that waits
    // on it.
    std::fflush(stdout);
}

int serve(const Args &a)
{
    if (a.help) {
        std::cout << kServeUsage;
        return 0;
    }
    const QString data = dataDir(a);
    // Creating dist also creates the data folder above it.
    if (!QDir().mkpath(data + "/dist"))
        usageError("cannot create " + data, kServeUsage);
    Settings settings = loadSettings(a, configPath(a), nullptr);
    settings.distDir = a.value("--dist", data + "/dist");
    const QString bind = a.value("--bind", "127.0.0.1");
    const bool withApi = !a.has("--no-api");
    const bool withStatus = !a.has("--no-status");
    const bool withControl = !a.has("--no-control");
    // The range check up to 65535 makes the uint16_t cast lossless.
    const auto apiPort = uint16_t(toInt(a, "--api-port", 8443, 0, 65535, kServeUsage));
    const auto statusPort = uint16_t(toInt(a, "--status-port", 5050, 0, 65535, kServeUsage));
    const auto controlPort = uint16_t(toInt(a, "--control-port", 8450, 0, 65535, kServeUsage));

    // Every thread started below inherits this mask; the main thread waits
    // for the signals instead.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The signals are blocked before any listener thread exists, so that sigwait below is the only
    // place they are taken.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writes to a peer that has gone away then fail with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        auto records = std::make_unique<Records>(data + "/devstack.db");
        State state(settings, records.get());
        std::vector<std::unique_ptr<Listener>> listeners;
        say("data-dir", data);

        // The status server first: the API hands out its actual port.
        if (withStatus) {
            // The status listener is made first so that the actual port it reports, even when port
            // 0 was asked for, can be stored in the settings before the API is created.
            listeners.push_back(makeStatusListener(bind, statusPort, state));
            const int port = listeners.back()->port();
            state.updateSettings([&](Settings &s) { s.statusPort = port; });
        } else {
            // Another status server runs elsewhere: the API names its port.
            state.updateSettings([&](Settings &s) { s.statusPort = statusPort; });
        }
        WebApi api(state);
        if (withApi) {
            // The CA is created on the first start and reused on later starts with the same data
            // folder.
            const CaFiles ca = ensureTestCa(data);
            say("ca-file", ca.caCert);
            auto tls = makeServerTls(ca.serverCert, ca.serverKey);
            listeners.push_back(makeHttpListener(bind, apiPort, [&api](const HttpRequest &r) { return api.handle(r); },
                                                 tls));
            const int port = listeners.back()->port();
            say("api-port", QString::number(port));
            say("api-base-url", QStringLiteral("https://%1:%2/").arg(bind).arg(port));
        }
        if (withStatus)
            say("status-port", QString::number(state.settings().statusPort));
        Control control(state);
        if (withControl) {
            // The control endpoint binds to loopback whatever --bind says.
            listeners.push_back(makeHttpListener("127.0.0.1", controlPort,
                                                 [&control](const HttpRequest &r) { return control.handle(r); }));
            say("control-port", QString::number(listeners.back()->port()));
        }

        // The remote-support gateway is a separate program (suvento-gateway).
        // Starting it from here, with the port and key that "quimo_servidor"
        // hands out (settings.gatewayPort, settings.gatewayKey), belongs in
        // this place: a "--with-gateway" option that launches it as a child
        // and stops it on the way out.

        for (auto &l : listeners)
            l->start();
        // This is printed only after every listener has started; DevstackProcess waits for exactly
        // this line.
        say("ready", "1");

        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::printf("stopping\n");
        std::fflush(stdout);
        // Connection threads may sit in blocking reads; the records are
        // committed as they come, so leaving at once loses nothing.
        std::_Exit(0);
    } catch (const std::exception &e) {
        // Any failure while setting up the listeners ends here with status 1.
        std::cerr << "suvento-devstack: " << e.what() << "\n";
        return 1;
    }
}

int makeUpdate(const Args &a)
{
    if (a.help) {
        std::cout << kMakeUpdateUsage;
        return 0;
    }
    UpdateArchiveOrder order;
    QString defaultKey;
    const QString cfg = configPath(a);
    // Unlike serve, a missing configuration file is not an error here; only the default key is
    // left empty.
    if (QFileInfo::exists(cfg)) {
        QSettings ini(cfg, QSettings::IniFormat);
        const QString key = ini.value("update/signing_key").toString();
        if (!key.isEmpty())
            defaultKey = QFileInfo(cfg).absoluteDir().absoluteFilePath(key);
    }
    order.updater = a.value("--updater");
    if (order.updater.isEmpty())
        usageError("--updater is required", kMakeUpdateUsage);
    order.updaterName = a.value("--name", order.updaterName);
    order.signingKey = a.value("--key", defaultKey);
    // Without --out, the archive goes into DATA/dist, which is created first.
    if (a.values.count("--out")) {
        order.output = a.value("--out");
    } else {
        const QString data = dataDir(a);
        QDir().mkpath(data + "/dist");
        order.output = data + "/dist/suvento.zip";
    }
    // Every positional argument is an extra file for the archive.
    order.files = a.positional;
    try {
        buildUpdateArchive(order);
    } catch (const std::exception &e) {
        std::cerr << "suvento-devstack: " << e.what() << "\n";
        return 1;
    }
    say("archive", QFileInfo(order.output).absoluteFilePath());
    return 0;
}

int records(const Args &a)
{
    if (a.help) {
        std::cout << kRecordsUsage;
        return 0;
    }
    // value(0) returns an empty string when no positional argument is given, so that case also
    // reaches the usage error.
    const QString which = a.positional.value(0);
    if (which != "history" && which != "ratings")
        usageError("say history or ratings", kRecordsUsage);
    try {
        Records r(dataDir(a) + "/devstack.db");
        const QList<Record> list = which == "history" ? r.histories() : r.ratings();
        QList<QByteArray> items;
        for (const Record &rec : list) {
            JsonObject fields;
            for (const auto &f : rec.fields)
                fields.add(f.first, f.second);
            // Each record becomes an object with "received_at" and a nested "fields" object built
            // from its pairs.
            items.append(JsonObject().add("received_at", rec.receivedAt).add("fields", fields).toJson());
        }
        std::cout << jsonArray(items).toStdString() << "\n";
    } catch (const std::exception &e) {
        std::cerr << "suvento-devstack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int ca(const Args &a)
{
    if (a.help) {
        std::cout << kCaUsage;
        return 0;
    }
    try {
        // The CA files are created if missing, and then the four paths are printed.
        const CaFiles f = ensureTestCa(dataDir(a));
        say("ca-file", f.caCert);
        say("ca-key", f.caKey);
        say("server-cert", f.serverCert);
        say("server-key", f.serverKey);
    } catch (const std::exception &e) {
        std::cerr << "suvento-devstack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Handles both public-key and keygen, since main sends every command it has not matched to this
// function.
int keys(const Args &a)
{
    if (a.help) {
        std::cout << kKeyUsage;
        return 0;
    }
    try {
        if (a.command == "keygen") {
            const QString out = a.value("--out");
            if (out.isEmpty())
                usageError("--out is required", kKeyUsage);
            generateSigningKey(out);
            // keygen prints the public key of the key it has just written.
            say("public-key", publicKeyBase64(out));
            return 0;
        }
        QString key = a.value("--key");
        if (key.isEmpty()) {
            const QString cfg = configPath(a);
            QSettings ini(cfg, QSettings::IniFormat);
            // Without --key, the key path comes from the configuration's signing_key, resolved
            // against the configuration's folder; this path does not check first that the
            // configuration file exists.
            key = QFileInfo(cfg).absoluteDir().absoluteFilePath(ini.value("update/signing_key").toString());
        }
        say("public-key", publicKeyBase64(key));
    } catch (const std::exception &e) {
        std::cerr << "suvento-devstack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Checked before parse, so a top-level help prints the general text together with the serve
    // options.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage << "\n" << kServeUsage;
        return 0;
    }
    const Args a = parse(argc, argv);
    if (a.command == "serve")
        return serve(a);
    if (a.command == "make-update")
        return makeUpdate(a);
    if (a.command == "records")
        return records(a);
    if (a.command == "ca")
        return ca(a);
    // parse accepts only six command names, so only public-key and keygen reach this line.
    return keys(a);
}
