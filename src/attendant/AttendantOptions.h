#pragma once

// The command line of suvento-attendant and its --help text.

#include "attendant/AttendantConsole.h"
#include "attendant/AttendantRunner.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace attendant {

struct ProgramOptions
{
    ConsoleSettings console;
    RunnerOptions runner;
    QString script;        // empty: commands from standard input
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool view = false;           // a window shows the desktop being viewed
    bool passwordGiven = false;  // false: ask at the terminal
};

// args without the program name. Secrets come from files or the
// environment, never from the command line, where other users of the
// machine can read them.
bool parseProgramOptions(const QStringList &args, const QProcessEnvironment &env, ProgramOptions &out,
                         QString &error);

// The whole --help text: options, commands, events, exit statuses.
QString programHelp();

}  // namespace attendant
