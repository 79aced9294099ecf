// The attendant console's command reader and script reader on arbitrary
// bytes: every line is read on its own and as part of a script, "wait"
// arguments are checked, and each argument is tried as a wait pattern.
#include "attendant/AttendantCommands.h"
#include "attendant/AttendantEvents.h"

#include <cstddef>
#include <cstdint>

using namespace attendant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    std::vector<Command> script;
    QString error;
    const bool scriptOk = parseScript(text, script, error);
    int commands = 0;
    for (const QString &line : text.split(u'\n')) {
        Command cmd;
        if (!parseCommandLine(line, cmd, error))
            continue;
        if (cmd.name.isEmpty())
            continue;
        ++commands;
        const CommandDef *def = findCommand(cmd.name);
        if (!def || cmd.args.size() < def->minArgs || cmd.args.size() > def->maxArgs)
            __builtin_trap();
        WaitSpec w;
        if (cmd.name == QLatin1String("wait") && !readWaitSpec(cmd, w, error))
            __builtin_trap();  // a line read as "wait" has valid arguments
        for (const QString &a : cmd.args)
            if (patternValid(a))
                matchPattern(a, line);
    }
    // A script is read line by line with the same rules.
    if (scriptOk && int(script.size()) != commands && !text.contains(u'\r'))
        __builtin_trap();
    return 0;
}
