// The command groups of rulesctl. Each group lives in its own file and registers
// itself with a static Registrar, so a new group is a new file and nothing else:
//
//     static const Rulesctl::Registrar registrar({"reg", "summary", "help text", &RunReg});
//
// A group receives the arguments that follow its name and returns the exit code.
#pragma once

#include <string>
#include <vector>

namespace Rulesctl {

// Exit codes of every command.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1, // the command was understood but failed (missing key, no cipher, store error)
    kExitUsage = 2,  // bad syntax, unknown command, bad type or bad data
};

struct Command {
    const char* name;    // the first word after the global options, e.g. "reg"
    const char* summary; // one line for the command list
    const char* help;    // the full text: every subcommand, its arguments and examples
    int (*run)(const std::vector<std::string>& args);
};

void RegisterCommand(const Command& command);
const std::vector<Command>& Commands();

struct Registrar {
    explicit Registrar(const Command& command) { RegisterCommand(command); }
};

// Prints "rulesctl: <message>" to standard error and returns the code.
int Fail(int code, const std::string& message);

} // namespace Rulesctl
