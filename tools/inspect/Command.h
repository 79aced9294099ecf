#pragma once
// A subcommand of suvento-inspect. Each cmd_*.cpp defines one or more and
// registers them with a static InspectRegistrar.
#include <string>
#include <vector>

struct InspectCommand {
    std::string name;     // first word on the command line
    std::string summary;  // one line for the overview
    std::string usage;    // full help text printed by "NAME --help"
    // args excludes the program name and the command name
    int (*run)(const std::vector<std::string> &args);
};

std::vector<InspectCommand> &inspectCommands();

struct InspectRegistrar {
    explicit InspectRegistrar(InspectCommand c) { inspectCommands().push_back(std::move(c)); }
};
