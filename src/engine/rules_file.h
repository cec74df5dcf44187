// One reading of a rules file (Rules.rls) for everyone who needs it: the engine's
// intake and `rulesctl check`. The file is read by the same rules as the
// machine's INI reader (first copy of a section, first value of a key, blanks
// trimmed, one pair of quotes removed, ";" comments), and each line comes back
// with its number, its section and key and, once judged against this computer,
// the entry the engine stores or why it is skipped. A package is refused as a
// whole when its Rules.rls is missing, too large or too long, or when it holds
// too many members.
#pragma once

#include "common/list.h"
#include "common/strings.h"
#include "policies/entry.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rules {

// What a package may hold. Settings of [RULES] in the agent settings file
// (DIDazu.ini); a missing, zero or unreadable setting keeps the default.
struct PackageLimits {
    static constexpr std::uint64_t kDefaultMaxRulesFileBytes = 16u << 20;
    static constexpr std::uint32_t kDefaultMaxRulesFileLines = 200000;
    static constexpr std::uint32_t kDefaultMaxPackageMembers = 1000;

    std::uint64_t maxRulesFileBytes = kDefaultMaxRulesFileBytes; // MaxRulesFileBytes: size of Rules.rls
    std::uint32_t maxRulesFileLines =
        kDefaultMaxRulesFileLines; // MaxRulesFileLines: lines neither blank nor comments
    std::uint32_t maxPackageMembers =
        kDefaultMaxPackageMembers; // MaxPackageMembers: files and folders of the archive

    static PackageLimits FromAgentSettings();
};

// Why a line of a rules file stores nothing.
enum class LineSkip {
    None,
    NotAnEntry,       // neither a section nor key=value: the INI reader ignores it
    OutsideSection,   // before the first section
    EmptySectionName, // in a section "[]"
    RepeatedSection,  // in a later copy of a section: only the first copy is read
    ControlCharacter, // holds a control character other than tab (binary bytes)
    SkippedSection,   // its section header holds a control character
    NoCategory,       // the section names no policy category
    OtherComputer,    // a machine line ("_PC") for another computer
    NoScope,          // neither "_PC", "_USER", MESSAGE nor a parameter
};

// The reason in words, for the log and for `rulesctl check`.
const char* LineSkipText(LineSkip skip);

// One line of the file that is neither blank nor a comment nor a section header.
struct RulesLine {
    std::size_t number = 0;  // in the file, from 1
    std::string section;     // upper case
    std::string key;         // upper case; empty for a line that is not an entry
    std::string value;       // the value the INI reader gives the key
    std::size_t firstOf = 0; // a repeated key: the number of the line whose value it carries; else 0
    LineSkip skip = LineSkip::None;
};

// A section header.
struct RulesSection {
    std::size_t number = 0; // line of the header
    std::string name;       // upper case
    std::size_t lines = 0;  // its entry lines
    bool repeated = false;  // a later copy of a section seen before
};

struct RulesFileContent {
    std::vector<RulesSection> sections;
    std::vector<RulesLine> lines;
    // [PARAMETERS] VERSION, "0.0.0" when it is missing, empty or skipped.
    std::string version = "0.0.0";
};

// Whether a package (or its Rules.rls) is taken, and if not, why.
enum class PackageVerdict {
    Taken,
    NoRulesFile,
    Unreadable,
    TooLarge,
    TooManyLines,
    TooManyMembers,
    DoesNotExtract
};

struct RulesFileReading {
    PackageVerdict verdict = PackageVerdict::Taken;
    std::string reason; // for a refusal: the cause in words
    RulesFileContent content;
};

// Reads the Rules.rls at a host path within the limits. Over the size limit the
// file is not read at all; over the line limit the reading stops.
RulesFileReading ReadRulesFile(const std::filesystem::path& host, const PackageLimits& limits);
// The same on text already read (no size limit).
RulesFileReading ParseRulesText(std::string_view text, const PackageLimits& limits);

// What the engine makes of a line on this computer: the entry it stores (state 1),
// or why the line is skipped.
struct LineOutcome {
    LineSkip skip = LineSkip::None;
    PolicyEntry entry;
};
LineOutcome JudgeLine(const RulesLine& line, std::string_view computerName,
                      const Common::CMyList<Common::CAnsiString>& addresses);

// Whether a stored entry counts as a policy written: machine and user lines,
// except display settings (messages and parameters are stored, not counted).
bool CountsAsPolicy(const PolicyEntry& entry);

// BLOCKEDPORTS and AUTHPORTS feed one list, and so do BLOCKEDIPS and AUTHIPS:
// a text that both sections of a pair hold is one entry, whose section decides
// the list's mode when it is the lowest text. Of the two, the section that
// comes first in the file keeps the text, on every machine: the lines are
// handed over in file order, and Keep drops from an entry's text the pieces
// that the other section of its pair already holds for the same targets (the
// machine lines together, each user's lines together). Other entries pass
// unchanged.
class SharedListTexts {
public:
    // Returns the pieces dropped, "|" between them; empty when none.
    std::string Keep(PolicyEntry& entry);

private:
    // (slot, user target or "" for the machine) -> text -> category.
    std::map<std::pair<std::size_t, std::string>, std::map<std::string, std::int32_t, Common::CaseLess>>
        held_;
};

// A name or key for a log line: control characters and bytes that are not
// printable shown as \xNN.
std::string Printable(std::string_view text);

// Extracts every member of the zip into the folder with the archive wrapper,
// refusing (CCompressionException, both counts named) an archive of more than
// maxMembers members before anything is extracted; 0 means no limit.
void ExtractPackage(const Common::CAnsiString& zip, const Common::CAnsiString& folder,
                    const Common::CAnsiString& libraryFolder, std::uint32_t maxMembers);

} // namespace Rules
