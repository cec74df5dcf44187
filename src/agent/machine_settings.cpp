#include "agent/machine_settings.h"

#include "platform/base/profile_text.h"
#include "platform/base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace Rules {

namespace {

namespace fs = std::filesystem;
using Platform::Text::EqualsNoCase;

enum class Kind {
    Text,   // any text
    Choice, // one of the choices, without regard to case
    Number, // a whole decimal number from least to most
    Drive,  // TYPE or TYPE:FOLDER
    Hex64,  // 64 hexadecimal digits
    Alnum,  // letters and digits
};

struct Setting {
    const char* section;
    const char* key; // nullptr: any single drive letter
    Kind kind;
    std::vector<std::string_view> choices = {};
    unsigned long least = 0;
    unsigned long most = 0;
};

// What the system reads; docs/administering.md has the meaning of each.
const std::vector<Setting>& MachineTable() {
    static const std::vector<Setting> table = {
        {"System", "Family", Kind::Choice, {"NT", "9x"}},
        {"System", "Major", Kind::Number, {}, 0, 255},
        {"System", "Minor", Kind::Number, {}, 0, 65535},
        {"System", "Build", Kind::Number, {}, 0, 4294967295UL},
        {"System", "ServicePack", Kind::Text},
        {"System", "ComputerName", Kind::Text},
        {"System", "CodePage", Kind::Number, {}, 1, 65535},
        {"Drives", nullptr, Kind::Drive, {"fixed", "removable", "remote", "cdrom", "ramdisk"}},
        {"Removable", "Devices", Kind::Text},
        {"Removable", "Follow", Kind::Choice, {"0", "1", "declared"}},
        {"Paths", "Exe", Kind::Text},
        {"Network", "Addresses", Kind::Text},
        {"Drivers", "Files", Kind::Choice, {"sim", "fanotify", "none"}},
        {"Drivers", "Network", Kind::Choice, {"sim", "nfqueue", "none"}},
        {"Drivers", "NetworkFailure", Kind::Choice, {"closed", "open"}},
        {"Drivers", "NetworkQueue", Kind::Number, {}, 1, 65535},
        {"Audit", "RotationSeconds", Kind::Number, {}, 1, 604800},
        {"Security", "UsersGroup", Kind::Text},
        {"Security", "ConsoleGroup", Kind::Text},
        {"Pipes", "MaxConnections", Kind::Number, {}, 1, 65536},
        {"Pipes", "MaxConnectionsPerUser", Kind::Number, {}, 1, 65536},
        {"Pipes", "FrameTimeout", Kind::Number, {}, 0, 86400},
        {"Queue", "MaxBytes", Kind::Number, {}, 1, 67108864},
        {"Haltapp", "DryRun", Kind::Choice, {"0", "1"}},
        {"Include", "File", Kind::Text},
    };
    return table;
}

const std::vector<Setting>& SecretsTable() {
    static const std::vector<Setting> table = {
        {"Secrets", "CipherKey", Kind::Hex64},
        {"Secrets", "ArchivePassword", Kind::Alnum},
        {"Secrets", "DriverPassword", Kind::Alnum},
    };
    return table;
}

std::string Joined(const std::vector<std::string_view>& choices) {
    std::string text;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0)
            text += i + 1 == choices.size() ? " or " : ", ";
        text += choices[i];
    }
    return text;
}

bool IsChoice(std::string_view value, const std::vector<std::string_view>& choices) {
    return std::any_of(choices.begin(), choices.end(),
                       [value](std::string_view choice) { return EqualsNoCase(value, choice); });
}

// Empty when the value is one the setting takes, else what is wrong with it.
std::string ValueProblem(const Setting& setting, std::string_view value, bool secret) {
    switch (setting.kind) {
    case Kind::Text:
        return {};
    case Kind::Choice:
        return IsChoice(value, setting.choices) ? std::string() : "not " + Joined(setting.choices);
    case Kind::Number: {
        unsigned long number = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc() && end == value.data() + value.size() && number >= setting.least &&
            number <= setting.most)
            return {};
        return "not a whole number from " + std::to_string(setting.least) + " to " +
               std::to_string(setting.most);
    }
    case Kind::Drive: {
        const std::string_view type = value.substr(0, value.find(':'));
        return IsChoice(type, setting.choices)
                   ? std::string()
                   : "not TYPE or TYPE:FOLDER with TYPE " + Joined(setting.choices);
    }
    case Kind::Hex64:
        if (value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            }))
            return {};
        return secret ? "not 64 hexadecimal digits" : std::string();
    case Kind::Alnum:
        if (std::all_of(value.begin(), value.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            return {};
        return "not letters and digits only";
    }
    return {};
}

} // namespace

std::vector<SettingProblem> CheckSettings(std::string_view text, SettingsFile file, std::string_view only,
                                          std::string_view fileName) {
    const std::string name(fileName);
    const bool secrets = file == SettingsFile::Secrets;
    const std::vector<Setting>& table = secrets ? SecretsTable() : MachineTable();
    std::vector<SettingProblem> problems;
    std::set<std::string> sectionsSeen;
    std::set<std::string> keysSeen; // of the current section
    std::string section;            // as spelt; empty before the first section
    bool known = false, ignored = false, inScope = false;
    std::size_t number = 0;

    Platform::ProfileText::ForEachLine(text, [&](const Platform::ProfileText::Line& line) {
        ++number;
        using Platform::ProfileText::Kind;
        if (line.kind == Kind::Section) {
            section = line.name;
            keysSeen.clear();
            inScope = only.empty() || EqualsNoCase(section, only);
            known = std::any_of(table.begin(), table.end(),
                                [&](const Setting& s) { return EqualsNoCase(s.section, section); });
            ignored = !sectionsSeen.insert(Platform::Text::ToUpper(section)).second;
            if (!inScope)
                return;
            if (ignored)
                problems.push_back(
                    {name, number, section, "[" + section + "] again: only the first one is read"});
            else if (!known)
                problems.push_back(
                    {name, number, section, "[" + section + "]: not a section the system reads"});
            return;
        }
        if (line.kind != Kind::Entry || section.empty() || !inScope || !known || ignored)
            return;
        const std::string where = "[" + section + "] " + line.name;
        if (!keysSeen.insert(Platform::Text::ToUpper(line.name)).second) {
            problems.push_back({name, number, section, where + " again: only the first one is read"});
            return;
        }
        auto setting = std::find_if(table.begin(), table.end(), [&](const Setting& s) {
            if (!EqualsNoCase(s.section, section))
                return false;
            if (s.key != nullptr)
                return EqualsNoCase(s.key, line.name);
            return line.name.size() == 1 && std::isalpha(static_cast<unsigned char>(line.name[0])) != 0;
        });
        if (setting == table.end()) {
            problems.push_back({name, number, section, where + ": not a setting the system reads"});
            return;
        }
        if (line.value.empty())
            return;
        const std::string problem = ValueProblem(*setting, line.value, secrets);
        if (!problem.empty())
            // A secret's value is never shown.
            problems.push_back(
                {name, number, section, (secrets ? where : where + "=" + line.value) + ": " + problem});
    });
    return problems;
}

namespace {

bool ReadText(const fs::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

} // namespace

std::vector<SettingProblem> CheckMachineFile(const fs::path& machineIni, std::string_view only) {
    std::string text;
    if (!ReadText(machineIni, text))
        return {{machineIni.string(), 0, {}, "cannot be read"}};
    std::vector<SettingProblem> problems = CheckSettings(text, SettingsFile::Machine, only, "machine.ini");
    std::string included;
    if (!Platform::ProfileView::Parse(text)->Value("Include", "File", included) || included.empty())
        return problems;
    if (included[0] != '/') {
        problems.push_back(
            {"machine.ini", 0, "Include", "[Include] File=" + included + ": not an absolute path"});
        return problems;
    }
    std::string other;
    if (!ReadText(included, other)) {
        problems.push_back({included, 0, {}, "cannot be read"});
        return problems;
    }
    for (SettingProblem& problem : CheckSettings(other, SettingsFile::Machine, only, included))
        if (!EqualsNoCase(problem.section, "Include"))
            problems.push_back(std::move(problem));
    return problems;
}

std::vector<SettingProblem> CheckDriverSettings(const fs::path& machineIni) {
    std::vector<SettingProblem> problems = CheckMachineFile(machineIni, "Drivers");
    std::erase_if(problems, [](const SettingProblem& problem) { return problem.line == 0; });
    return problems;
}

std::string DescribeProblem(const SettingProblem& problem) {
    std::string text = problem.file;
    if (problem.line != 0)
        text += " line " + std::to_string(problem.line);
    return text + ": " + problem.text;
}

bool IsLaidOutRoot(const fs::path& root) {
    std::error_code error;
    return fs::is_directory(root, error) && fs::is_regular_file(root / "machine.ini", error) &&
           fs::is_regular_file(root / "registry.db", error);
}

} // namespace Rules
