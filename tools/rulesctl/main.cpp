// rulesctl: the command-line tool for people who set up, inspect and exercise a
// machine root of the rules agent. This file holds the global options and the
// dispatcher; every command group is its own file (see command.h).
#include "command.h"

#include "common/exception.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Rulesctl {

namespace {

std::vector<Command>& Table() {
    static std::vector<Command> table;
    return table;
}

const char* const kUsage = R"(Usage: rulesctl [--root DIR] COMMAND [ARGUMENTS...]
       rulesctl help [COMMAND]

Works on one machine root of the rules agent: the folder that holds the
machine's registry (registry.db), its drives, pipes and settings.

Global options:
  --root DIR    the machine root to work on; without it $MORVIK_ROOT, else
                /var/lib/morvik. The option sets MORVIK_ROOT for the command,
                so that the components it loads see the same root.
  -h, --help    this text (with the help of every command)

Exit codes: 0 success; 1 the command failed (for example a key that does not
exist); 2 bad usage (unknown command or option, bad type or bad data).
)";

void PrintHelp(std::ostream& out, const Command* only) {
    if (only != nullptr) {
        out << only->help;
        return;
    }
    out << kUsage << "\nCommands:\n";
    std::vector<Command> commands = Table();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
    for (const Command& command : commands) {
        std::string name = command.name;
        name.resize(std::max<std::size_t>(name.size(), 12), ' ');
        out << "  " << name << command.summary << "\n";
    }
    for (const Command& command : commands)
        out << "\n" << command.help;
}

const Command* Find(const std::string& name) {
    for (const Command& command : Table())
        if (name == command.name)
            return &command;
    return nullptr;
}

} // namespace

void RegisterCommand(const Command& command) {
    Table().push_back(command);
}

const std::vector<Command>& Commands() {
    return Table();
}

int Fail(int code, const std::string& message) {
    std::cerr << "rulesctl: " << message << "\n";
    return code;
}

} // namespace Rulesctl

int main(int argc, char** argv) {
    using namespace Rulesctl;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            PrintHelp(std::cout, nullptr);
            return kExitOk;
        }
        if (arg == "--root" || arg.rfind("--root=", 0) == 0) {
            std::string root;
            if (arg == "--root") {
                if (i + 1 >= args.size())
                    return Fail(kExitUsage, "--root needs a folder");
                root = args[++i];
            } else {
                root = arg.substr(std::strlen("--root="));
            }
            if (root.empty())
                return Fail(kExitUsage, "--root needs a folder");
            setenv("MORVIK_ROOT", root.c_str(), 1);
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return Fail(kExitUsage, "unknown option " + arg + " (see rulesctl --help)");
        break;
    }
    if (i >= args.size()) {
        PrintHelp(std::cerr, nullptr);
        return kExitUsage;
    }
    std::string name = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (name == "help") {
        if (rest.empty()) {
            PrintHelp(std::cout, nullptr);
            return kExitOk;
        }
        const Command* command = Find(rest[0]);
        if (command == nullptr)
            return Fail(kExitUsage, "unknown command " + rest[0] + " (see rulesctl --help)");
        PrintHelp(std::cout, command);
        return kExitOk;
    }
    const Command* command = Find(name);
    if (command == nullptr)
        return Fail(kExitUsage, "unknown command " + name + " (see rulesctl --help)");
    if (!rest.empty() && (rest[0] == "-h" || rest[0] == "--help" || rest[0] == "/?")) {
        PrintHelp(std::cout, command);
        return kExitOk;
    }
    try {
        return command->run(rest);
    } catch (const Common::CStructException& error) {
        std::string report = error.Report().str();
        std::replace(report.begin(), report.end(), '\n', ' ');
        return Fail(kExitFailed, report);
    } catch (const std::exception& error) {
        return Fail(kExitFailed, error.what());
    }
}
