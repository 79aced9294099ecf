/*
 * Turns the gateway's command line and an optional configuration file into a GatewayOptions
 * record. parseGatewayOptions sorts the arguments into the help flag, plain command words and
 * "--name value" pairs. It loads any --config files first through loadConfig, then applies the
 * command-line pairs, so those override the file. Both sources go through apply, which maps a
 * configuration key to a field, checks number ranges and makes relative paths absolute. The first
 * failure stops parsing and leaves its message in error; at the end a default data folder is
 * filled in and a certificate and key must be given together.
 */
#include "GatewayOptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <functional>
#include <type_traits>
#include <map>

namespace gateway::portal {

// Help text for the options below; every bracketed key it names is one that apply accepts, and the
// numeric ranges it implies are the ones apply enforces.
const char *const GatewayUsage = R"(Usage: suvento-gateway [OPTIONS]
       suvento-gateway [--config FILE] [--data-dir DIR] account add NAME
       suvento-gateway [--config FILE] [--data-dir DIR] account remove NAME
       suvento-gateway [--config FILE] [--data-dir DIR] account list

The remote-support gateway: logs users in, keeps groups and stored
parameters, holds "Get" and routes "Put" rows. Stops cleanly on SIGTERM
or SIGINT. "account add" reads the password from the first line of
standard input.

Options (configuration key in brackets; options win over the file):
  --config FILE            configuration file of "key = value" lines;
                           relative paths in it are relative to the file
  --address ADDR           listen address [address] (default 127.0.0.1)
  --port N                 listen port, 0 for any free one [port] (8090)
  --cert FILE, --key FILE  TLS certificate and private key, PEM
                           [cert_file, key_file]; plain HTTP without them
  --data-key-file FILE     file holding the data key shared with the web
                           API [data_key_file]; or [data_key] in the file
  --data-dir DIR           database folder [data_dir] (default: the
                           user's data folder + suvento-gateway)
  --password-separator S   joins company and computer name in a
                           customer's password [password_separator];
                           without it customers are refused
  --encryption MODE        off, on or required [encryption] (on)
  --get-hold-ms N          how long an empty "Get" waits [get_hold_ms]
                           (30000)
  --idle-timeout-ms N      a login without calls ends after this
                           [idle_timeout_ms] (180000)
  --session-idle-sec N     remote-call session expiry [session_idle_sec]
                           (600)
  --queue-items N, --queue-bytes N
                           per-user queue bounds [queue_items,
                           queue_bytes] (4096, 33554432)
  --threads N              network threads [threads] (2)
  --pbkdf2-iterations N    rounds for new account passwords
                           [pbkdf2_iterations] (120000)
  --login-free-failures N  failed logins of one account name before each
                           further one makes it wait, 1 s and doubling
                           [login_free_failures] (5; 20 per address)
  --login-max-delay-sec N  longest such wait [login_max_delay_sec] (300)
  --access-log FILE        access log [access_log] (default: stderr)
  --port-file FILE         write the bound port there once listening
  -h, --help               this text
)";

namespace {

// Surrounding whitespace is allowed; a non-number or a value outside the inclusive range [lo, hi]
// returns false and leaves out untouched, e.g. " 8080 " with 0..65535 gives 8080 while "70000"
// fails.
bool toInt(const QString &v, qint64 lo, qint64 hi, qint64 &out)
{
    bool ok = false;
    qint64 n = v.trimmed().toLongLong(&ok);
    if (!ok || n < lo || n > hi)
        return false;
    out = n;
    return true;
}

// The whole file is trimmed, so a trailing newline is not part of the key; an unreadable file sets
// error and returns empty, while a readable empty file yields an empty key with no error.
QString readKeyFile(const QString &path, QString &error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the data key file %1").arg(path);
        return QString();
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Applies one setting; key is the configuration name.
bool apply(GatewayOptions &o, const QString &key, const QString &value, const QString &baseDir, QString &error)
{
    // Empty values, or an empty base, are kept as given; otherwise a relative path resolves
    // against baseDir and an absolute one stays, e.g. base /etc/gw with "cert.pem" gives
    // /etc/gw/cert.pem.
    auto path = [&](const QString &p) { return p.isEmpty() || baseDir.isEmpty() ? p : QDir(baseDir).absoluteFilePath(p); };
    auto number = [&](qint64 lo, qint64 hi, auto &field) {
        qint64 n = 0;
        if (!toInt(value, lo, hi, n)) {
            error = QStringLiteral("invalid value for %1: %2").arg(key, value);
            return false;
        }
        // Casts the checked 64-bit value to whatever type the target field has.
        field = std::remove_reference_t<decltype(field)>(n);
        return true;
    };
    // address, data_key and password_separator are stored verbatim, with no checks.
    if (key == "address")
        o.address = value;
    else if (key == "port")
        return number(0, 65535, o.port);
    else if (key == "cert_file")
        o.certFile = path(value);
    else if (key == "key_file")
        o.keyFile = path(value);
    else if (key == "data_key")
        o.dataKey = value;
    else if (key == "data_key_file") {
        // Success is read back from error, which readKeyFile sets only when the file cannot be
        // opened; whichever of data_key and data_key_file is applied last decides the key.
        o.dataKey = readKeyFile(path(value), error);
        return error.isEmpty();
    } else if (key == "data_dir")
        o.dataDir = path(value);
    else if (key == "password_separator")
        o.passwordSeparator = value;
    else if (key == "encryption") {
        // Only these three exact lowercase words pass; "On" or "OFF" is rejected.
        if (value != "off" && value != "on" && value != "required") {
            error = QStringLiteral("invalid value for encryption: %1").arg(value);
            return false;
        }
        o.encryption = value;
    } else if (key == "get_hold_ms")
        return number(0, 600000, o.getHoldMs);
    else if (key == "idle_timeout_ms")
        return number(100, 86400000, o.idleTimeoutMs);
    else if (key == "session_idle_sec")
        return number(1, 86400, o.sessionIdleSec);
    else if (key == "queue_items")
        return number(1, 10000000, o.queueItems);
    else if (key == "queue_bytes")
        return number(1024, 1LL << 40, o.queueBytes);
    else if (key == "threads")
        return number(1, 64, o.threads);
    else if (key == "pbkdf2_iterations")
        return number(1, 100000000, o.pbkdf2Iterations);
    else if (key == "login_free_failures")
        return number(0, 1000, o.loginFreeFailures);
    else if (key == "login_max_delay_sec")
        return number(1, 86400, o.loginMaxDelaySec);
    else if (key == "access_log")
        o.accessLog = path(value);
    else if (key == "port_file")
        o.portFile = path(value);
    else {
        // Unknown keys fail here; command-line names are already checked against optionKeys, so in
        // practice this rejects unknown keys in the file.
        error = QStringLiteral("unknown setting %1").arg(key);
        return false;
    }
    return true;
}

bool loadConfig(GatewayOptions &o, const QString &file, QString &error)
{
    QFile f(file);
    // An unreadable file is an error at once; no default file is tried.
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the configuration file %1").arg(file);
        return false;
    }
    // Relative paths inside the file resolve against the file's own folder, not the working
    // directory.
    const QString base = QFileInfo(file).absolutePath();
    int lineNo = 0;
    // Lines are split on '\n' and then trimmed, which also drops a trailing '\r'; lineNo counts
    // skipped lines too, so messages give the real line in the file.
    for (const QByteArray &raw : f.readAll().split('\n')) {
        ++lineNo;
        const QString line = QString::fromUtf8(raw).trimmed();
        // Lines starting with ';', '#' or '[' are skipped, so section headers are ignored and keys
        // from every section land in one flat set.
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#') || line.startsWith('['))
            continue;
        const int eq = line.indexOf('=');
        // Rejects a line with no '=' or with an empty key such as "=x"; an empty value passes on
        // to apply, which rejects it for numeric keys.
        if (eq <= 0) {
            error = QStringLiteral("%1:%2: expected key = value").arg(file).arg(lineNo);
            return false;
        }
        QString e;
        // The split is at the first '=', so a value may itself contain '='; a failing key is
        // reported as "file:line: message".
        if (!apply(o, line.left(eq).trimmed(), line.mid(eq + 1).trimmed(), base, e)) {
            error = QStringLiteral("%1:%2: %3").arg(file).arg(lineNo).arg(e);
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseGatewayOptions(const QStringList &args, GatewayOptions &o, QString &error)
{
    // Command-line names mapped to configuration keys; "--config" is absent because it is handled
    // on its own before the others.
    static const std::map<QString, QString> optionKeys = {
        {"--address", "address"},
        {"--port", "port"},
        {"--cert", "cert_file"},
        {"--key", "key_file"},
        {"--data-key-file", "data_key_file"},
        {"--data-dir", "data_dir"},
        {"--password-separator", "password_separator"},
        {"--encryption", "encryption"},
        {"--get-hold-ms", "get_hold_ms"},
        {"--idle-timeout-ms", "idle_timeout_ms"},
        {"--session-idle-sec", "session_idle_sec"},
        {"--queue-items", "queue_items"},
        {"--queue-bytes", "queue_bytes"},
        {"--threads", "threads"},
        {"--pbkdf2-iterations", "pbkdf2_iterations"},
        {"--login-free-failures", "login_free_failures"},
        {"--login-max-delay-sec", "login_max_delay_sec"},
        {"--access-log", "access_log"},
        {"--port-file", "port_file"},
    };
    // Split "--name=value" and "--name value" pairs first; the file loads
    // before the options so that they win.
    std::vector<std::pair<QString, QString>> opts;
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Help does not stop parsing, so later arguments are still checked and may still fail.
        if (a == "-h" || a == "--help") {
            o.help = true;
            continue;
        }
        // Anything not starting with "--" becomes a command word, e.g. "account add NAME" gives
        // three words.
        if (!a.startsWith("--")) {
            o.command << a;
            continue;
        }
        QString name = a, value;
        const int eq = a.indexOf('=');
        // "--port=80" splits at '=' (eq must be past the first character); otherwise the next
        // argument is taken as the value even if it starts with "--", so "--port --threads" tries
        // the number "--threads" and fails in toInt.
        if (eq > 0) {
            name = a.left(eq);
            value = a.mid(eq + 1);
        } else {
            if (i + 1 >= args.size()) {
                error = QStringLiteral("%1 needs a value").arg(a);
                return false;
            }
            value = args[++i];
        }
        // Unknown names are rejected while collecting, before any file is loaded or any value
        // applied.
        if (name != "--config" && !optionKeys.count(name)) {
            error = QStringLiteral("unknown option %1").arg(name);
            return false;
        }
        opts.emplace_back(name, value);
    }
    // Several --config options are allowed; each loads in turn, later files override earlier ones,
    // and configFile keeps the last one.
    for (auto &[name, value] : opts)
        if (name == "--config") {
            o.configFile = value;
            if (!loadConfig(o, value, error))
                return false;
        }
    for (auto &[name, value] : opts) {
        if (name == "--config")
            continue;
        // optionKeys.at cannot throw because every name was checked at collection; relative paths
        // given on the command line resolve against the current directory.
        if (!apply(o, optionKeys.at(name), value, QDir::currentPath(), error))
            return false;
    }
    // Used only when neither the file nor the options named a data folder.
    if (o.dataDir.isEmpty())
        o.dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                    QStringLiteral("/suvento-gateway");
    // A certificate without a key, or a key without a certificate, is refused; giving neither is
    // allowed.
    if (o.certFile.isEmpty() != o.keyFile.isEmpty()) {
        error = QStringLiteral("TLS needs both a certificate and a key");
        return false;
    }
    return true;
}

}
