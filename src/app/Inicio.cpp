/*
 * Turns the command line into TOpcoes, builds the help text, places the work and log folders, and
 * merges the log settings from the configuration, the environment and the command line into
 * logging::Options. Opcoes_Ler runs first, and Registro_Opcoes takes its result, so a level given
 * on the command line overrides the other two sources. The level is checked by asking
 * logging::rulesForLevel for its rules, both while parsing and while merging. An unusable value
 * never stops anything: it only fills an error text for the caller.
 */
#include "app/Inicio.h"

#include "services/ClientConfig.h"

#include <QDir>
#include <QStandardPaths>

namespace {

// Trims and lowercases first, so " Yes " and "ON" count as true; any other text, the empty one
// included, is false.
bool verdadeiro(const QString &texto)
{
    const QString t = texto.trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes")
           || t == QLatin1String("on");
}

} // namespace

TOpcoes Opcoes_Ler(const QStringList &lstArgumentos)
{
    TOpcoes o;
    // Entry 0 is copied through, so the window still finds the program's path at index 0; the loop
    // below starts at 1. An empty list leaves Argumentos empty.
    if (!lstArgumentos.isEmpty())
        o.Argumentos << lstArgumentos.first();
    // The rules text is thrown away here; only whether the level is known matters. A known level
    // is stored trimmed and lowercased. An unknown one sets Erro and leaves NivelLog as it was. A
    // later valid level does not clear that Erro.
    auto nivel = [&o](const QString &valor) {
        QString regras;
        if (!logging::rulesForLevel(valor, regras))
            o.Erro = QStringLiteral("unknown log level '%1' (debug, info, warning or critical)").arg(valor);
        else
            o.NivelLog = valor.trimmed().toLower();
    };
    // Only exact, case-sensitive matches are ours. For example, "prog --log-level debug -SIM"
    // gives NivelLog "debug" and Argumentos ["prog", "-SIM"], while "--LOG-STDERR" is passed on to
    // the window.
    for (int i = 1; i < lstArgumentos.size(); ++i) {
        const QString &a = lstArgumentos.at(i);
        if (a == QLatin1String("--help") || a == QLatin1String("-h"))
            o.Ajuda = true;
        else if (a == QLatin1String("--version"))
            o.Versao = true;
        else if (a == QLatin1String("--log-stderr"))
            o.LogStderr = true;
        else if (a.startsWith(QLatin1String("--log-level=")))
            nivel(a.mid(12));
        else if (a == QLatin1String("--log-level")) {
            // The value is consumed with ++i so it is not also passed to the window as a switch.
            if (i + 1 < lstArgumentos.size())
                nivel(lstArgumentos.at(++i));
            else
                o.Erro = QStringLiteral("--log-level needs a level (debug, info, warning or critical)");
        } else
            o.Argumentos << a;
    }
    return o;
}

QString Opcoes_Ajuda(const QString &strPrograma)
{
    // %2 already ends with a slash, so the file name follows it directly.
    return QStringLiteral(
               "Usage: %1 [OPTION]... [SWITCH]...\n"
               "\n"
               "The customer's remote-support client: one small window docked above the\n"
               "task bar, from the login to the support call.\n"
               "\n"
               "Switches (found anywhere in an argument, in any case):\n"
               "  -IDxxxxxxxx         the ID xxxxxxxx fills the login and the login runs at once\n"
               "  -D                  temporary ID \"TMP\" + 5 random digits, login at once, no CPF/CNPJ\n"
               "  -DEMO               demonstration ID \"DEM\" + 5 random digits, login at once\n"
               "  -SIM                remote access allowed in advance\n"
               "\n"
               "Options:\n"
               "  --log-level LEVEL   debug, info (the default), warning or critical\n"
               "  --log-stderr        write the log to stderr as well\n"
               "  --version           print the version and exit\n"
               "  -h, --help          print this help and exit\n"
               "\n"
               "Environment:\n"
               "  SUVENTO_CONFIG      the configuration file (default: suvento.ini next to the program)\n"
               "  SUVENTO_LOG_LEVEL   as --log-level\n"
               "  SUVENTO_LOG_STDERR  1: as --log-stderr\n"
               "  QT_LOGGING_RULES    rules per category, e.g. \"suvento.gateway.debug=true\"; they win\n"
               "                      over the rest. Categories: suvento.app, suvento.api,\n"
               "                      suvento.status, suvento.gateway, suvento.modules,\n"
               "                      suvento.desktop, suvento.update, suvento.mail\n"
               "\n"
               "Configuration, section [log]: level, rules, stderr, max_kb (size of one file,\n"
               "default 2048), files (older files kept, default 4).\n"
               "\n"
               "Log: %2suvento.log\n")
        .arg(strPrograma, Pasta_Log());
}

QString Pasta_Trabalho()
{
    // The per-user cache folder stands for the Windows drive root.
    QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // Fallback when Qt reports no cache location.
    if (cache.isEmpty())
        cache = QDir::homePath() + QStringLiteral("/.cache");
    // Ends with a slash so callers can append names directly; a cache of "/home/u/.cache" gives
    // "/home/u/.cache/KUB/TEMP/SUVENTO/".
    return QDir(cache).absoluteFilePath(QStringLiteral("KUB/TEMP/SUVENTO/"));
}

QString Pasta_Log()
{
    return Pasta_Trabalho() + QStringLiteral("LOG/");
}

logging::Options Registro_Opcoes(const TOpcoes &opcoes, const ClientConfig &config, const QString &strPasta,
                                 QString &strErro)
{
    logging::Options o;
    o.folder = strPasta;
    strErro.clear();

    // Each later source replaces the level: the configuration, then a non-blank SUVENTO_LOG_LEVEL,
    // then --log-level.
    QString nivel = config.value(QStringLiteral("log/level"));
    const QString nivelAmbiente = qEnvironmentVariable("SUVENTO_LOG_LEVEL");
    if (!nivelAmbiente.trimmed().isEmpty())
        nivel = nivelAmbiente;
    if (!opcoes.NivelLog.isEmpty())
        nivel = opcoes.NivelLog;
    QString regras;
    // A blank level leaves the level rules empty. An unknown one falls back to the info rules and
    // is reported through strErro rather than failing.
    if (!nivel.trimmed().isEmpty() && !logging::rulesForLevel(nivel, regras)) {
        strErro = QStringLiteral("unknown log level '%1'; info is used").arg(nivel);
        logging::rulesForLevel(QStringLiteral("info"), regras);
    }
    const QString regrasConfig = config.value(QStringLiteral("log/rules"));
    // Rules from the configuration are placed after the level's rules, on their own line.
    if (!regrasConfig.trimmed().isEmpty())
        regras += QLatin1Char('\n') + regrasConfig;
    o.rules = regras;

    // Any one of the three sources switches stderr on; none of them can switch it off once another
    // has.
    o.toStderr = verdadeiro(config.value(QStringLiteral("log/stderr")))
                 || verdadeiro(qEnvironmentVariable("SUVENTO_LOG_STDERR")) || opcoes.LogStderr;

    bool ok = false;
    const int kb = config.value(QStringLiteral("log/max_kb")).toInt(&ok);
    // The value is widened before multiplying so a large kb value cannot overflow int; "512" gives
    // 524288 bytes. A non-number, zero or a negative value keeps the default from Options.
    if (ok && kb > 0)
        o.maxBytes = qint64(kb) * 1024;
    const int arquivos = config.value(QStringLiteral("log/files")).toInt(&ok);
    // Zero is accepted here, unlike max_kb. A negative value or a non-number keeps the default.
    if (ok && arquivos >= 0)
        o.keep = arquivos;
    return o;
}
