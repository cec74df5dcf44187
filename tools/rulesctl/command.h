// The commands of rulesctl. Each command lives in its own file and registers
// itself with a static Registrar; the options are parsed with CLI11, so every
// command takes --help, --opt=value and --opt value, and refuses unknown and
// repeated options with exit code 2. A new command is a new file:
//
//     int RunCheck(const std::string& key, bool all);
//
//     const Rulesctl::Registrar registrar({"check", "one line for the command list", kHelp,
//         [](CLI::App& command) -> Rulesctl::Action {
//             auto key = std::make_shared<std::string>();
//             auto all = std::make_shared<bool>(false);
//             command.add_option("KEY", *key)->required();
//             command.add_flag("--all", *all);
//             return [=] { return RunCheck(*key, *all); };
//         }});
//
// `define` declares the command's options and arguments on its CLI11
// subcommand (already named, described and given --help showing `help`) and
// returns what runs the command once they are parsed; the action returns the
// exit code. A failure is reported with Fail(kExitFailed, ...), naming the file
// and the cause; an exception that escapes becomes exit code 1 with its text.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace Rulesctl {

// Exit codes of every command.
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1, // the command was understood but failed (missing key, no cipher, store error)
    kExitUsage = 2,  // bad syntax, unknown command or option, bad type or bad data
};

using Action = std::function<int()>;

struct Command {
    const char* name;    // the first word after the global options, e.g. "reg"
    const char* summary; // one line for the command list
    const char* help;    // the full text: every subcommand, its arguments and examples
    Action (*define)(CLI::App& command);
};

void RegisterCommand(const Command& command);
const std::vector<Command>& Commands();

struct Registrar {
    explicit Registrar(const Command& command) { RegisterCommand(command); }
};

// Prints "rulesctl: <message>" to standard error and returns the code.
int Fail(int code, const std::string& message);

// A subcommand below a command (as "reg query"), with --help showing the help
// text and the parsing rules of every command.
CLI::App* AddSubcommand(CLI::App& parent, const std::string& name, const char* help);

// For a command that reads its own arguments (as reg does with its Windows-style
// switches): the arguments after the command's name, as given and in order, are
// handed to run; CLI11 still serves --help. run must refuse what it does not know.
//     [](CLI::App& command) { return PassArguments(command, &RunCheck); }
Action PassArguments(CLI::App& command, int (*run)(const std::vector<std::string>& args));

// The reason of the last failed system call, e.g. "Permission denied".
std::string ErrnoText(int error);

} // namespace Rulesctl
