// What rulesctl tells about itself for other tools, all made from the parsed
// command tree and the commands' help texts, so that nothing is written twice:
// the list of commands for the tests, the manual pages and the bash completion.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <utility>
#include <vector>

namespace Rulesctl {

// One line per command and subcommand, in tree order:
//     PATH <tab> REQUIRED <tab> OPTIONS
// PATH as typed ("device frame"), REQUIRED the names of its required arguments
// and options as a usage error names them, OPTIONS every option it takes
// (--help included), both separated by blanks.
std::string CommandList(const CLI::App& app);

// The manual page, in roff, of a program with the text of its --help: the
// "Usage:" lines that open it become the synopsis, the rest the description,
// where a short line at the margin ending in ':' heads a subsection. Each of
// commands (a name and its help text) is a subsection of COMMANDS; seeAlso
// names the related pages ("Rules(8)").
std::string ManPage(const std::string& name, int section, const std::string& summary,
                    const std::string& usage,
                    const std::vector<std::pair<std::string, std::string>>& commands,
                    const std::string& seeAlso);

// A bash completion script for rulesctl: commands, subcommands and options;
// file names where an option takes a value or an argument is expected.
std::string BashCompletion(const CLI::App& app);

} // namespace Rulesctl
