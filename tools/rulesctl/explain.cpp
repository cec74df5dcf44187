// rulesctl explain: why the agent blocks or allows a file, a port or a web
// address. An engine in this process reads the saved settings of the machine
// root for the machine and one user and runs its own appliers into two
// stand-in drivers: the network one holds the packet filter's own rule state
// (NetworkRules) and asks its checks, the file one builds the file-protection
// library's entry table from the entries the file applier sends and asks it
// as the library does. The answer names the rule text, its section and scope,
// the exclusion that wins, and for the web schedule the window that closes the
// hour asked about. Nothing is written: the registry is opened read-only and
// no program is started.
#include "command.h"
#include "pipe_session.h"
#include "root_access.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "drivers/file_protection.h"
#include "drivers/file_system_driver.h"
#include "drivers/network_driver.h"
#include "drivers/network_rules.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "platform/machine/users.h"
#include "policies/categories.h"
#include "policies/entry_text.h"
#include "tarnex/file_access.h"
#include "tarnex/protection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;
using Common::CAnsiString;

const char* const kExplainHelp = R"HELP(explain - why a file, a port or a web address is blocked or allowed

  rulesctl explain SUBJECT [--user NAME|SID] [--at "DAY HH:MM"] [--json]
      Answers from the saved settings of the machine root (its registry, as
      the last rules package left them; the agent need not run) what the
      agent enforces for the machine and for one user, with the agent's own
      appliers and checks. SUBJECT is one of:
        PATH   a Windows path (C:\GAMES\DOOM.EXE, \\server\share\file): the
               FILEOPENING, FILECREATION, FILEDELETION and SETUP rules, for
               each access (open, create, delete, start) the rule that
               refuses it or the exclusion that lets it through
        PORT   "23" or "tcp/23": the BLOCKEDPORTS/AUTHPORTS rules of
               outgoing TCP connections
        URL    "http://host/path" (or https, with or without ":port"): the
               URL's port, then the BLOCKEDIPS/AUTHIPS rules and the weekly
               INTERNET schedule, for the host without its port (https: the
               server name of the connection's ClientHello)
        HOST   "www.example.com" or an address: as the URL http://HOST/
      --user NAME|SID  the user whose user lines count besides the machine's
                       (a SID: the name the agent last applied for under it,
                       else the local account it names); default: the user
                       the settings were last applied for
      --at "DAY HH:MM" the hour the web schedule is looked at (DAY: Sun to
                       Sat or the full name; the minutes may be left out);
                       default: now, in local time
      --json           one JSON object instead of the lines
      The answer is what the saved settings give. A running agent enforces
      them as applied at its start or at the user's logon: a package taken
      since, or another user logged on, changes what it enforces until then.
      Exit codes: 0 the answer (blocked or allowed), 1 no saved settings or
      a failure, 2 a usage error (an unknown subject form, a bad --at).

  Examples:
      rulesctl explain 'C:\GAMES\DOOM.EXE' --user JDOE
      rulesctl explain tcp/23
      rulesctl explain http://www.games.example/play --at "Mon 15:00" --json
)HELP";

// An empty user or at means that the option was not given: RunExplain then takes the user of the
// last apply, and the local time of now.
struct ExplainOptions {
    std::string subject;
    std::string user;
    std::string at;
    bool json = false;
};

// ---- What the appliers send --------------------------------------------------

struct FileDriverEntry {
    // The driver's entry type, not a rule category; Explainer::Path maps it back by asking
    // DriverEntryTypeOf for each file category.
    std::int32_t type = 0;
    // Both texts are lists joined with "|", kept as the applier sent them and split in
    // Explainer::Path, because the pattern list is read differently on NT and on 9x.
    std::string patterns;
    std::string exclusions;
};

// Keeps the file entries as the file-protection client would send them.
class ExplainFileDriver : public Rules::Drivers::CFileSystemDriver {
public:
    ExplainFileDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink)
        : CFileSystemDriver(log, sink) {}
    // Drops the base class's flags together with the entries, so that a new applier run does not
    // build on the protection an earlier one switched on.
    void Clear() override {
        entries.clear();
        ClearFlags();
    }
    // A removable-media entry sets the base class's flag and is recorded like the others as well.
    // Entries stay in the order of arrival, which becomes the table order in Explainer::Path and
    // so decides which of several matching rules is named.
    void AddEntry(std::int32_t type, const CAnsiString& patterns, const CAnsiString& exclusions) override {
        if (type == Rules::kFileTypeRemovable)
            SetRemovableProtection();
        entries.push_back(FileDriverEntry{type, patterns.str(), exclusions.str()});
    }
    std::vector<FileDriverEntry> entries;
};

// The packet filter's own rule state, fed as the packet filter client feeds it.
class ExplainNetworkDriver : public Rules::Drivers::CNetworkDriver {
public:
    ExplainNetworkDriver(Common::CLogFile& log, Rules::Drivers::_IDriverAudit& sink)
        : CNetworkDriver(log, sink) {}
    // Loading and unloading do nothing, since the rule state lives in this object and there is no
    // driver to start or stop.
    void Load() override {}
    void Unload() override {}
    void Clear() override { rules.Clear(); }
    void AddEntry(std::int32_t type, const CAnsiString& list) override { rules.AddEntry(type, list); }
    bool IsInternetClosed() override { return rules.IsInternetClosed(); }
    // Open to the Explainer, which puts its port and web questions to it directly once the
    // appliers have filled it.
    Rules::Drivers::NetworkRules rules;
};

// The engine, starting no program: the program closer of a rule is not run here.
class ExplainingRules : public Rules::CRules {
public:
    void StartProgramCloser(const CAnsiString& /*pattern*/) override {}
};

// ---- The answer ------------------------------------------------------------------

// One saved rule as the answer names it.
struct RuleRef {
    std::string text;    // the entry text, or a description for the agent's own items
    std::string section; // its section
    std::string scope;   // "machine", "user" or "agent"
    std::string target;  // the computer or the user
};

// The answer to one question about the subject. The verdict is in blocked alone; rule may be set
// on an allowed check too, for instance the rule an exclusion wins over or the authorized entry
// that lets a port through. RunExplain combines the blocked flags into the overall verdict.
struct Check {
    std::string name; // "open", "create", "delete", "start", "port", "web", "schedule"
    bool blocked = false;
    std::string reason; // one line
    std::optional<RuleRef> rule;
    std::optional<RuleRef> exclusion;
    std::string pattern; // the pattern the driver matched
};

// A scope other than the user's reads as the machine's.
std::string ScopeName(std::int32_t scope) {
    return scope == Rules::kScopeUser ? "user" : "machine";
}

// A saved rule reads like BLOCKEDPORTS "23" (user, JDOE). The agent's own items have an empty
// target and a text that is already a description, so that text stands alone.
std::string Quoted(const RuleRef& rule) {
    if (rule.scope == "agent")
        return rule.text;
    return rule.section + " \"" + rule.text + "\" (" + rule.scope + ", " + rule.target + ")";
}

// The four keys are written even when a value is empty, as target is for the agent's own items, so
// a reader of the JSON can count on them.
std::string Json(const RuleRef& rule) {
    return "{\"text\":" + JsonString(rule.text) + ",\"section\":" + JsonString(rule.section) +
           ",\"scope\":" + JsonString(rule.scope) + ",\"target\":" + JsonString(rule.target) + "}";
}

// ---- --at -------------------------------------------------------------------------

struct Moment {
    int weekday = 0; // 0 = Sunday
    int hour = 0;
    int minute = 0;
};

// The index is the weekday number with Sunday as 0, the way Moment and SYSTEMTIME count.
// ParseMoment takes the first three letters as a short form, so these have to stay distinct.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Wants two words, a day and a time; a missing or a third word gives nothing. "mon 7" becomes
// weekday 1, hour 7, minute 0.
std::optional<Moment> ParseMoment(const std::string& text) {
    std::istringstream in(text);
    std::string day, time, rest;
    if (!(in >> day >> time) || (in >> rest))
        return std::nullopt;
    Moment moment;
    bool found = false;
    for (int d = 0; d < 7 && !found; ++d) {
        const std::string full = kDays[static_cast<std::size_t>(d)];
        // The day must have three letters or the full length of the name it is compared with.
        // Without the length test "M" would pass as Monday; with it "Tues" is refused as well.
        if ((day.size() == 3 || day.size() == full.size()) &&
            Common::EqualsNoCase(day, full.substr(0, day.size()))) {
            moment.weekday = d;
            found = true;
        }
    }
    if (!found)
        return std::nullopt;
    const std::size_t colon = time.find(':');
    const std::string hours = time.substr(0, colon);
    // Without a colon the minutes are taken as "0", so "15" means 15:00. With a colon and nothing
    // after it the part is empty, and number refuses it.
    const std::string minutes = colon == std::string::npos ? "0" : time.substr(colon + 1);
    // Reads one part of the time. The end pointer is compared too, because from_chars stops
    // without an error at the first character it cannot use: "1x" would otherwise pass as 1.
    auto number = [](const std::string& digits, int most) -> std::optional<int> {
        int value = 0;
        if (digits.empty() || digits.size() > 2)
            return std::nullopt;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || value > most)
            return std::nullopt;
        return value;
    };
    auto h = number(hours, 23);
    auto m = number(minutes, 59);
    if (!h || !m)
        return std::nullopt;
    moment.hour = *h;
    moment.minute = *m;
    return moment;
}

std::string MomentText(const Moment& moment) {
    char text[32];
    // The precision in %.3s cuts the day's name to its short form: weekday 1, hour 9 and minute 5
    // give "Mon 09:05", which ParseMoment can read back.
    std::snprintf(text, sizeof text, "%.3s %02d:%02d", kDays[static_cast<std::size_t>(moment.weekday)],
                  moment.hour, moment.minute);
    return text;
}

// ---- Subjects --------------------------------------------------------------------

enum class SubjectKind { Path, Port, Web };

struct Subject {
    SubjectKind kind = SubjectKind::Path;
    std::string path;         // Path
    std::uint16_t port = 0;   // Port, and the web request's port
    std::string host;         // Web
    std::string target = "/"; // Web: the request's target
    bool encrypted = false;   // Web: https
};

// Five digits are enough for 65535 and keep the value well inside an unsigned, so PortNumber can
// convert without an overflow. An empty text is not a number.
bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
    if (!AllDigits(text))
        return std::nullopt;
    unsigned value = 0;
    // The result of from_chars needs no test, since AllDigits has let nothing but one to five
    // digits through. What can still be wrong is the range: "70000" gets this far and is refused
    // below.
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Nothing, with the reason in *why, for a text that is none of the forms.
std::optional<Subject> ParseSubject(const std::string& text, std::string* why) {
    // The forms are tried from the narrowest to the widest: port, Windows path, then web address,
    // which takes what is left. The order settles texts that fit several forms: "23" is a port and
    // not a host, and "C:\GAMES" is a path and not a host C with a bad port.
    Subject subject;
    if (text.empty()) {
        *why = "an empty subject";
        return std::nullopt;
    }
    // Lowered byte by byte, so a position found in lower is also right in text; the parts are cut
    // from text and keep the spelling given. The cast to unsigned char is needed because tolower
    // is undefined for negative values.
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("tcp/", 0) == 0 || lower.rfind("udp/", 0) == 0 || AllDigits(text)) {
        // Recognised just to give a fitting reason. Without this test "udp/53" would go on to the
        // web form and be read as the host "udp" with the target "/53".
        if (lower.rfind("udp/", 0) == 0) {
            *why = "only TCP ports are filtered: " + text;
            return std::nullopt;
        }
        auto port = PortNumber(lower.rfind("tcp/", 0) == 0 ? text.substr(4) : text);
        if (!port) {
            *why = "not a port number (0 to 65535): " + text;
            return std::nullopt;
        }
        subject.kind = SubjectKind::Port;
        subject.port = *port;
        return subject;
    }
    // A letter and a colon are enough, so "C:" alone is a path, and so is a one-letter host with a
    // port, such as "a:80".
    const bool drive =
        text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    // A backslash at any place makes the text a path, which also takes names without a drive, such
    // as GAMES\DOOM.EXE.
    if (drive || text.rfind("\\\\", 0) == 0 || text.find('\\') != std::string::npos) {
        subject.kind = SubjectKind::Path;
        subject.path = text;
        return subject;
    }
    subject.kind = SubjectKind::Web;
    std::string rest = text;
    subject.port = 80;
    if (const std::size_t scheme = lower.find("://"); scheme != std::string::npos) {
        const std::string name = lower.substr(0, scheme);
        if (name == "https") {
            subject.encrypted = true;
            subject.port = 443;
        } else if (name != "http") {
            *why = "only http and https addresses are checked: " + text;
            return std::nullopt;
        }
        rest = text.substr(scheme + 3);
    }
    // Without a slash, npos makes the whole rest the authority, and the target keeps its default
    // "/".
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        subject.target = rest.substr(slash);
    // host, host:port, [v6], [v6]:port
    if (!authority.empty() && authority.front() == '[') {
        // The brackets keep the colons of an IPv6 address apart from the one before the port. In
        // "[::1]:8080" the closing bracket is at 4, so the host is the three characters "::1" and
        // ":8080" is left over.
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            *why = "an address without its closing ]: " + text;
            return std::nullopt;
        }
        std::string after = authority.substr(close + 1);
        subject.host = authority.substr(1, close - 1);
        if (!after.empty()) {
            // What follows the bracket has to be a colon and a port number; "[::1]x" and "[::1]:"
            // are both refused.
            auto port = after.front() == ':' ? PortNumber(after.substr(1)) : std::nullopt;
            if (!port) {
                *why = "a bad port in " + text;
                return std::nullopt;
            }
            subject.port = *port;
        }
    } else {
        // The first colon ends the host, so an IPv6 address has to come in brackets: a bare
        // "fe80::1" would leave ":1" as its port and is refused.
        const std::size_t colon = authority.find(':');
        subject.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            auto port = PortNumber(authority.substr(colon + 1));
            if (!port) {
                *why = "a bad port in " + text;
                return std::nullopt;
            }
            subject.port = *port;
        }
    }
    // The web form takes whatever the others left, so texts that fit nothing are turned away here.
    // White space must not get through, because Explainer::Web writes the host into a request
    // header, where a line break would end the line early.
    if (subject.host.empty() || subject.host.find_first_of(" \t\r\n") != std::string::npos) {
        *why = "not a path, a port, a URL or a host: " + text;
        return std::nullopt;
    }
    return subject;
}

// A host given as an IPv4 or IPv6 address: the destination address the
// filter would see.
bool IsAddress(const std::string& host) {
    // ParseSubject cuts a port off before this is asked, so a colon still in the host can come
    // only from an IPv6 address in brackets.
    if (host.find(':') != std::string::npos)
        return true;
    // Digits and dots are enough; the number of parts and their range are not looked at.
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// ---- The explanation -----------------------------------------------------------

class Explainer {
public:
    // Keeps references, so the engine and both drivers must outlive it, and the engine must have
    // run its appliers before the first question. The flag nt picks the NT or the 9x reading of
    // file patterns and access masks.
    Explainer(ExplainingRules& engine, ExplainFileDriver& file, ExplainNetworkDriver& network, bool nt)
        : engine_(engine), file_(file), network_(network), nt_(nt) {}

    std::vector<Check> Path(const std::string& path);
    Check Port(std::uint16_t port);
    std::vector<Check> Web(const Subject& subject, const Moment& at);

private:
    std::optional<RuleRef> FileRule(std::int32_t category, const std::string& pattern);
    std::optional<RuleRef> FileExclusion(std::int32_t category, const std::string& pattern);
    // The comparison is passed in because the lists differ in what counts as equal: ports by
    // number (SamePort), addresses by text (SameText).
    std::optional<RuleRef> ListRule(std::int32_t category,
                                    bool (*same)(const CAnsiString&, const std::string&),
                                    const std::string& subject);

    ExplainingRules& engine_;
    ExplainFileDriver& file_;
    ExplainNetworkDriver& network_;
    bool nt_;
};

RuleRef RefOf(const Rules::StoredEntry& entry) {
    return RuleRef{std::string(entry.value), Rules::SectionNameOf(entry.category), ScopeName(entry.scope),
                   std::string(entry.target)};
}

// Goes back from a driver pattern to the saved rule: each entry with state 1 is turned into its
// pattern again and compared, and the first that agrees is returned. With nothing found, the
// caller falls back to the section name or the bare pattern. The category must have a store slot,
// as the result of StoreSlotOf is used untested.
std::optional<RuleRef> Explainer::FileRule(std::int32_t category, const std::string& pattern) {
    for (const auto& [text, entry] : engine_.Stores().Slot(*Rules::StoreSlotOf(category))) {
        if (entry.state == 1 && Rules::CRules::FileRulePattern(entry.value, nt_) == CAnsiString(pattern))
            return RefOf(entry);
    }
    return std::nullopt;
}

std::optional<RuleRef> Explainer::FileExclusion(std::int32_t category, const std::string& pattern) {
    const std::vector<CAnsiString> own = Rules::CRules::OwnFolderExclusions();
    if (std::find(own.begin(), own.end(), CAnsiString(pattern)) != own.end())
        return RuleRef{"the agent's own folders (" + pattern + ")", Rules::SectionNameOf(category), "agent",
                       ""};
    for (const auto& [text, entry] : engine_.Stores().Slot(*Rules::StoreSlotOf(category))) {
        if (entry.state == 1 && Rules::CRules::FileExclusionPattern(entry.value) == CAnsiString(pattern))
            return RefOf(entry);
    }
    return std::nullopt;
}

std::vector<Check> Explainer::Path(const std::string& path) {
    // The file-protection library's table, made of the entries the file
    // applier sent, and the patterns the NT client remembers for opening and setup.
    FileProtection::EntryTable table;
    std::vector<std::int32_t> categories;
    std::set<CAnsiString, Common::CaseLess> remembered;
    constexpr std::array<std::int32_t, 4> kFileCategories = {
        Rules::kCategoryFileOpening, Rules::kCategoryFileCreation, Rules::kCategoryFileDeletion,
        Rules::kCategorySetup};
    for (const FileDriverEntry& sent : file_.entries) {
        std::int32_t category = Rules::kCategoryNone;
        for (std::int32_t c : kFileCategories)
            if (Rules::DriverEntryTypeOf(c) == sent.type)
                category = c;
        if (category == Rules::kCategoryNone)
            continue;
        auto entry = std::make_shared<FileProtection::Entry>();
        entry->access =
            nt_ ? Rules::Drivers::AccessMaskNt(sent.type) : Rules::Drivers::AccessMask9x(sent.type);
        // The NT client sends the driver patterns; the 9x client sends the
        // stored texts, which its library cuts at "?" and expands as the
        // engine's own reading does.
        std::vector<std::string> patterns = FileProtection::SplitList(sent.patterns, "|");
        if (!nt_) {
            std::vector<std::string> read;
            for (const std::string& text : patterns)
                if (CAnsiString pattern = Rules::CRules::FileRulePattern(CAnsiString(text), false);
                    !pattern.IsEmpty())
                    read.push_back(pattern.str());
            patterns = std::move(read);
        }
        entry->patterns.Assign(patterns);
        entry->exclusions.Assign(FileProtection::SplitList(sent.exclusions, "|"));
        table.Add(std::move(entry));
        categories.push_back(category);
        if (sent.type == Rules::kFileTypeOpening || sent.type == Rules::kFileTypeSetup)
            for (const std::string& pattern : patterns)
                remembered.insert(CAnsiString(pattern));
    }
    const std::vector<std::shared_ptr<const FileProtection::Entry>> entries = table.Snapshot();

    struct Access {
        const char* name;
        FileAccess::Kind kind;
    };
    constexpr Access kAccesses[] = {{"open", FileAccess::Kind::Open},
                                    {"create", FileAccess::Kind::Create},
                                    {"delete", FileAccess::Kind::Delete},
                                    {"start", FileAccess::Kind::Exec}};
    std::vector<Check> checks;
    for (const Access& access : kAccesses) {
        Check check;
        check.name = access.name;
        const std::uint32_t bits = FileAccess::AccessBits(access.kind);
        // The library's decision: the matching entries in table order, each
        // refusing unless the NT client's callback lets an opening or setup
        // access through because no remembered pattern names the file.
        for (const FileProtection::Match& match : table.Matching(bits, path, 0)) {
            const std::int32_t type = Rules::DriverEntryTypeOf(categories[match.index]);
            if (nt_ && (type == Rules::kFileTypeOpening || type == Rules::kFileTypeSetup) &&
                !Rules::Drivers::FilePatternMatches(remembered, path))
                continue;
            check.blocked = true;
            check.pattern = match.entry->patterns[match.entry->patterns.FirstMatch(path)];
            check.rule = FileRule(categories[match.index], check.pattern);
            check.reason =
                "blocked by " +
                (check.rule ? Quoted(*check.rule)
                            : std::string(Rules::SectionNameOf(categories[match.index])) + " rule") +
                " as " + check.pattern;
            break;
        }
        if (!check.blocked) {
            // An entry for this access whose rule names the file but whose
            // exclusion wins.
            for (std::size_t i = 0; i < entries.size() && !check.exclusion; ++i) {
                const FileProtection::Entry& entry = *entries[i];
                if ((entry.access & bits) == 0 || !entry.patterns.AnyMatch(path))
                    continue;
                const std::size_t excluded = entry.exclusions.FirstMatch(path);
                if (excluded == Platform::Text::PatternIndex::npos)
                    continue;
                check.pattern = entry.patterns[entry.patterns.FirstMatch(path)];
                check.rule = FileRule(categories[i], check.pattern);
                check.exclusion = FileExclusion(categories[i], std::string(entry.exclusions[excluded]));
                check.reason =
                    "allowed: exclusion " +
                    (check.exclusion ? Quoted(*check.exclusion) : std::string(entry.exclusions[excluded])) +
                    " wins over " + (check.rule ? Quoted(*check.rule) : check.pattern);
            }
            if (!check.exclusion)
                check.reason = "allowed: no rule names it";
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

// Compares by number: the saved text is read with the engine's PortOfText and written out as plain
// digits, the form in which Port passes its number. A saved text spelled differently but read as
// the same port still matches.
bool SamePort(const CAnsiString& text, const std::string& subject) {
    return std::to_string(Rules::PortOfText(text.str())) == subject;
}

// Fits the address lists because the filter's verdict hands back the pattern that matched, which
// is looked up among the saved texts.
bool SameText(const CAnsiString& text, const std::string& subject) {
    return text == CAnsiString(subject);
}

// Returns the first entry with state 1 that the comparison accepts, in store order. Nothing found
// is a normal result: Port and Web then say that the subject is not among the list.
std::optional<RuleRef> Explainer::ListRule(std::int32_t category,
                                           bool (*same)(const CAnsiString&, const std::string&),
                                           const std::string& subject) {
    for (const auto& [text, entry] : engine_.Stores().Slot(*Rules::StoreSlotOf(category)))
        if (entry.state == 1 && same(entry.value, subject))
            return RefOf(entry);
    return std::nullopt;
}

// The verdict is the filter's own, from CheckPort; the stores are read afterwards just to put a
// reason to it. Web calls this as well, for the port of the URL.
Check Explainer::Port(std::uint16_t port) {
    Check check;
    check.name = "port";
    const Rules::Drivers::NetworkRules::Verdict verdict = network_.rules.CheckPort(port);
    check.blocked = verdict.drop;
    const std::string number = std::to_string(port);
    // Asked for by the blocked category, yet it may hold authorized ports: both kinds lie in this
    // slot, and the category of the entries tells them apart.
    const auto& store = engine_.Stores().Slot(*Rules::StoreSlotOf(Rules::kCategoryBlockedPorts));
    bool active = false;
    for (const auto& [text, entry] : store)
        active = active || entry.state == 1;
    // Entries with another state than 1 do not count as rules. Leaving here also ensures that the
    // store has a first entry when begin() is read below.
    if (store.empty() || !active) {
        check.reason = "allowed: no port rules";
        return check;
    }
    // The first entry speaks for the whole slot, which is taken to hold one kind of list at a
    // time.
    const bool authorized = store.begin()->second.category == Rules::kCategoryAuthPorts;
    bool own = false;
    // The agent's own ports are looked for before the saved rules, so that such a port is named as
    // the agent's even when a saved rule has the same number.
    for (std::uint16_t agentPort : engine_.ReadAgentPorts())
        own = own || agentPort == port;
    if (own) {
        check.rule =
            RuleRef{"the agent's own port " + number, authorized ? "AUTHPORTS" : "BLOCKEDPORTS", "agent", ""};
    } else {
        check.rule = ListRule(Rules::kCategoryBlockedPorts, &SamePort, number);
    }
    const std::string list = authorized ? "the authorized ports" : "the blocked ports";
    // Which wording is used depends on the list and on whether an entry was found. With
    // BLOCKEDPORTS "23", a dropped port 23 is "blocked by" that rule; with nothing but AUTHPORTS
    // "80", a dropped port 23 has no entry and is "blocked: not among the authorized ports".
    if (check.blocked)
        check.reason = check.rule ? "blocked by " + Quoted(*check.rule) : "blocked: not among " + list;
    else if (own)
        check.reason = "allowed: " + check.rule->text + " is never blocked";
    else
        check.reason = check.rule ? "allowed by " + Quoted(*check.rule) : "allowed: not among " + list;
    return check;
}

std::vector<Check> Explainer::Web(const Subject& subject, const Moment& at) {
    std::vector<Check> checks;
    checks.push_back(Port(subject.port));

    // The schedule at the moment asked about, as the engine's timer would set it.
    engine_.CheckInternetScheduleAt(at.weekday, at.hour);
    const bool closed = network_.rules.IsInternetClosed();
    Check schedule;
    schedule.name = "schedule";
    if (closed) {
        for (const auto& [text, entry] :
             engine_.Stores().Slot(*Rules::StoreSlotOf(Rules::kCategoryInternet))) {
            const Rules::InternetWindow window = Rules::ParseInternetWindow(entry.value);
            if (entry.state == 1 && window.Weekday() == at.weekday &&
                (window.ClosedHours() >> at.hour & 1u) != 0) {
                schedule.rule = RefOf(entry);
                break;
            }
        }
        schedule.reason = "the web is closed at " + MomentText(at) +
                          (schedule.rule ? " by " + Quoted(*schedule.rule) : std::string());
    } else {
        schedule.reason = "the web is open at " + MomentText(at);
    }

    Check web;
    web.name = "web";
    // What a client sends the filter: a ClientHello naming the host for https,
    // else a request whose Host header carries a port other than 80.
    std::string request;
    if (subject.encrypted) {
        const std::vector<std::uint8_t> hello = Rules::Drivers::ClientHelloFor(subject.host);
        request.assign(hello.begin(), hello.end());
    } else {
        const bool literal = subject.host.find(':') != std::string::npos;
        std::string host = literal ? "[" + subject.host + "]" : subject.host;
        if (subject.port != 80)
            host += ":" + std::to_string(subject.port);
        request = "GET " + subject.target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
    const std::string destination = IsAddress(subject.host) ? subject.host : std::string();
    const auto verdict = network_.rules.CheckWeb(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
        destination);
    web.blocked = verdict.drop;
    std::vector<CAnsiString> server = engine_.ReadAgentAddresses();
    auto isServer = [&](const std::string& text) {
        for (const CAnsiString& address : server)
            if (address == CAnsiString(text))
                return true;
        return false;
    };
    if (closed) {
        schedule.blocked = web.blocked;
        web.rule = schedule.rule;
        web.reason = web.blocked ? "blocked by the web schedule" +
                                       (schedule.rule ? ": " + Quoted(*schedule.rule) : std::string())
                                 : "allowed: the agent's own server stays reachable during closed hours";
    } else {
        const auto& store = engine_.Stores().Slot(*Rules::StoreSlotOf(Rules::kCategoryBlockedIps));
        const bool authorized = !store.empty() && store.begin()->second.category == Rules::kCategoryAuthIps;
        web.pattern = verdict.pattern;
        if (!verdict.pattern.empty()) {
            web.rule = isServer(verdict.pattern)
                           ? RuleRef{"the agent's own server " + verdict.pattern, "AUTHIPS", "agent", ""}
                           : ListRule(Rules::kCategoryBlockedIps, &SameText, verdict.pattern);
        }
        const std::string list = authorized ? "the authorized addresses" : "the blocked addresses";
        if (web.blocked)
            web.reason = web.rule ? "blocked by " + Quoted(*web.rule) : "blocked: not among " + list;
        else if (web.rule)
            web.reason = "allowed by " + Quoted(*web.rule);
        else if (store.empty())
            web.reason = "allowed: no address rules";
        else if (!authorized && isServer(Common::CAnsiString(subject.host).str()))
            web.reason = "allowed: the agent's own server is never blocked";
        else
            web.reason = "allowed: not among " + list;
    }
    checks.push_back(std::move(schedule));
    checks.push_back(std::move(web));
    return checks;
}

// ---- The command -----------------------------------------------------------------

// The user's name for --user: a SID is looked up, a name taken as it is.
std::optional<std::string> UserNameOf(ExplainingRules& engine, const std::string& given) {
    if (!(given.size() > 4 && (given[0] == 'S' || given[0] == 's') && given[1] == '-'))
        return given;
    // The name the agent applied for under that SID: the value names of its
    // record's user branch.
    try {
        Common::CRegistry record;
        record.Open(Common::HKEY_USERS, given + "\\" + Rules::SavedSettings::kRulesKeyPath, 0,
                    Common::KEY_READ);
        const CAnsiString branch = engine.EncodeName("USER");
        if (!branch.IsEmpty()) {
            Common::CRegistry user;
            user.Open(record.Handle(), branch.str(), 0, Common::KEY_READ);
            Common::CMyList<CAnsiString> sections;
            user.ListSubkeys(sections);
            for (std::size_t i = 0; i < sections.Count(); ++i) {
                Common::CRegistry section;
                section.Open(user.Handle(), sections.GetAt(i)->str(), 0, Common::KEY_READ);
                Common::CMyList<CAnsiString> names;
                section.ListValues(names);
                if (!names.IsEmpty()) {
                    const CAnsiString name = engine.DecodeName(*names.GetAt(0));
                    if (!name.IsEmpty())
                        return name.str();
                }
            }
        }
    } catch (const Common::CStructException&) {
    }
    return Platform::UserNameOfSid(given);
}

void PrintText(const std::string& subject, const std::string& user, const std::string& version,
               const std::vector<Check>& checks, bool blocked) {
    std::cout << subject << ": " << (blocked ? "blocked" : "allowed") << " (user "
              << (user.empty() ? "none" : user) << ", saved settings of package " << version << ")\n";
    // The reasons line up in one column: "port" is followed by five spaces and "schedule" by one.
    // A name of nine or more letters gets a single space, as the unsigned subtraction would wrap
    // around for it.
    for (const Check& check : checks)
        std::cout << "  " << check.name << std::string(check.name.size() < 9 ? 9 - check.name.size() : 1, ' ')
                  << check.reason << "\n";
}

// Writes the object as a single line of output. Texts that come from the user or from the settings
// go through JsonString; the words added directly are fixed ones. A check has the keys pattern,
// rule and exclusion just when there is something to put in them.
void PrintJson(const std::string& subject, const char* kind, const std::string& user,
               const std::string& version, const std::optional<Moment>& at, const std::vector<Check>& checks,
               bool blocked) {
    std::string line = "{\"subject\":" + JsonString(subject) + ",\"kind\":" + JsonString(kind) +
                       ",\"user\":" + JsonString(user) + ",\"version\":" + JsonString(version) +
                       ",\"source\":\"saved settings\"";
    // RunExplain empties at for a path and a port, so the key appears for web subjects alone.
    if (at)
        line += ",\"at\":" + JsonString(MomentText(*at));
    line += std::string(",\"verdict\":") + (blocked ? "\"blocked\"" : "\"allowed\"") + ",\"checks\":[";
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const Check& check = checks[i];
        line += (i == 0 ? "" : ",");
        line += "{\"check\":" + JsonString(check.name) +
                ",\"verdict\":" + (check.blocked ? "\"blocked\"" : "\"allowed\"") +
                ",\"reason\":" + JsonString(check.reason);
        if (!check.pattern.empty())
            line += ",\"pattern\":" + JsonString(check.pattern);
        if (check.rule)
            line += ",\"rule\":" + Json(*check.rule);
        if (check.exclusion)
            line += ",\"exclusion\":" + Json(*check.exclusion);
        line += "}";
    }
    std::cout << line << "]}\n";
}

int RunExplain(const ExplainOptions& options) {
    std::string why;
    const std::optional<Subject> subject = ParseSubject(options.subject, &why);
    if (!subject)
        return Fail(kExitUsage, why);
    std::optional<Moment> at;
    if (!options.at.empty()) {
        at = ParseMoment(options.at);
        if (!at)
            return Fail(kExitUsage, "--at wants a day and an hour, as \"Mon 15:00\": " + options.at);
    } else {
        Platform::SYSTEMTIME now;
        Platform::GetLocalTime(now);
        at = Moment{now.wDayOfWeek % 7, now.wHour, now.wMinute};
    }

    const fs::path root = Platform::MachineRoot();
    if (std::string unreadable = UnreadableFile(SettingsFiles()); !unreadable.empty())
        return Fail(kExitFailed, "explain: " + unreadable);
    std::error_code ec;
    if (!fs::exists(root / "registry.db", ec))
        return Fail(kExitFailed, "no registry in " + root.string() + " (run rulesctl init)");
    Platform::SetRegistryReadOnly(true);
    try {
        Rules::InitBaseFolder();
        Rules::DeriveFolders();
    } catch (const Common::CStructException&) {
        // The folders only name the tokens' folders; the settings are read anyway.
    }

    ExplainingRules engine;
    auto file = std::make_unique<ExplainFileDriver>(engine.Log(), engine);
    auto network = std::make_unique<ExplainNetworkDriver>(engine.Log(), engine);
    ExplainFileDriver& fileDriver = *file;
    ExplainNetworkDriver& networkDriver = *network;
    Rules::Drivers::DriverPair pair;
    pair.file = std::move(file);
    pair.network = std::move(network);
    engine.SetDrivers(std::move(pair));
    try {
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, Rules::SavedSettings::kRulesKeyPath, 0,
                                 Common::KEY_READ);
    } catch (const Common::CStructException&) {
        return Fail(kExitFailed, "no saved settings in " + root.string() + " (no rules package taken yet)");
    }
    const CAnsiString version = engine.ReadVersion(engine.MachineKey());
    engine.RefreshMachineIdentity();

    std::string user;
    if (!options.user.empty()) {
        const std::optional<std::string> name = UserNameOf(engine, options.user);
        if (!name)
            return Fail(kExitFailed, "no user known for the SID " + options.user);
        user = *name;
    } else {
        engine.ReadLastUser();
        user = engine.LastUser().str();
    }
    Common::CXMLUserInfo current;
    current.name = user;
    engine.SetCurrentUser(current);

    engine.ReadSavedSettings(engine.MachineKey(), CAnsiString(user), 1);
    engine.RunAppliers(false);

    const bool nt = Platform::IsNtFamily();
    Explainer explainer(engine, fileDriver, networkDriver, nt);
    std::vector<Check> checks;
    const char* kind = "path";
    switch (subject->kind) {
    case SubjectKind::Path:
        checks = explainer.Path(subject->path);
        at.reset();
        break;
    case SubjectKind::Port:
        kind = "port";
        checks.push_back(explainer.Port(subject->port));
        at.reset();
        break;
    case SubjectKind::Web:
        kind = "web";
        checks = explainer.Web(*subject, *at);
        break;
    }
    bool blocked = false;
    for (const Check& check : checks)
        blocked = blocked || check.blocked;
    if (options.json)
        PrintJson(options.subject, kind, user, version.str(), at, checks, blocked);
    else
        PrintText(options.subject, user, version.str(), checks, blocked);
    return kExitOk;
}

const Registrar registrar(
    {"explain", "why a file, a port or a web address is blocked or allowed", kExplainHelp,
     [](CLI::App& command) -> Action {
         // Shared because the parser fills the options after this function has returned and the
         // action reads them later still; a local object would be gone by then.
         auto options = std::make_shared<ExplainOptions>();
         command.add_option("SUBJECT", options->subject)->required();
         command.add_option("--user", options->user)->type_name("NAME|SID");
         command.add_option("--at", options->at)->type_name("\"DAY HH:MM\"");
         // A flag may normally be repeated; with this policy a second --json is an error.
         command.add_flag("--json", options->json)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
         return [options] { return RunExplain(*options); };
     }});

} // namespace

} // namespace Rulesctl
