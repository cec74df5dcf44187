// rulesctl violations: the violations the agent recorded, one line each,
// newest last, from its audit files and the reports not yet collected.
#include "violations.h"

#include "command.h"
#include "engine_run.h"
#include "package.h"
#include "pipe_session.h"
#include "root_access.h"
#include "scratch_folder.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "platform/base/text.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "policies/categories.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp = R"HELP(violations - the violations the agent recorded

  rulesctl violations [--since TIME] [--user USER] [--category SECTION] [--follow] [--json]
      One line per violation, newest last: its time, section, user and scope,
      and the file, port or address refused, as
          01/02/2027 08:49:41  FILEOPENING  JDOE (machine)  C:\GAMES\X.EXE
      read from the agent's audit files (Audit0.arl to Audit9.arl) and from
      the reports it handed over that the agent core has not collected yet
      (the Caps folder; unpacked with the machine's archive password, as
      "rulesctl open" does, and left where they are). A violation that a
      killed rotation handed over twice shows twice.

      --since TIME      only those at or after TIME: "YYYY-MM-DD",
                        "YYYY-MM-DD HH:MM[:SS]" (local time), or an age such
                        as 30s, 15m, 2h or 7d
      --user USER       only those of the user (case does not matter)
      --category SECTION  only those of the section (FILEOPENING,
                        FILECREATION, FILEDELETION, BLOCKEDPORTS, AUTHPORTS,
                        BLOCKEDIPS, AUTHIPS, REMOVABLE, INTERNET, SETUP)
      --follow          after them, every new violation as it is recorded,
                        until interrupted (the same violation moving from the
                        audit files into a report is not shown again)
      --json            one JSON object per line: time, category, user,
                        scope, detail, source

  Exit codes: 0 shown (none is no failure); 1 a file that holds them cannot
  be read (a user who cannot read the root is told so); 2 bad usage.

  Examples:
      rulesctl --root /var/lib/morvik violations --since 2h
      rulesctl violations --category FILEOPENING --user JDOE --follow
)HELP";

std::string ScopeText(const std::string& recorded) {
    if (recorded == "0")
        return "machine";
    if (recorded == "1")
        return "user";
    return recorded;
}

std::time_t LocalTime(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%m/%d/%Y %H:%M:%S");
    if (in.fail())
        return 0;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// A record "user|scope|MM/dd/yyyy HH:mm:ss|detail"; nothing for a line that is not one.
std::optional<Violation> ParseRecord(const std::string& line, const std::string& category,
                                     const std::string& source) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string::npos)
            return std::nullopt;
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    std::string detail = line.substr(start);
    if (!detail.empty() && detail.back() == '\r')
        detail.pop_back();
    Violation violation;
    violation.user = fields[0];
    violation.scope = ScopeText(fields[1]);
    violation.time = fields[2];
    violation.when = LocalTime(fields[2]);
    violation.category = category;
    violation.detail = detail;
    violation.source = source;
    return violation;
}

bool ReadText(const fs::path& file, std::string& text, std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = UnreadableFile({file});
        if (error.empty())
            error = "cannot read " + file.string() + ": " + ErrnoText(errno);
        return false;
    }
    ::close(fd);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// The records of a report: "[SECTION]" then "n=record" lines.
void ParseReport(const std::string& text, const std::string& source, std::vector<Violation>& out) {
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t equals = line.find('=');
        if (section.empty() || section == "GUID" || equals == std::string::npos || equals == 0 ||
            line.find_first_not_of("0123456789") != equals)
            continue;
        if (auto violation = ParseRecord(line.substr(equals + 1), section, source))
            out.push_back(*violation);
    }
}

// The reports of the Caps folder, unpacked once per file as it is now.
struct ReportCache {
    struct Entry {
        std::uintmax_t size = 0;
        fs::file_time_type time;
        std::vector<Violation> violations;
    };
    std::map<fs::path, Entry> entries;
};

ReportCache& Reports() {
    static ReportCache cache;
    return cache;
}

bool IsZip(const std::string& text) {
    return text.size() >= 4 && text.compare(0, 4, "PK\x03\x04", 4) == 0;
}

bool ReadReport(const fs::path& file, std::vector<Violation>& out, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    const fs::file_time_type time = fs::last_write_time(file, ec);
    ReportCache::Entry& entry = Reports().entries[file];
    if (!ec && entry.size == size && entry.time == time && size != 0) {
        out.insert(out.end(), entry.violations.begin(), entry.violations.end());
        return true;
    }
    std::string text;
    if (!ReadText(file, text, error))
        return false;
    std::vector<Violation> found;
    const std::string source = file.filename().string();
    if (IsZip(text)) {
        ScratchFolder folder;
        if (!folder.Make("rulesctl-violations-")) {
            error = "cannot make a working folder: " + ErrnoText(errno);
            return false;
        }
        const fs::path& scratch = folder.Path();
        const int code = UnpackAgentArchive(file.string(), (scratch / "unpacked").string(), "violations");
        if (code == kExitOk)
            for (auto it = fs::recursive_directory_iterator(scratch / "unpacked", ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::string member;
                if (it->is_regular_file(ec) && ReadText(it->path(), member, error))
                    ParseReport(member, source, found);
            }
        if (code != kExitOk) {
            error = "cannot unpack the report " + file.string();
            return false;
        }
    } else {
        ParseReport(text, source, found);
    }
    entry = {size, time, found};
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// --since: a date, a date and time, or an age; nothing when it is none of them.
std::optional<std::time_t> ParseSince(const std::string& text) {
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
        const char unit = text.back();
        const std::string number = text.substr(0, text.size() - 1);
        const long seconds = unit == 's'   ? 1
                             : unit == 'm' ? 60
                             : unit == 'h' ? 3600
                             : unit == 'd' ? 86400
                                           : 0;
        if (seconds != 0 && !number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
            number.size() <= 6)
            return std::time(nullptr) - std::stol(number) * seconds;
    }
    for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
        std::tm parts{};
        std::istringstream in(text);
        in >> std::get_time(&parts, format);
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) {
            parts.tm_isdst = -1;
            return std::mktime(&parts);
        }
    }
    return std::nullopt;
}

struct Options {
    std::string since;
    std::string user;
    std::string category;
    bool follow = false;
    bool json = false;
};

std::string JsonLine(const Violation& v) {
    return "{\"time\":" + JsonString(v.time) + ",\"category\":" + JsonString(v.category) +
           ",\"user\":" + JsonString(v.user) + ",\"scope\":" + JsonString(v.scope) +
           ",\"detail\":" + JsonString(v.detail) + ",\"source\":" + JsonString(v.source) + "}";
}

int RunViolations(const Options& options) {
    std::optional<std::time_t> since;
    if (!options.since.empty()) {
        since = ParseSince(options.since);
        if (!since)
            return Fail(kExitUsage,
                        "--since wants YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS]\" or an age such as 2h: " +
                            options.since);
    }
    std::string category;
    if (!options.category.empty()) {
        const std::int32_t known = Rules::CategoryOf(options.category);
        if (known < Rules::kCategorySetup || known > Rules::kCategoryInternet)
            return Fail(kExitUsage, "--category: " + options.category + " is not a section of violations");
        category = Rules::SectionNameOf(known);
    }
    const std::string user = Lower(options.user);
    auto wanted = [&](const Violation& v) {
        return (!since || v.when >= *since) && (user.empty() || Lower(v.user) == user) &&
               (category.empty() || v.category == category);
    };

    // Shown so far, by their fields: a violation that moves from an audit file
    // into a report is the same one.
    std::map<std::string, std::size_t> shown;
    for (;;) {
        std::vector<Violation> violations;
        std::string error;
        if (!ReadViolations(violations, error))
            return Fail(kExitFailed, "violations: " + error);
        std::map<std::string, std::size_t> seen;
        for (const Violation& v : violations) {
            const std::string key = v.time + "|" + v.category + "|" + v.user + "|" + v.scope + "|" + v.detail;
            if (++seen[key] <= shown[key])
                continue;
            shown[key] = seen[key];
            if (!wanted(v))
                continue;
            std::cout << (options.json ? JsonLine(v) : ViolationLine(v)) << "\n";
        }
        std::cout.flush();
        if (!options.follow)
            return kExitOk;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

const Registrar registrar({"violations", "the violations the agent recorded, newest last", kHelp,
                           [](CLI::App& command) -> Action {
                               auto options = std::make_shared<Options>();
                               command.add_option("--since", options->since)->type_name("TIME");
                               command.add_option("--user", options->user)->type_name("USER");
                               command.add_option("--category", options->category)->type_name("SECTION");
                               command.add_flag("--follow", options->follow);
                               command.add_flag("--json", options->json);
                               return [options] { return RunViolations(*options); };
                           }});

} // namespace

bool ReadViolations(std::vector<Violation>& violations, std::string& error) {
    if (error = UnreadableFile(SettingsFiles()); !error.empty())
        return false;
    Platform::SetRegistryReadOnly(true);
    try {
        Rules::InitBaseFolder();
    } catch (const Common::CStructException&) {
        error =
            "the agent's folders of " + Platform::MachineRoot().string() + " are unknown (run rulesctl init)";
        return false;
    }
    const fs::path audit = HostPathOf(Rules::BaseFolder().Combine("Audit"));
    const fs::path caps = HostPathOf(AgentFolderOfRoot().Combine("Temp\\Caps"));
    // The reports first: they hold what the audit files held before.
    std::vector<fs::path> reports;
    std::error_code ec;
    if (!caps.empty() && fs::exists(caps, ec) && (error = UnreadableFile({caps})).empty()) {
        for (fs::directory_iterator it(caps, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 4 && Platform::Text::EqualsNoCase(name.substr(name.size() - 4), ".arl"))
                reports.push_back(it->path());
        }
        if (ec) {
            error = "cannot read " + caps.string() + ": " + ec.message();
            return false;
        }
    }
    if (!error.empty())
        return false;
    std::sort(reports.begin(), reports.end());
    for (const fs::path& report : reports)
        if (!ReadReport(report, violations, error))
            return false;
    // A report that a rotation is making (or that a kill left behind).
    const fs::path making = HostPathOf(AgentFolderOfRoot().Combine("Temp\\Rules\\Rules.arl"));
    if (!making.empty() && fs::exists(making, ec)) {
        std::string text;
        if (!ReadText(making, text, error))
            return false;
        ParseReport(text, "Rules.arl", violations);
    }
    for (std::int32_t category = Rules::kCategorySetup; category <= Rules::kCategoryInternet; ++category) {
        const std::string name = "Audit" + std::to_string(category) + ".arl";
        std::string text;
        if (audit.empty())
            break;
        if (!ReadText(audit / name, text, error))
            return false;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (auto violation = ParseRecord(line, Rules::SectionNameOf(category), name))
                violations.push_back(*violation);
    }
    std::stable_sort(violations.begin(), violations.end(),
                     [](const Violation& a, const Violation& b) { return a.when < b.when; });
    return true;
}

std::string ViolationLine(const Violation& v) {
    return v.time + "  " + v.category + "  " + (v.user.empty() ? std::string("(no user)") : v.user) + " (" +
           v.scope + ")  " + v.detail;
}

} // namespace Rulesctl
