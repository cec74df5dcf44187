#include "engine/rules_file.h"

#include "agent/archive.h"
#include "agent/layout.h"
#include "common/directory.h"
#include "common/ini.h"
#include "common/runtime_library.h"
#include "dunzip/dunzip_record.h"
#include "platform/base/profile_text.h"
#include "platform/base/text.h"
#include "platform/machine/paths.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

namespace Rules {

namespace {

// The whole text must be one positive decimal number that fits 64 bits. "500" gives 500, while
// "12k" stops at the k, "-5" does not parse and "0" is ruled out, so all three give the fallback.
std::uint64_t SettingOr(const char* key, std::uint64_t fallback) {
    std::string text = Common::ReadIniValue(AgentSettingsFile(), "RULES", key, "").str();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return fallback;
    return value;
}

bool HasControlCharacter(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass the test for below
        // 0x20; the cast keeps accented and multi-byte text from counting as control characters.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return true;
    }
    return false;
}

template <class... Args>
std::string Refusal(const char* format, Args... args) {
    // Longer text is cut to 199 characters plus the terminator. The arguments go through C
    // varargs, so each must match its format exactly, hence the casts to unsigned long long at the
    // calls.
    char text[200];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

PackageLimits PackageLimits::FromAgentSettings() {
    PackageLimits limits;
    limits.maxRulesFileBytes = SettingOr("MaxRulesFileBytes", kDefaultMaxRulesFileBytes);
    // Clamped before narrowing: a setting of 4294967297 would otherwise wrap round to a limit of
    // 1.
    limits.maxRulesFileLines = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(SettingOr("MaxRulesFileLines", kDefaultMaxRulesFileLines), UINT32_MAX));
    limits.maxPackageMembers = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(SettingOr("MaxPackageMembers", kDefaultMaxPackageMembers), UINT32_MAX));
    return limits;
}

const char* LineSkipText(LineSkip skip) {
    switch (skip) {
    case LineSkip::None:
        return "taken";
    case LineSkip::NotAnEntry:
        return "not a key=value line";
    case LineSkip::OutsideSection:
        return "before the first section";
    case LineSkip::EmptySectionName:
        return "in a section without a name";
    case LineSkip::RepeatedSection:
        return "in a repeated section (only the first copy of a section is read)";
    case LineSkip::ControlCharacter:
        return "holds a control character";
    case LineSkip::SkippedSection:
        return "its section header holds a control character";
    case LineSkip::NoCategory:
        return "the section names no policy category";
    case LineSkip::OtherComputer:
        return "a machine line for another computer";
    case LineSkip::NoScope:
        return "the key is neither _PC, _USER nor MESSAGE";
    }
    // Every enumerator returns above, so this is reached only by a value outside the enum. Leaving
    // out a default case lets compilers warn when a new reason has no text.
    return "skipped";
}

RulesFileReading ParseRulesText(std::string_view text, const PackageLimits& limits) {
    RulesFileReading reading;
    RulesFileContent& content = reading.content;

    // The INI reader's view: the first copy of each section; in it, the first
    // line of each key gives the value for every line of that key.
    std::unordered_set<std::string> seenSections;
    // Holds indexes rather than pointers, since lines grows and may move its elements.
    std::unordered_map<std::string, std::size_t> firstOfKey; // upper key -> index in lines
    RulesSection* current = nullptr;
    LineSkip sectionSkip = LineSkip::OutsideSection;
    bool versionFound = false;
    std::size_t counted = 0;

    using Platform::ProfileText::Kind;
    std::size_t number = 0;
    bool overLimit = false;
    Platform::ProfileText::ForEachLine(text, [&](const Platform::ProfileText::Line& parsed) {
        // Counted before any return, so blank and comment lines still advance the number and it
        // matches what an editor shows.
        ++number;
        if (overLimit || parsed.kind == Kind::Blank || parsed.kind == Kind::Comment)
            return;
        // Section headers and malformed lines count too. With a limit of 3, the fourth such line
        // sets the refusal, and the callback then ignores the rest of the text.
        if (++counted > limits.maxRulesFileLines) {
            reading.verdict = PackageVerdict::TooManyLines;
            reading.reason = Refusal("Rules.rls holds more than %llu lines (%s); line %llu is over the limit",
                                     static_cast<unsigned long long>(limits.maxRulesFileLines),
                                     "MaxRulesFileLines", static_cast<unsigned long long>(number));
            overLimit = true;
            return;
        }
        std::string_view raw = text.substr(parsed.begin, parsed.contentEnd - parsed.begin);
        // Tests the raw line, so a control character anywhere in it counts, not just one in the
        // parsed name or value.
        bool control = HasControlCharacter(raw);

        if (parsed.kind == Kind::Section) {
            std::string name = Platform::Text::ToUpper(parsed.name);
            // The name is recorded even when the header itself is skipped, so a later copy with
            // the same name is still a repeat.
            bool repeated = !seenSections.insert(name).second;
            content.sections.push_back(RulesSection{number, name, 0, repeated});
            // Stays valid until the next push_back on sections, and that happens only just above,
            // where the pointer is set anew.
            current = &content.sections.back();
            firstOfKey.clear();
            sectionSkip = repeated       ? LineSkip::RepeatedSection
                          : control      ? LineSkip::SkippedSection
                          : name.empty() ? LineSkip::EmptySectionName
                                         : LineSkip::None;
            return;
        }

        RulesLine entry;
        entry.number = number;
        if (current != nullptr)
            entry.section = current->name;
        if (parsed.kind != Kind::Entry) {
            entry.skip = LineSkip::NotAnEntry;
            // With no key to show, the trimmed line itself is kept as the value, so a report can
            // still quote it.
            entry.value.assign(Platform::ProfileText::Trim(raw));
            content.lines.push_back(std::move(entry));
            return;
        }
        entry.key = Platform::Text::ToUpper(parsed.name);
        entry.value = parsed.value;
        if (current != nullptr)
            ++current->lines;

        if (current == nullptr) {
            entry.skip = LineSkip::OutsideSection;
        } else if (sectionSkip == LineSkip::RepeatedSection) {
            entry.skip = sectionSkip;
        } else {
            // The reader sees the first copy of a section, skipped or not: a repeated
            // key there carries the first one's value, as `rulesctl check` shows it.
            auto [first, inserted] = firstOfKey.emplace(entry.key, content.lines.size());
            if (!inserted) {
                const RulesLine& original = content.lines[first->second];
                entry.firstOf = original.number;
                entry.value = original.value;
                // The carried value comes from the first line, so a control character there rules
                // out the repeats as well, even if their own text has none.
                control = control || original.skip == LineSkip::ControlCharacter;
            }
            if (sectionSkip != LineSkip::None)
                entry.skip = sectionSkip;
            else if (control)
                entry.skip = LineSkip::ControlCharacter;
            if (sectionSkip == LineSkip::None && inserted && !versionFound && entry.section == "PARAMETERS" &&
                entry.key == "VERSION") {
                // Set even when the value is then rejected: an empty or skipped first VERSION
                // leaves the default in place.
                versionFound = true;
                if (!control && !entry.value.empty())
                    content.version = entry.value;
            }
        }
        content.lines.push_back(std::move(entry));
    });
    // A refused file hands back no partial list of lines or sections.
    if (overLimit) {
        content.lines.clear();
        content.sections.clear();
    }
    return reading;
}

RulesFileReading ReadRulesFile(const std::filesystem::path& host, const PackageLimits& limits) {
    RulesFileReading reading;
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(host, error);
    if (error) {
        reading.verdict = error == std::errc::no_such_file_or_directory ? PackageVerdict::NoRulesFile
                                                                        : PackageVerdict::Unreadable;
        reading.reason = "Rules.rls can not be read: " + error.message();
        return reading;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > limits.maxRulesFileBytes) {
        reading.verdict = PackageVerdict::TooLarge;
        reading.reason =
            Refusal("Rules.rls holds %llu bytes, more than %llu (%s)", static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(limits.maxRulesFileBytes), "MaxRulesFileBytes");
        return reading;
    }
    // Binary mode keeps the byte count equal to the size asked for below; newline translation
    // could make the read come up short.
    std::ifstream in(host, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A file that shrank after its size was taken fails here as unreadable. An empty file reads
    // zero bytes and goes on to be parsed.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
        reading.verdict = PackageVerdict::Unreadable;
        reading.reason = "Rules.rls can not be read";
        return reading;
    }
    return ParseRulesText(text, limits);
}

LineOutcome JudgeLine(const RulesLine& line, std::string_view computerName,
                      const Common::CMyList<Common::CAnsiString>& addresses) {
    LineOutcome outcome;
    // A reason found while parsing wins, and the entry then stays at its defaults.
    if (line.skip != LineSkip::None) {
        outcome.skip = line.skip;
        return outcome;
    }
    if (CategoryOf(line.section) == kCategoryNone) {
        outcome.skip = LineSkip::NoCategory;
        return outcome;
    }
    auto target = TargetOfKey(line.key, computerName, addresses);
    if (!target) {
        outcome.skip = LineSkip::OtherComputer;
        return outcome;
    }
    outcome.entry = MakeEntry(1, line.section, target->target.str(), line.value, target->scope);
    // Scope is known only once the entry is built, so here the outcome carries both a filled entry
    // and a skip reason; callers must look at skip first.
    if (outcome.entry.scope == kScopeUnassigned)
        outcome.skip = LineSkip::NoScope;
    return outcome;
}

std::string SharedListTexts::Keep(PolicyEntry& entry) {
    const std::optional<std::size_t> slot = StoreSlotOf(entry.category);
    const bool shared =
        slot && (entry.category == kCategoryBlockedPorts || entry.category == kCategoryAuthPorts ||
                 entry.category == kCategoryBlockedIps || entry.category == kCategoryAuthIps);
    if (!shared || (entry.scope != kScopeMachine && entry.scope != kScopeUser))
        return {};
    std::string target;
    if (entry.scope == kScopeUser) {
        target = Platform::Text::ToUpper(entry.target.str());
    }
    auto& held = held_[{*slot, target}];
    Common::CMyList<CAnsiString> pieces;
    entry.value.Split("|", pieces);
    std::string kept;
    std::string dropped;
    for (std::size_t i = 0; i < pieces.Count(); ++i) {
        const std::string& piece = pieces.GetAt(i)->str();
        auto [at, added] = held.emplace(piece, entry.category);
        std::string& into = added || at->second == entry.category ? kept : dropped;
        if (!into.empty())
            into += "|";
        into += piece;
    }
    entry.value = CAnsiString(kept);
    return dropped;
}

bool CountsAsPolicy(const PolicyEntry& entry) {
    return (entry.scope == kScopeMachine || entry.scope == kScopeUser) && entry.category != kCategoryDisplay;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Tab is escaped here as \x09, although HasControlCharacter lets it pass in a rules line.
        if (byte < 0x20 || byte == 0x7f) {
            // An escape takes four characters and a terminator, so eight bytes are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

void ExtractPackage(const Common::CAnsiString& zip, const Common::CAnsiString& folder,
                    const Common::CAnsiString& libraryFolder, std::uint32_t maxMembers) {
    try {
        Unzip(zip, folder, libraryFolder, maxMembers);
    } catch (Common::CCompressionException& error) {
        // The unzip library's own codes are below 100: this one is the wrapper's
        // refusal of an archive over the member limit, named by its setting.
        if (error.Code() == Common::CCompressionException::kDecompressionFailed)
            error.AddContext("Taking the package (MaxPackageMembers).");
        // Rethrows the same exception object; as it was caught by reference, the added context
        // travels with it. Other codes pass through unchanged.
        throw;
    }
}

} // namespace Rules
