/*
 * Reads the program's command line and environment into ProgramOptions and builds the help text.
 * parseProgramOptions resets the options, takes the account and gateway from the environment, then
 * walks the arguments. A flag may carry its value after '=' or in the next argument. Only after
 * every flag is read does it check the gateway address, the account, the secrets taken from files
 * or the environment, the CA file, the download folder and the script. Help and version skip those
 * checks, so they work without an account or key.
 */
#include "attendant/AttendantOptions.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cmath>

namespace attendant {

namespace {

// The head of the help text. programHelp appends the command list, the events and Tail after it,
// so this text ends with the "Commands:" heading that the command help follows.
const char *const Usage = R"(Usage: suvento-attendant [OPTIONS]

The attendant's console for Suvento remote support. It logs in to a
suvento-gateway with an attendant account, lists the customers visible
there as they come and go, joins a customer's chat room and file group,
chats, sends and fetches files, lists and changes the customer's files,
and views and controls the customer's desktop (in a window with --view).

Commands come from --script FILE, or else from standard input: typed at a
terminal (a refused command is reported and the next one runs) or piped
(a script: the first refused command ends the run). The program logs out
and ends at "quit" or at the end of its input.

Options:
  --gateway HOST[:PORT]   the gateway (default 127.0.0.1:8090; environment
                          SUVENTO_GATEWAY)
  --path PREFIX           the gateway's path prefix (default: /$rdgate)
  --tls                   HTTPS, certificates checked against the system's CAs
  --ca-file FILE          HTTPS, certificates checked against this CA file
  --user NAME             the attendant account (environment
                          SUVENTO_ATTENDANT_USER)
  --password-file FILE    the account's password, first line of FILE; else
                          SUVENTO_ATTENDANT_PASSWORD, else asked at the terminal
  --key-file FILE         the gateway's data key, first line of FILE; else
                          SUVENTO_GATEWAY_KEY
  --no-encryption         calls travel unencrypted (only where the gateway
                          allows it)
  --downloads DIR         where fetched files land (default: the download
                          folder + suvento-attendant)
  --script FILE           run the commands of FILE
  --json                  print one JSON object per event instead of lines
  --timeout SECONDS       how long "wait" waits when it names no time (30)
  --login-timeout SECONDS how long the login may take (60)
  --connect-timeout SECONDS
                          time-out of one connection attempt (30)
  --view                  show the customer's desktop in a window: "desk"
                          opens it (after the customer's consent) and the
                          mouse and keyboard act on the customer's screen
                          while the window has the focus; closing it leaves
                          the desktop. Needs a display; the commands keep
                          working beside it
  --verbose               diagnostics on standard error
  -h, --help              this text
  --version               the program's version

Command lines: words separated by blanks; 'single quotes' keep everything
as written (Windows paths with blanks: 'C:\Meus Arquivos\a.txt');
"double quotes" know the escapes \" \\ \t and \n (a line break). "say"
takes the rest of the line as it stands. Lines starting with # are comments.
Remote paths are the customer's own (C:\... on Windows, /... elsewhere).

Commands:
)";

// Comes after the event help in programHelp. Statuses 0 to 4 are the ExitStatus values declared in
// AttendantRunner.h.
const char *const Tail = R"(
Each event has a subject; "wait EVENT PATTERN" matches PATTERN against it.
With --json every event is one line {"event": KIND, "time": ..., fields}.

Exit status:
  0  the input ended, or "quit"
  1  a "wait" of a script ran out of time
  2  bad options, or a script line that cannot be read
  3  no login (gateway unreachable, account refused), or a scripted command
     was refused
  4  the gateway ended the login (another login of the account took over)
  128+N  ended by signal N (after logging out)

Example:
  $ suvento-attendant --gateway 127.0.0.1:8090 --user Atendente \
        --password-file ~/.suvento-senha --key-file ~/.suvento-chave
  users
  join ABCD1234
  say Bom dia! Em que posso ajudar?
  wait message * 300
  ls 'C:\Users'
  fetch 'C:\Users\Caixa\Desktop\erro.log'
  wait recv-done erro.log
  quit
)";

// Stores the first line of path, read with a length limit, in out. An empty file gives an empty
// out and still returns true. what names the file in the error message.
bool readFirstLine(const QString &path, QString &out, QString &error, const char *what)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the %1 file %2").arg(QLatin1String(what), path);
        return false;
    }
    QString first = QString::fromUtf8(f.readLine(65536));
    // A loop rather than one chop, so a CR LF ending loses both characters.
    while (first.endsWith(u'\n') || first.endsWith(u'\r'))
        first.chop(1);
    out = first;
    return true;
}

// Accepts decimals such as "0.5" or "90". It rejects non-numbers, infinities and NaN, zero,
// negatives and anything above one day (86400 s).
bool readSeconds(const QString &name, const QString &v, double &out, QString &error)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d) || d <= 0 || d > 86400) {
        error = QStringLiteral("%1: a number of seconds above 0 and at most 86400, not \"%2\"").arg(name, v);
        return false;
    }
    out = d;
    return true;
}

}  // namespace

QString programHelp()
{
    // The order is usage and options, then commands, then events, then exit statuses and the
    // example.
    return QLatin1String(Usage) + commandHelp() + QStringLiteral("\nEvents:\n") + eventHelp() + QLatin1String(Tail);
}

bool parseProgramOptions(const QStringList &args, const QProcessEnvironment &env, ProgramOptions &o, QString &error)
{
    // Starting from defaults makes the result independent of what the caller passed in. The
    // environment values read next are replaced by any matching flag later in args.
    o = ProgramOptions();
    o.console.user = env.value(QStringLiteral("SUVENTO_ATTENDANT_USER"));
    QString gateway = env.value(QStringLiteral("SUVENTO_GATEWAY"));
    QString passwordFile, keyFile;
    // These are the flags that take a value. Any other flag given as --flag=value is refused. One
    // of these flags with no following argument is refused too.
    static const QStringList withValue = {"--gateway", "--path", "--ca-file", "--user", "--password-file",
                                          "--key-file", "--downloads", "--script", "--timeout",
                                          "--login-timeout", "--connect-timeout"};
    for (int i = 0; i < args.size(); ++i) {
        QString a = args[i];
        QString value;
        bool hasValue = false;
        // Only arguments starting with "--" are split, at the first '=': "--gateway=h:1" gives a =
        // "--gateway" and value = "h:1". The value may itself contain '='.
        if (a.startsWith(QLatin1String("--")) && a.contains(u'=')) {
            value = a.mid(a.indexOf(u'=') + 1);
            a = a.left(a.indexOf(u'='));
            hasValue = true;
        }
        if (withValue.contains(a)) {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    error = QStringLiteral("%1 needs a value").arg(a);
                    return false;
                }
                // The next argument is taken as the value whatever it looks like, so "--user
                // --json" sets the account to "--json".
                value = args[++i];
            }
        } else if (hasValue) {
            error = QStringLiteral("%1 takes no value").arg(a);
            return false;
        }
        if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--view")
            o.view = true;
        else if (a == "--gateway")
            gateway = value;
        else if (a == "--path")
            o.console.gatePath = value;
        else if (a == "--tls")
            o.console.tls = true;
        else if (a == "--ca-file")
            o.console.caFile = value;
        else if (a == "--user")
            o.console.user = value;
        else if (a == "--password-file")
            passwordFile = value;
        else if (a == "--key-file")
            keyFile = value;
        else if (a == "--no-encryption")
            o.console.encryption = 0;
        else if (a == "--downloads")
            o.console.downloadFolder = value;
        else if (a == "--script")
            o.script = value;
        else if (a == "--json")
            o.runner.json = true;
        else if (a == "--timeout") {
            if (!readSeconds(a, value, o.runner.waitTimeoutSec, error))
                return false;
        } else if (a == "--login-timeout") {
            if (!readSeconds(a, value, o.runner.loginTimeoutSec, error))
                return false;
        } else if (a == "--connect-timeout") {
            double s = 0;
            if (!readSeconds(a, value, s, error))
                return false;
            // The connection time-out is kept in whole seconds, rounded up: 2.5 becomes 3 and 0.2
            // becomes 1.
            o.console.connectTimeoutSec = qMax(1, int(std::ceil(s)));
        } else if (a == "--password" || a == "--key") {
            error = QStringLiteral("%1 is not accepted on the command line, where others can read it; use %1-file")
                        .arg(a);
            return false;
        } else {
            error = QStringLiteral("unknown option %1").arg(a);
            return false;
        }
    }
    if (o.help || o.version)
        return true;

    // "host:9000" gives host "host" and port "9000". "[::1]:8090" gives host "::1". A bare "::1"
    // has more than one ':', so it stays whole as the host and keeps the default port.
    if (!gateway.isEmpty()) {
        // HOST, HOST:PORT, [V6]:PORT
        QString host = gateway, port;
        if (gateway.startsWith(u'[')) {
            const int close = gateway.indexOf(u']');
            if (close < 0) {
                error = QStringLiteral("--gateway: missing ] in %1").arg(gateway);
                return false;
            }
            host = gateway.mid(1, close - 1);
            // After ']', anything but ":PORT" is ignored, so "[::1]" alone keeps the default port.
            if (gateway.mid(close + 1).startsWith(u':'))
                port = gateway.mid(close + 2);
        } else if (gateway.count(u':') == 1) {
            host = gateway.section(u':', 0, 0);
            port = gateway.section(u':', 1);
        }
        if (!port.isEmpty()) {
            bool ok = false;
            const int p = port.toInt(&ok);
            // The port is stored in normalized form: "08090" is kept as "8090".
            if (!ok || p < 1 || p > 65535) {
                error = QStringLiteral("--gateway: invalid port \"%1\"").arg(port);
                return false;
            }
            o.console.port = QString::number(p);
        }
        // Catches inputs such as ":8090" and "[]:1".
        if (host.isEmpty()) {
            error = QStringLiteral("--gateway: no host in \"%1\"").arg(gateway);
            return false;
        }
        o.console.host = host;
    }
    // A name made only of blanks counts as none, but the name that is kept is not trimmed.
    if (o.console.user.trimmed().isEmpty()) {
        error = QStringLiteral("no attendant account: give --user NAME");
        return false;
    }
    // A password file takes priority over the environment. For the environment variable, its
    // presence decides passwordGiven, not its content.
    if (!passwordFile.isEmpty()) {
        if (!readFirstLine(passwordFile, o.console.password, error, "password"))
            return false;
        o.passwordGiven = true;
    } else if (env.contains(QStringLiteral("SUVENTO_ATTENDANT_PASSWORD"))) {
        o.console.password = env.value(QStringLiteral("SUVENTO_ATTENDANT_PASSWORD"));
        o.passwordGiven = true;
    }
    if (!keyFile.isEmpty()) {
        if (!readFirstLine(keyFile, o.console.dataKey, error, "data key"))
            return false;
    } else {
        o.console.dataKey = env.value(QStringLiteral("SUVENTO_GATEWAY_KEY"));
    }
    // Blanks around the key are removed whether it came from a file or the environment. The
    // password, by contrast, is kept exactly as read.
    o.console.dataKey = o.console.dataKey.trimmed();
    // Encryption stays on unless --no-encryption set it to 0; while it is on, a key is required.
    if (o.console.encryption > 0 && o.console.dataKey.isEmpty()) {
        error = QStringLiteral("no data key for the gateway: give --key-file FILE (or --no-encryption)");
        return false;
    }
    if (!o.console.caFile.isEmpty() && !QFile::exists(o.console.caFile)) {
        error = QStringLiteral("--ca-file: %1 does not exist").arg(o.console.caFile);
        return false;
    }
    // The default is a fixed subfolder of the user's download location. Where the platform reports
    // no download location, the home folder is used instead.
    if (o.console.downloadFolder.isEmpty()) {
        QString base = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (base.isEmpty())
            base = QDir::homePath();
        o.console.downloadFolder = QDir(base).filePath(QStringLiteral("suvento-attendant"));
    }
    // A relative --downloads is resolved once, against the working directory at this moment.
    o.console.downloadFolder = QDir(o.console.downloadFolder).absolutePath();
    // Only the script's existence is checked here.
    if (!o.script.isEmpty() && !QFile::exists(o.script)) {
        error = QStringLiteral("--script: %1 does not exist").arg(o.script);
        return false;
    }
    return true;
}

}  // namespace attendant
