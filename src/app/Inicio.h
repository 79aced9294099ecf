#pragma once

// The program's start: its own command-line options (help, version, log)
// beside the support switches the window reads, the work folder, and the
// log's settings from the command line, the environment and the
// configuration file.

#include "log/Log.h"

#include <QString>
#include <QStringList>

class ClientConfig;

struct TOpcoes
{
    bool Ajuda = false;
    bool Versao = false;
    QString NivelLog;        // --log-level; empty: not given
    bool LogStderr = false;  // --log-stderr
    // The command line without the options above, entry 0 being the
    // program's path: what the window reads its switches from.
    QStringList Argumentos;
    // Set when an option is unusable (unknown level, missing value).
    QString Erro;
};

// Reads our options out of the command line (entry 0: the program's path).
// Anything else, "-ID...", "-D", "-DEMO", "-SIM" included, stays in
// Argumentos for the window, whatever it holds.
TOpcoes Opcoes_Ler(const QStringList &lstArgumentos);

// The text of --help.
QString Opcoes_Ajuda(const QString &strPrograma);

// The client's work folder: the user's cache folder + "KUB/TEMP/SUVENTO/".
QString Pasta_Trabalho();
// Folder of the log inside the work folder (its files survive the clean-up
// of the work folder at start).
QString Pasta_Log();

// Log settings: level and rules from [log] of the configuration, then
// SUVENTO_LOG_LEVEL and SUVENTO_LOG_STDERR from the environment, then the
// command line; the file goes to strPasta. QT_LOGGING_RULES still wins over
// all of them (Qt applies it last). Erro is set for an unknown level.
logging::Options Registro_Opcoes(const TOpcoes &opcoes, const ClientConfig &config, const QString &strPasta,
                                 QString &strErro);
