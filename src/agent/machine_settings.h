// The settings of the machine root's machine.ini and secrets.ini that the
// system reads: one table of sections, keys and the values each key takes,
// checked by `rulesctl check --machine` (every problem, with its line) and by
// the agent at its start (the [Drivers] section, where an unknown value would
// leave a backend off without a word).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Rules {

enum class SettingsFile { Machine, Secrets };

struct SettingProblem {
    std::string file;     // the file's name as the line shows it, e.g. "machine.ini"
    std::size_t line = 0; // 1-based line of the file; 0: the file as a whole
    std::string section;  // as the file spells it
    std::string text;     // what is wrong, e.g. "[Drivers] Files=simm: not sim, fanotify or none"
};

// Every problem of the file's text: an unknown section, an unknown key of a
// known section, a value the key does not take, and a second section or key of
// a name that the reader ignores (the first one wins). An empty value counts as
// no value (the default holds). Only the given section when `only` is not empty.
// The problems carry the file name given.
std::vector<SettingProblem> CheckSettings(std::string_view text, SettingsFile file,
                                          std::string_view only = {},
                                          std::string_view fileName = "machine.ini");

// The problems of the root's machine.ini and of the settings file it includes
// ([Include] File=, named by its path), or of their [Drivers] sections alone;
// a file that cannot be read is a problem of its own (line 0).
std::vector<SettingProblem> CheckMachineFile(const std::filesystem::path& machineIni,
                                             std::string_view only = {});

// The problems in the [Drivers] sections (CheckMachineFile, without the
// problem of a file that cannot be read: the caller checks that the root is
// laid out, and an included file that is missing adds nothing).
std::vector<SettingProblem> CheckDriverSettings(const std::filesystem::path& machineIni);

// The problem as one line: "machine.ini line 12: [Drivers] Files=simm: ...".
std::string DescribeProblem(const SettingProblem& problem);

// The machine root holds what `rulesctl init` lays out: machine.ini and
// registry.db. The agent refuses to start on any other folder, creating nothing.
bool IsLaidOutRoot(const std::filesystem::path& root);

} // namespace Rules
