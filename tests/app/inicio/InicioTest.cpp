// The program's start: its own options beside the support switches, the
// log settings from configuration, environment and command line, and the
// program run as a process: --help, --version, a bad option, and the log it
// writes to its work folder and, when asked, to stderr.

#include "app/Inicio.h"
#include "services/ClientConfig.h"
#include "suvento_config.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <iostream>

namespace {

// Each row feeds a command line to Opcoes_Ler and checks every field of the TOpcoes it returns.
// The rows show that only --help, -h, --version, --log-stderr and --log-level (with its value) are
// taken out. Everything else, single-dash switches and unknown double-dash words alike, stays in
// Argumentos in its original order.
TEST(Opcoes, OurOptionsLeaveTheSupportSwitchesToTheWindow)
{
    // nivel is empty where no level is given. erro only says whether Erro should be non-empty,
    // since its wording is not pinned here.
    struct Caso
    {
        QStringList linha;
        bool ajuda, versao, stderrLog;
        QString nivel;
        QStringList argumentos;
        bool erro;
    };
    // p heads every command line and every expected Argumentos, because the program path is always
    // passed on with the rest.
    const QString p = "/opt/suvento/suvento";
    // For example, {p, "--log-level", "DEBUG", "-D"} consumes two entries, yields the level in
    // lower case ("debug") and leaves {p, "-D"}. An unknown value ("loud") or a --log-level with
    // nothing after it yields an error and no level.
    const Caso casos[] = {
        {{p}, false, false, false, {}, {p}, false},
        {{p, "--help"}, true, false, false, {}, {p}, false},
        {{p, "-h"}, true, false, false, {}, {p}, false},
        {{p, "--version"}, false, true, false, {}, {p}, false},
        {{p, "-IDABC12345", "--log-stderr", "-SIM"}, false, false, true, {}, {p, "-IDABC12345", "-SIM"}, false},
        {{p, "--log-level", "DEBUG", "-D"}, false, false, false, "debug", {p, "-D"}, false},
        {{p, "--log-level=warning", "-DEMO"}, false, false, false, "warning", {p, "-DEMO"}, false},
        // Unknown double-dash arguments are the window's, as every argument is.
        {{p, "--demo"}, false, false, false, {}, {p, "--demo"}, false},
        {{p, "--log-level=loud"}, false, false, false, {}, {p}, true},
        {{p, "--log-level"}, false, false, false, {}, {p}, true},
    };
    for (const Caso &c : casos) {
        // Labels any failure with the joined command line, so the failing row can be told from the
        // others.
        SCOPED_TRACE(c.linha.join(' ').toStdString());
        const TOpcoes o = Opcoes_Ler(c.linha);
        EXPECT_EQ(o.Ajuda, c.ajuda);
        EXPECT_EQ(o.Versao, c.versao);
        EXPECT_EQ(o.LogStderr, c.stderrLog);
        EXPECT_EQ(o.NivelLog, c.nivel);
        EXPECT_EQ(o.Argumentos, c.argumentos);
        // The error text is streamed only on failure, to show which message came back.
        EXPECT_EQ(!o.Erro.isEmpty(), c.erro) << o.Erro.toStdString();
    }
}

// Registro_Opcoes merges the parsed options, the loaded ClientConfig and the given folder into
// logging::Options. It reports a bad level through its erro out-parameter instead of failing.
TEST(Opcoes, LogSettingsFromConfigurationEnvironmentAndCommandLine)
{
    QTemporaryDir pasta;
    const QString ini = pasta.filePath("suvento.ini");
    // Rewrites the whole file and loads it again, so each step sees only the text it gives.
    auto configurar = [&](const QByteArray &texto) {
        QFile f(ini);
        f.open(QIODevice::WriteOnly);
        f.write(texto);
        f.close();
        ClientConfig::load(ini);
    };
    // Expected rules come from logging::rulesForLevel itself, so these checks follow whatever text
    // a level maps to.
    auto regras = [](const char *nivel) {
        QString r;
        logging::rulesForLevel(nivel, r);
        return r;
    };
    // Cleared first so the caller's environment cannot override the file in the steps before the
    // environment is set on purpose.
    qunsetenv("SUVENTO_LOG_LEVEL");
    qunsetenv("SUVENTO_LOG_STDERR");
    QString erro;

    configurar("");
    // With an empty file, the folder passes through unchanged, there are no rules and no stderr,
    // files are 2 * 1024 * 1024 = 2097152 bytes, and 4 are kept.
    logging::Options o = Registro_Opcoes(Opcoes_Ler({"x"}), ClientConfig::instance(), "/pasta/LOG/", erro);
    EXPECT_EQ(o.folder, "/pasta/LOG/");
    EXPECT_TRUE(o.rules.isEmpty());
    EXPECT_FALSE(o.toStderr);
    EXPECT_EQ(o.maxBytes, 2 * 1024 * 1024);
    EXPECT_EQ(o.keep, 4);
    EXPECT_TRUE(erro.isEmpty());

    // The file's own rules line is appended after the level's rules, one newline between them.
    // max_kb = 512 becomes 512 * 1024 = 524288 bytes.
    configurar("[log]\nlevel = debug\nrules = suvento.api.debug=false\nstderr = yes\nmax_kb = 512\nfiles = 2\n");
    o = Registro_Opcoes(Opcoes_Ler({"x"}), ClientConfig::instance(), "/p/", erro);
    EXPECT_EQ(o.rules, regras("debug") + "\nsuvento.api.debug=false");
    EXPECT_TRUE(o.toStderr);
    EXPECT_EQ(o.maxBytes, 512 * 1024);
    EXPECT_EQ(o.keep, 2);

    // The environment wins over the file, the command line over both.
    configurar("[log]\nlevel = debug\n");
    // The environment's warning replaces the file's debug, and SUVENTO_LOG_STDERR=1 turns stderr
    // on.
    qputenv("SUVENTO_LOG_LEVEL", "warning");
    qputenv("SUVENTO_LOG_STDERR", "1");
    o = Registro_Opcoes(Opcoes_Ler({"x"}), ClientConfig::instance(), "/p/", erro);
    EXPECT_EQ(o.rules, regras("warning"));
    EXPECT_TRUE(o.toStderr);
    // An explicit --log-level info beats the environment's warning.
    o = Registro_Opcoes(Opcoes_Ler({"x", "--log-level", "info"}), ClientConfig::instance(), "/p/", erro);
    EXPECT_EQ(o.rules, regras("info"));

    // An unknown level in the file or the environment: info, and a word why.
    qputenv("SUVENTO_LOG_LEVEL", "loud");
    // An unknown environment level falls back to info's rules, and the error text names the
    // rejected value.
    o = Registro_Opcoes(Opcoes_Ler({"x"}), ClientConfig::instance(), "/p/", erro);
    EXPECT_EQ(o.rules, regras("info"));
    EXPECT_TRUE(erro.contains("loud"));
    // Unset again so later tests in the same process do not inherit these levels.
    qunsetenv("SUVENTO_LOG_LEVEL");
    qunsetenv("SUVENTO_LOG_STDERR");
}

// The program as a process in a folder of its own, without a display
// unless a test gives one.
struct Programa
{
    // antes runs on the program's folder before the program starts.
    Programa(const QStringList &args, const QStringList &ambiente = {}, const QByteArray &config = {},
             const std::function<void(const QProcessEnvironment &)> &antes = {})
    {
        // The file is written even when config is empty, so SUVENTO_CONFIG below always names an
        // existing file.
        QFile f(raiz.filePath("suvento.ini"));
        f.open(QIODevice::WriteOnly);
        f.write(config);
        f.close();
        // Starts from the caller's environment but drops display and logging variables, so the
        // host's settings cannot change what the program prints or where. Tests that need a
        // platform pass QT_QPA_PLATFORM back through ambiente.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SUVENTO_LOG_LEVEL",
                              "SUVENTO_LOG_STDERR", "QT_LOGGING_RULES", "QT_MESSAGE_PATTERN"})
            env.remove(v);
        // Putting XDG_CACHE_HOME under raiz places the program's work folder (see pasta()) inside
        // the temporary folder.
        env.insert("XDG_CACHE_HOME", raiz.filePath("cache"));
        env.insert("TMPDIR", raiz.path());
        env.insert("SUVENTO_CONFIG", raiz.filePath("suvento.ini"));
        // Each entry is "NAME=value", split at its first '='. Further '=' signs stay in the value,
        // e.g. "A=b=c" sets A to "b=c".
        for (const QString &a : ambiente)
            env.insert(a.section('=', 0, 0), a.section('=', 1));
        // The environment is set before antes runs and before start. antes gets the same
        // variables, so any files it prepares land where the program will look.
        processo.setProcessEnvironment(env);
        if (antes)
            antes(env);
        // SUVENTO_EXE comes from suvento_config.h and names the program under test.
        processo.start(QStringLiteral(SUVENTO_EXE), args);
    }
    // A program still running is killed and given up to 10 s to exit. This happens in the
    // destructor body, so before raiz and its files are removed.
    ~Programa()
    {
        if (processo.state() != QProcess::NotRunning) {
            processo.kill();
            processo.waitForFinished(10000);
        }
    }

    // Closing the write channel gives the program end of input on stdin; the result is false when
    // it has not exited within limiteMs.
    bool terminar(int limiteMs = 60000)
    {
        processo.closeWriteChannel();
        return processo.waitForFinished(limiteMs);
    }

    // Lets the program run until its log holds texto; false when it never
    // does. Collects stderr meanwhile.
    bool esperarLog(const QString &texto, int limiteMs = 60000)
    {
        // Each turn re-reads the log file whole, waits up to 100 ms for output, and collects
        // stderr. It gives up when the deadline passes or the program has exited without the text
        // appearing.
        QDeadlineTimer prazo(limiteMs);
        while (!log().contains(texto)) {
            if (prazo.hasExpired() || processo.state() == QProcess::NotRunning)
                return false;
            processo.waitForReadyRead(100);
            erro += QString::fromUtf8(processo.readAllStandardError());
        }
        // One more read after the match, so stderr written together with the matching log line
        // also lands in erro.
        erro += QString::fromUtf8(processo.readAllStandardError());
        return true;
    }

    // Follows the XDG_CACHE_HOME set in the constructor, with KUB/TEMP/SUVENTO below it.
    QString pasta() const { return raiz.filePath("cache/KUB/TEMP/SUVENTO/"); }

    QString log() const
    {
        QFile f(pasta() + "LOG/suvento.log");
        // An empty string while the log does not exist yet lets esperarLog keep polling.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir raiz;
    QProcess processo;
    QString erro;
};

// Runs the program three times: --help, --version, and a rejected log level. None of them gets a
// display.
TEST(Programa, HelpNamesTheSwitchesAndOptionsWithoutADisplay)
{
    Programa p({"--help"});
    ASSERT_TRUE(p.terminar());
    EXPECT_EQ(p.processo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.processo.exitCode(), 0);
    const QString ajuda = QString::fromUtf8(p.processo.readAllStandardOutput());
    for (const char *item : {"Usage: suvento", "-IDxxxxxxxx", "  -D ", "-DEMO", "-SIM", "--log-level LEVEL",
                             "--log-stderr", "--version", "--help", "SUVENTO_CONFIG", "SUVENTO_LOG_LEVEL",
                             "QT_LOGGING_RULES", "suvento.gateway", "[log]"})
        EXPECT_TRUE(ajuda.contains(item)) << item << "\n" << ajuda.toStdString();
    // The help text shows the log path under the XDG_CACHE_HOME given to this run, so that path is
    // derived at run time.
    EXPECT_TRUE(ajuda.contains(p.raiz.filePath("cache/KUB/TEMP/SUVENTO/LOG/suvento.log"))) << ajuda.toStdString();

    Programa v({"--version"});
    ASSERT_TRUE(v.terminar());
    EXPECT_EQ(v.processo.exitCode(), 0);
    // The output must be exactly "suvento " plus SUVENTO_VERSION once the trailing newline is
    // trimmed.
    EXPECT_EQ(v.processo.readAllStandardOutput().trimmed(), "suvento " SUVENTO_VERSION);

    Programa e({"--log-level", "loud"});
    ASSERT_TRUE(e.terminar());
    // A rejected option ends with exit code 2. The message names the bad value and points to
    // --help.
    EXPECT_EQ(e.processo.exitCode(), 2);
    const QString erro = QString::fromUtf8(e.processo.readAllStandardError());
    EXPECT_TRUE(erro.contains("unknown log level 'loud'") && erro.contains("--help")) << erro.toStdString();
}

TEST(Programa, WritesItsLogToTheWorkFolderAndToStderrWhenAsked)
{
    struct Caso
    {
        const char *nome;
        QStringList args, ambiente;
        QByteArray config;
        bool stderrLog, linhasInfo;
    };
    // The web API is a closed port: the version check fails at once.
    const QByteArray api = "[api]\nbase_url = https://127.0.0.1:9/\n";
    // linhasInfo is false where the effective level is warning, which drops the info start line.
    // stderrLog is true where --log-stderr or SUVENTO_LOG_STDERR asks for a copy on stderr.
    const Caso casos[] = {
        {"defaults", {}, {}, api, false, true},
        {"--log-stderr", {"--log-stderr"}, {}, api, true, true},
        {"environment", {}, {"SUVENTO_LOG_LEVEL=warning", "SUVENTO_LOG_STDERR=1"}, api, true, false},
        {"command line over the file", {"--log-level", "warning", "--log-stderr"}, {},
         api + "[log]\nlevel = debug\n", true, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        // The offscreen platform lets the window start with no display.
        Programa p(c.args, c.ambiente + QStringList{"QT_QPA_PLATFORM=offscreen"}, c.config);
        const QString falha = "POST https://127.0.0.1:9/index.php/api/info_versao failed";
        // After the error screen line shows up, the test expects the failed version check's
        // warning to already be in the log.
        ASSERT_TRUE(p.esperarLog("error screen:")) << p.log().toStdString() << p.erro.toStdString();
        const QString log = p.log();
        // The warning passes at every level used here, so it is in the log in all four cases.
        EXPECT_TRUE(log.contains(" W suvento.api: " + falha)) << log.toStdString();
        EXPECT_EQ(log.contains(" I suvento.app: Suvento " SUVENTO_VERSION " starts"), c.linhasInfo) << log.toStdString();
        // The same warning appears on stderr only in the cases that ask for it.
        EXPECT_EQ(p.erro.contains(" W suvento.api: " + falha), c.stderrLog) << p.erro.toStdString();
    }
}

// The desktop's own background setting as gsettings reads it in env; empty
// when gsettings or the schema is missing.
QString fundo(const QProcessEnvironment &env, const QString &valor = {})
{
    // An empty valor runs "gsettings get", anything else "gsettings set" with valor appended. A
    // timeout after 10 s, a crash or a non-zero exit gives an empty string. A successful set
    // prints nothing, so it returns empty too.
    QProcess p;
    p.setProcessEnvironment(env);
    QStringList args{valor.isEmpty() ? "get" : "set", "org.gnome.desktop.background", "picture-options"};
    if (!valor.isEmpty())
        args << valor;
    p.start("gsettings", args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The program starts with a state file naming 'spanned' and a desktop set to 'none'. It is
// expected to write the recorded value back, log that, and delete the state file.
TEST(Programa, RestoresAWallpaperThatAKilledRunLeftHidden)
{
    QTemporaryDir config;
    // The keyfile backend with a private XDG_CONFIG_HOME keeps every gsettings read and write
    // inside a temporary folder.
    const QStringList ambiente{"QT_QPA_PLATFORM=offscreen", "GSETTINGS_BACKEND=keyfile",
                               "XDG_CONFIG_HOME=" + config.path()};
    bool temGsettings = false;
    const QByteArray api = "[api]\nbase_url = https://127.0.0.1:9/\n";
    Programa p({}, ambiente, api, [&](const QProcessEnvironment &env) {
        // What a run that hid the wallpaper and was killed leaves behind.
        temGsettings = !fundo(env).isEmpty();
        if (temGsettings)
            fundo(env, "'none'");
        // Built from the same XDG_CACHE_HOME the program will see, so it matches
        // Programa::pasta().
        const QString pasta = env.value("XDG_CACHE_HOME") + "/KUB/TEMP/SUVENTO/";
        QDir().mkpath(pasta);
        QFile f(pasta + "wallpaper.json");
        f.open(QIODevice::WriteOnly);
        // The state file lists each setting to put back, as schema, key and the value in gsettings
        // syntax.
        f.write(R"({"gsettings": [{"schema": "org.gnome.desktop.background", "key": "picture-options",
                                   "value": "'spanned'"}]})");
    });
    // The web API points at a closed port; only the log line marks the restore as done.
    ASSERT_TRUE(p.esperarLog("wallpaper restored")) << p.log().toStdString();
    EXPECT_FALSE(QFile::exists(p.pasta() + "wallpaper.json"));
    // The desktop setting is read back with the same backend and config folder the program used.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("XDG_CONFIG_HOME", config.path());
    if (temGsettings) {
        EXPECT_EQ(fundo(env), "'spanned'");
    } else {
        std::cout << "gsettings or the GNOME background schema is not installed: only the state file is checked\n";
    }
}

} // namespace
