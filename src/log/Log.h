#pragma once

// The programs' log: Qt logging categories, one per subsystem, written as
// lines to a rotating file and, on request, to stderr.
//
// Levels: every "suvento.*" category logs info and above unless rules say
// otherwise. Rules come, in rising priority, from the program
// (Options::rules, Qt's filter-rule syntax, e.g. "suvento.gateway.debug=true"),
// then from Qt's own environment: QT_LOGGING_CONF and QT_LOGGING_RULES.
//
// Nothing secret goes into the log: no passwords, tokens, keys, mail
// credentials and no message payloads (chat texts, file or screen data).
// Callers log what was tried, against which address, and why it failed.
//
// Line format: "2024-07-05 14:03:07.123 W suvento.gateway: text"; the
// letter is D(ebug), I(nfo), W(arning), C(ritical) or F(atal).

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcApp)      // suvento.app: the window, its screens and flows
Q_DECLARE_LOGGING_CATEGORY(lcApi)      // suvento.api: the vendor web API
Q_DECLARE_LOGGING_CATEGORY(lcStatus)   // suvento.status: the status-server channel
Q_DECLARE_LOGGING_CATEGORY(lcGateway)  // suvento.gateway: the remote-support gateway
Q_DECLARE_LOGGING_CATEGORY(lcModules)  // suvento.modules: chat and file transfer
Q_DECLARE_LOGGING_CATEGORY(lcDesktop)  // suvento.desktop: view and control of the desktop
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)   // suvento.update: self-update
Q_DECLARE_LOGGING_CATEGORY(lcMail)     // suvento.mail: messages to the support team

namespace logging {

struct Options
{
    // Folder of the log file, created when missing; empty: no file.
    QString folder;
    QString fileName = QStringLiteral("suvento.log");
    // Before a line would take the file past maxBytes it is renamed to
    // fileName + ".1" (the older ones move up to ".2" ...), and a new file
    // starts; at most `keep` renamed files stay.
    qint64 maxBytes = 2 * 1024 * 1024;
    int keep = 4;
    bool toStderr = false;
    // Qt filter rules, one per line or separated by ';'.
    QString rules;
};

// The rules of a level name: "debug", "info", "warning" or "critical" (any
// case); false for any other name.
bool rulesForLevel(const QString &level, QString &rules);

// Sends every message of the process through the log; a second call
// replaces the first. false (with *error set) when the file cannot be
// opened: stderr is still written when asked.
bool install(const Options &options, QString *error = nullptr);
// Closes the file and gives the messages back to Qt's default handler.
void uninstall();
// Path of the file being written; empty when there is none.
QString currentFile();

}
