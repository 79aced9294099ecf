// suvento-inspect: looks into the data layer's formats from the command line.
#include "Command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// A function-local static lets registrars in other translation units add commands during static
// initialization without depending on the order in which those units initialize.
std::vector<InspectCommand> &inspectCommands()
{
    static std::vector<InspectCommand> commands;
    return commands;
}

static void printOverview(FILE *out)
{
    // Sorts a copy by name for display, leaving the registered list in its original order.
    auto cmds = inspectCommands();
    std::sort(cmds.begin(), cmds.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    std::fprintf(out, "usage: suvento-inspect COMMAND [ARGS...]\n\n"
                      "Reads and writes the formats of the data layer: values in code form,\n"
                      "the payload cipher and the screen codec.\n\ncommands:\n");
    for (const auto &c : cmds)
        std::fprintf(out, "  %-12s %s\n", c.name.c_str(), c.summary.c_str());
    std::fprintf(out, "\n'suvento-inspect COMMAND --help' describes one command.\n");
}

int main(int argc, char **argv)
{
    // With no command at all, the overview goes to stderr and the exit status is 2. An explicit
    // help request prints it to stdout and exits with 0.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        printOverview(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto &c : inspectCommands()) {
        if (c.name != argv[1])
            continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        // --help anywhere among a command's arguments prints that command's usage instead of
        // running it.
        if (std::find(args.begin(), args.end(), "--help") != args.end()) {
            std::fputs(c.usage.c_str(), stdout);
            return 0;
        }
        return c.run(args);
    }
    // An unknown command name exits with 2 after printing the overview.
    std::fprintf(stderr, "suvento-inspect: unknown command '%s'\n", argv[1]);
    printOverview(stderr);
    return 2;
}
