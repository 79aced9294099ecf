#pragma once

// The attendant console's command language: the command table (names,
// argument counts, help texts), the reader of one command line and the
// script reader. Lines come from a person, a script file or a controlling
// process, so everything here is defensive: a bad line gives an error text,
// never an exception.
//
// Line syntax: the command name, then arguments separated by blanks.
//   'single quotes'   literal text, backslashes kept (Windows paths with blanks)
//   "double quotes"   \" \\ \t and \n (a line break, sent as CR LF) are
//                     escapes; any other backslash stays as it is
//   unquoted words    literal, backslashes kept
// "say" takes the rest of the line as its text, unless that starts with a
// double quote (then it is one quoted argument, so it may hold line breaks).
// Empty lines and lines starting with "#" hold no command.

#include <QString>
#include <QStringList>

#include <vector>

namespace attendant {

struct CommandDef
{
    const char *name;
    int minArgs;
    int maxArgs;
    bool restOfLine;  // the text after the name is one argument
    const char *usage;
    const char *help;
};

// Every command, in the order --help and "help" list them.
const std::vector<CommandDef> &commandTable();
const CommandDef *findCommand(const QString &name);

struct Command
{
    QString name;  // lower case; empty for a line without a command
    QStringList args;
    int line = 0;  // 1-based line of a script, 0 otherwise
};

// Longest command line accepted, in characters.
constexpr int MaxLineLength = 65536;

// Reads one line. Returns false with a message for a line that is not a
// valid command (unknown name, wrong argument count, bad quoting, control
// characters, over-long line, bad "wait" arguments).
bool parseCommandLine(const QString &line, Command &out, QString &error);

// Reads a whole script; on the first bad line returns false with
// "line N: message". Lines without a command are left out.
bool parseScript(const QString &text, std::vector<Command> &out, QString &error);

// The help text of all commands, or of one ("" when unknown).
QString commandHelp();
QString commandHelp(const QString &name);

// "wait" arguments, read from a parsed command.
struct WaitSpec
{
    QString event;
    QString pattern = QStringLiteral("*");
    double timeoutSec = 0;  // 0: the runner's default
};
bool readWaitSpec(const Command &cmd, WaitSpec &out, QString &error);

}  // namespace attendant
