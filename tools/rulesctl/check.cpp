// rulesctl check: what the agent of a machine root makes of a rules file or a
// rules package, line by line, with the same reading, the same limits and the
// same judgement of machine lines as the agent's intake.
#include "check.h"
#include "check_machine.h"
#include "command.h"
#include "engine_run.h"
#include "root_access.h"
#include "scratch_folder.h"

#include "agent/archive.h"
#include "agent/layout.h"
#include "agent/snmp.h"
#include "agent/sysinfo.h"
#include "agent/version.h"
#include "common/exception.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "engine/rules_file.h"
#include "engine/saved_settings.h"
#include "platform/base/text.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "policies/entry_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp = R"HELP(check - what the agent makes of a rules file or package

  rulesctl check FILE|PACKAGE
      Reads a rules file (Rules.rls) or a rules package (a zip holding
      Rules.rls) as the agent of the machine root would, with its limits
      (DIDazu.ini [RULES] MaxRulesFileBytes, MaxRulesFileLines,
      MaxPackageMembers) and its computer name and addresses for the machine
      lines. A package is extracted with the agent's unzip library into a
      temporary folder (not in the root, which check never changes), removed
      afterwards.

      Prints one line per line of the file: its number, section and key, and
      the entry the agent stores (scope, target, text) or why it is skipped;
      then the sections that hold no lines, a warning for every value the
      agent stores but reads otherwise than written (a port that is no number
      from 1 to 65535, an INTERNET window that closes no hour or is not of
      the form DDFF-TT, a POL_REG entry not of the form N or N-V, a VERSION
      without a number) and for two sections
      that feed one list, and a summary.

      The last line is the verdict "take" and the agent would give on this
      root: "taken", or "refused: ..." with the cause. Besides the reading
      (no Rules.rls, over a limit, does not extract), a version is refused
      when it is the one applied on the root or older than the one accepted
      last (DIDazu.ini [RULES] Version). A rules file that is not a package
      is judged as the Rules.rls of a package ("take" and "send-file" want
      it packaged: see "rulesctl package").

  rulesctl check --machine
      Checks machine.ini of the machine root (and the settings file it
      includes with [Include] File=, such as /etc/morvik/machine.ini) and
      secrets.ini: one line for every section, key or value the system does
      not read, with the file and the line, e.g.
      "machine.ini line 18: [Drivers] Files=simm: not sim, fanotify or none".
      Such a setting is ignored and its default holds, except in [Drivers]:
      there the agent does not start. A secret's value is never shown. Exit
      code 0 when every setting is known, 1 otherwise.

  Exit codes: 0 the agent would take the package; 1 it would refuse it (the
  message names the file and the cause) or the file or the root cannot be
  read (a user who cannot read the root is told so); 2 bad usage.

  Example:
      rulesctl --root /var/lib/morvik check /tmp/Rules.zip
)HELP";

// A value outside the four known scopes is printed as "unassigned", so the report goes on.
const char* ScopeName(std::int32_t scope) {
    switch (scope) {
    case Rules::kScopeMachine:
        return "machine";
    case Rules::kScopeUser:
        return "user";
    case Rules::kScopeMessage:
        return "message";
    case Rules::kScopeParameter:
        return "parameter";
    default:
        return "unassigned";
    }
}

// Goes by content, not by the file's extension. PK 3 4 opens an archive with members and PK 5 6 an
// empty one, which is thus refused for lacking Rules.rls, not read as rules text. A file shorter
// than four bytes, or one that cannot be opened, is not a zip.
bool IsZip(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && magic[0] == 'P' && magic[1] == 'K' &&
           ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

// The Rules.rls of the package, extracted by the agent's unzip wrapper with the
// agent's member limit, and read as the agent reads it.
Rules::RulesFileReading ReadPackage(const fs::path& package, const Rules::PackageLimits& limits,
                                    ScratchFolder& scratch) {
    Rules::RulesFileReading reading;
    if (!scratch.Make("rulesctl-check-")) {
        reading.verdict = Rules::PackageVerdict::Unreadable;
        reading.reason = "cannot make a temporary folder: " + ErrnoText(errno);
        return reading;
    }
    try {
        Rules::UnzipHostPaths(package.string(), scratch.Path().string(), Common::CAnsiString(),
                              limits.maxPackageMembers);
    } catch (const Common::CStructException& failure) {
        std::string report = failure.Report().str();
        for (char& c : report)
            if (c == '\n')
                c = ' ';
        // 101 is the wrapper's own refusal of an archive over the member limit.
        const bool tooMany = dynamic_cast<const Common::CCompressionException*>(&failure) != nullptr &&
                             failure.Code() == Common::CCompressionException::kDecompressionFailed;
        reading.verdict =
            tooMany ? Rules::PackageVerdict::TooManyMembers : Rules::PackageVerdict::DoesNotExtract;
        reading.reason = "the package does not extract: " + report + (tooMany ? " (MaxPackageMembers)" : "");
        return reading;
    }
    // The agent finds Rules.rls whatever the case of its name.
    std::error_code error;
    for (fs::directory_iterator it(scratch.Path(), error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (Platform::Text::EqualsNoCase(it->path().filename().string(), "Rules.rls") &&
            it->is_regular_file(error))
            return Rules::ReadRulesFile(it->path(), limits);
    reading.verdict = Rules::PackageVerdict::NoRulesFile;
    reading.reason = "the package holds no Rules.rls";
    return reading;
}

// BLOCKEDPORTS and AUTHPORTS feed one list, BLOCKEDIPS and AUTHIPS another.
std::int32_t PairedCategory(std::int32_t category) {
    switch (category) {
    case Rules::kCategoryBlockedPorts:
        return Rules::kCategoryAuthPorts;
    case Rules::kCategoryAuthPorts:
        return Rules::kCategoryBlockedPorts;
    case Rules::kCategoryBlockedIps:
        return Rules::kCategoryAuthIps;
    case Rules::kCategoryAuthIps:
        return Rules::kCategoryBlockedIps;
    default:
        return Rules::kCategoryNone;
    }
}

// One warning per list that both sections of its pair feed: the mode of the
// whole list then hangs on which text comes lowest.
void ListPairWarning(const Rules::RulesLine& line, const Rules::PolicyEntry& entry,
                     std::map<std::size_t, const Rules::RulesLine*>& firstOfList,
                     std::vector<std::string>& warnings) {
    const std::int32_t paired = PairedCategory(entry.category);
    if (paired == Rules::kCategoryNone ||
        (entry.scope != Rules::kScopeMachine && entry.scope != Rules::kScopeUser))
        return;
    const std::size_t slot = *Rules::StoreSlotOf(entry.category);
    auto [first, added] = firstOfList.emplace(slot, &line);
    if (added || first->second == nullptr || Rules::CategoryOf(first->second->section) == entry.category)
        return;
    warnings.push_back("[" + first->second->section + "] (line " + std::to_string(first->second->number) +
                       ") and [" + line.section + "] (line " + std::to_string(line.number) +
                       ") feed one list: the section of its lowest entry text decides whether the whole list "
                       "blocks or authorizes, and a text in both counts for [" +
                       first->second->section + "], the first in the file; use one of the two");
    first->second = nullptr; // warned
}

// The warning for one item of a value (the texts between its "|") that the
// agent stores but reads otherwise than it is written; empty for one it reads
// as written.
std::string ValueWarning(std::int32_t category, const std::string& text) {
    auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    switch (category) {
    case Rules::kCategoryBlockedPorts:
    case Rules::kCategoryAuthPorts: {
        const unsigned long number = digits(text) && text.size() <= 5 ? std::stoul(text) : 0;
        if (number >= 1 && number <= 65535)
            return {};
        const std::uint16_t read = Rules::PortOfText(text);
        return "is not a port number (1 to 65535): " +
               (read == 0 ? std::string("it matches no port")
                          : "the packet filter reads it as port " + std::to_string(read));
    }
    case Rules::kCategoryInternet: {
        const Rules::InternetWindow window = Rules::ParseInternetWindow(text);
        const std::size_t dash = text.find('-');
        const bool wellFormed = text.size() >= 4 && dash != std::string::npos && digits(text.substr(0, 2)) &&
                                digits(text.substr(2, dash - 2)) && digits(text.substr(dash + 1)) &&
                                window.day <= 7 && window.first <= 24 && window.end <= 24;
        if (window.ClosedHours() == 0)
            return "closes no hour (DDFF-TT: day 00 to 06, Sunday first, hours FF up to TT, 0 to 24): the "
                   "schedule drops it";
        if (!wellFormed)
            return "is not of the form DDFF-TT (day 00 to 06, hours 0 to 24): the schedule reads it as day " +
                   std::to_string(window.Weekday()) + ", hours " + std::to_string(window.first) + " to " +
                   std::to_string(window.end);
        return {};
    }
    case Rules::kCategoryPolicyRegistry: {
        // "N" or "N-V": a value holds no "-".
        const std::size_t dash = text.find('-');
        const std::string number = text.substr(0, dash);
        if (digits(number) && (dash == std::string::npos || text.find('-', dash + 1) == std::string::npos))
            return {};
        return "names no policy (the form is N or N-V, N the policy's number, a value without \"-\"): the "
               "registry applier drops it";
    }
    default:
        return {};
    }
}

// The version test of the agent's intake on this root; empty when the version
// would be taken.
std::string VersionRefusal(const std::string& version) {
    const fs::path root = Platform::MachineRoot();
    std::string applied = Rules::SavedSettings::kNoVersion;
    std::error_code error;
    if (fs::exists(root / "registry.db", error)) {
        Platform::SetRegistryReadOnly(true);
        try {
            Rules::CRules engine;
            engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, Rules::SavedSettings::kRulesKeyPath, 0,
                                     Common::KEY_READ);
            const Common::CAnsiString saved = engine.ReadVersion(engine.MachineKey());
            if (!saved.IsEmpty())
                applied = saved.str();
        } catch (const Common::CStructException&) {
            // No saved settings yet: nothing is applied.
        }
    }
    const std::string accepted =
        Common::ReadIniValue(Rules::AgentSettingsFile(), "RULES", "Version", Rules::SavedSettings::kNoVersion)
            .str();
    if (version == applied)
        return "version " + version + " is the one applied on this root (a package needs a newer version)";
    if (Rules::CompareVersions(version.c_str(), accepted.c_str()) == -1)
        return "version " + (version.empty() ? std::string("(none)") : version) + " is older than " +
               accepted + ", the version accepted last";
    return {};
}

} // namespace

int CheckRules(const fs::path& file, std::ostream& out, std::ostream& err) {
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        return Fail(kExitFailed, file.string() + ": no such file");
    if (std::string why = UnreadableFile(SettingsFiles()); !why.empty())
        return Fail(kExitFailed, "check: " + why);
    // check never changes the root.
    Platform::SetRegistryReadOnly(true);
    try {
        Rules::InitBaseFolder();
        Rules::DeriveFolders();
    } catch (const Common::CStructException&) {
        // The folders name where the accepted version is kept; without them the default counts.
    }
    if (std::string why = UnreadableFile({HostPathOf(Rules::AgentSettingsFile())}); !why.empty())
        return Fail(kExitFailed, "check: " + why);
    const Rules::PackageLimits limits = Rules::PackageLimits::FromAgentSettings();
    const bool package = IsZip(file);
    ScratchFolder scratch;
    Rules::RulesFileReading reading =
        package ? ReadPackage(file, limits, scratch) : Rules::ReadRulesFile(file, limits);
    if (reading.verdict != Rules::PackageVerdict::Taken) {
        err << "rulesctl: " << file.string() << ": refused: " << reading.reason << "\n";
        return kExitFailed;
    }

    Common::CAnsiString computerName;
    try {
        computerName = Common::CSysInfo::Instance().GetComputerName();
    } catch (const Common::CStructException&) {
    }
    Common::CMyList<Common::CAnsiString> addresses;
    Common::ReadIpAddresses(addresses);

    const Rules::RulesFileContent& content = reading.content;
    out << (package ? "package " : "rules file ") << file.string() << "\n";
    out << "version " << content.version << "; computer " << computerName.str();
    addresses.ForEach([&](const Common::CAnsiString& address) { out << ", " << address.str(); });
    out << "\n";

    std::size_t taken = 0, policies = 0, skipped = 0;
    Rules::SharedListTexts shared;
    // Per list (slot 4 or 5): the line of the first section of the pair that stores an entry.
    std::map<std::size_t, const Rules::RulesLine*> firstOfList;
    std::vector<std::string> warnings;
    for (const Rules::RulesLine& line : content.lines) {
        out << "line " << line.number << " [" << Rules::Printable(line.section) << "] "
            << Rules::Printable(line.key.empty() ? line.value : line.key) << ": ";
        Rules::LineOutcome outcome = Rules::JudgeLine(line, computerName.str(), addresses);
        if (outcome.skip != Rules::LineSkip::None) {
            ++skipped;
            out << "skipped: " << Rules::LineSkipText(outcome.skip) << "\n";
            continue;
        }
        ++taken;
        const std::string dropped = shared.Keep(outcome.entry);
        const Rules::PolicyEntry& entry = outcome.entry;
        ListPairWarning(line, entry, firstOfList, warnings);
        if (line.firstOf == 0 && (entry.scope == Rules::kScopeMachine || entry.scope == Rules::kScopeUser)) {
            const std::string value = entry.value.str();
            for (std::size_t start = 0; start <= value.size();) {
                const std::size_t bar = std::min(value.find('|', start), value.size());
                const std::string item = value.substr(start, bar - start);
                if (const std::string warning =
                        item.empty() ? std::string() : ValueWarning(entry.category, item);
                    !warning.empty())
                    warnings.push_back("line " + std::to_string(line.number) + " [" + line.section + "] " +
                                       Rules::Printable(item) + " " + warning);
                start = bar + 1;
            }
        }
        if (Rules::CountsAsPolicy(entry))
            ++policies;
        out << ScopeName(entry.scope) << " " << Rules::SectionNameOf(entry.category) << " "
            << Rules::Printable(entry.target.str()) << " = " << Rules::Printable(entry.value.str());
        if (line.firstOf != 0)
            out << " (repeats the key of line " << line.firstOf << ", whose value counts)";
        if (!dropped.empty())
            out << " (" << Rules::Printable(dropped) << " also in ["
                << Rules::SectionNameOf(PairedCategory(entry.category)) << "] above, which keeps it)";
        out << "\n";
    }
    for (const Rules::RulesSection& section : content.sections)
        if (section.lines == 0 && !section.name.empty())
            out << "section [" << Rules::Printable(section.name) << "] at line " << section.number
                << ": holds no lines\n";
    for (const std::string& warning : warnings)
        out << "warning: " << warning << "\n";
    if (content.version.find_first_of("0123456789") == std::string::npos)
        out << "warning: [PARAMETERS] VERSION "
            << (content.version.empty() ? "is missing"
                                        : Rules::Printable(content.version) + " holds no number")
            << ": the version counts as older than every other\n";
    out << taken << " entries stored (" << policies << " policies), " << skipped << " lines skipped\n";
    if (const std::string refusal = VersionRefusal(content.version); !refusal.empty()) {
        err << "rulesctl: " << file.string() << ": refused: " << refusal << "\n";
        return kExitFailed;
    }
    out << (package ? "taken\n" : "taken (once packaged: take and send-file want a package)\n");
    return kExitOk;
}

namespace {

const Registrar registrar(
    {"check", "show what the agent makes of a rules file or package, line by line", kHelp,
     [](CLI::App& command) -> Action {
         auto path = std::make_shared<std::string>();
         auto machine = std::make_shared<bool>(false);
         auto file = command.add_option("FILE|PACKAGE", *path, "a Rules.rls or a rules package");
         command.add_flag("--machine", *machine, "check machine.ini and secrets.ini instead")->excludes(file);
         return [path, machine] {
             if (*machine)
                 return CheckMachineSettings(std::cout);
             if (path->empty())
                 return Fail(kExitUsage, "check: FILE|PACKAGE or --machine is required");
             return CheckRules(*path, std::cout, std::cerr);
         };
     }});

} // namespace

} // namespace Rulesctl
