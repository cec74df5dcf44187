// rulesctl status: what the agent of the machine root does, at a glance, from
// what can be read of it: its service (interrogated), its log since its start,
// the saved settings, the queue files and the violations recorded.
#include "command.h"
#include "engine_run.h"
#include "root_access.h"
#include "violations.h"

#include "agent/layout.h"
#include "agent/products.h"
#include "common/exception.h"
#include "common/strings.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "host/rules_app.h"
#include "ipc/queue.h"
#include "platform/base/text.h"
#include "platform/loader/com.h"
#include "platform/machine/os_version.h"
#include "platform/machine/profile.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "platform/messages/window.h"
#include "platform/sockets/service.h"
#include "policies/categories.h"
#include "policies/entry_text.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;
using Common::CAnsiString;
using Platform::DWORD;

const char* const kHelp = R"HELP(status - what the agent of the machine root does, at a glance

  rulesctl status [--json]
      One screen: whether the agent runs (its service interrogated; on a
      9x-family root, where it is a background process, its hidden window)
      and since when; the family of the machine and each backend ([Drivers] Files and
      Network of machine.ini) with its health since the agent's start, read
      from Rules.log ("loaded", or "failed" with the log's line); the package
      version applied and when the agent took it; the entries of the saved
      settings in force per section and scope (the machine's and those of
      the user last logged on, who is named); the web schedule now and its
      next change; the queue files holding messages for a module whose pipe
      is down; and the last violations recorded (see "rulesctl violations").
      --json gives the same as one JSON object.

  Exit codes: 0 the agent runs and enforces what the package asks; 1 it runs
  but does not (a backend failed, is "none" or the service is paused while
  the package holds rules of its kind), or what status needs cannot be read
  (a user who cannot read the root is told so); 2 bad usage; 3 the agent is
  not running.

  Example:
      rulesctl --root /var/lib/morvik status
)HELP";

std::string Utf8(const std::string& ansi) {
    return Common::Utf16ToUtf8(Platform::AnsiToUtf16(ansi));
}

std::string Trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t\r") + 1);
    return text;
}

// When the process started, as local time; 0 when unknown.
std::time_t ProcessStart(DWORD pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            ticks = std::stoull(field);
    std::ifstream system("/proc/stat");
    unsigned long long boot = 0;
    while (std::getline(system, line))
        if (line.rfind("btime ", 0) == 0)
            boot = std::stoull(line.substr(6));
    const long hz = ::sysconf(_SC_CLK_TCK);
    return boot == 0 || hz <= 0
               ? 0
               : static_cast<std::time_t>(boot + ticks / static_cast<unsigned long long>(hz));
}

std::string TimeText(std::time_t when) {
    if (when == 0)
        return "unknown";
    char text[32];
    std::tm local{};
    ::localtime_r(&when, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

struct Backend {
    std::string kind;   // "files" or "network"
    std::string name;   // machine.ini's value
    std::string health; // "loaded", "failed: ..." or "not started"
    bool working = false;
};

// The lines of the agent's log since the agent's last start (not those of a
// rulesctl command that ran the engine), and the time of the last package taken.
struct LogReading {
    bool agentStart = false;
    std::vector<std::string> sinceStart;
    std::string lastTaken; // the log's time of the last "Policies written"
};

LogReading ReadLog(const fs::path& log) {
    LogReading reading;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find("*** LOG STARTED ***") != std::string::npos) {
            if (line.find("rulesctl") == std::string::npos) {
                reading.agentStart = true;
                reading.sinceStart.clear();
            }
            continue;
        }
        const std::size_t tab = line.find('\t');
        const std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
        if (text.rfind("Policies written", 0) == 0 && line.size() > 2 && line[0] == '[')
            reading.lastTaken = line.substr(1, line.find(']') - 1);
        if (reading.agentStart)
            reading.sinceStart.push_back(text);
    }
    return reading;
}

Backend BackendHealth(const char* kind, const std::string& configured, const LogReading& log, bool running) {
    Backend backend;
    backend.kind = kind;
    backend.name = configured.empty() ? "sim" : configured;
    const std::string word = std::string(kind) == "files" ? "files" : "network";
    std::string failure;
    for (const std::string& line : log.sinceStart)
        if (line == "Can not load " + word + " driver." ||
            line.find("Loading " + word + " driver.") != std::string::npos)
            failure = line;
    if (!running) {
        backend.health = "not started";
    } else if (Platform::Text::EqualsNoCase(backend.name, "none")) {
        backend.health = "nothing of its kind is enforced";
    } else if (!failure.empty()) {
        backend.health = "failed: " + failure + " (Rules.log)";
    } else if (!log.agentStart) {
        backend.health = "unknown: Rules.log holds no start of the agent";
        backend.working = true;
    } else {
        backend.health = "loaded";
        backend.working = true;
    }
    return backend;
}

const char* ScopeName(std::int32_t scope) {
    return scope == Rules::kScopeUser ? "user" : "machine";
}

// The web schedule's state now and its next change, from the INTERNET entries.
struct Schedule {
    bool any = false;
    bool openNow = true;
    std::string next; // "closes Mon 08:00"; empty without change in the week
};

Schedule WebSchedule(Rules::CRules& engine) {
    Schedule schedule;
    std::array<std::uint32_t, 7> masks;
    masks.fill(Rules::kWholeDay);
    const auto& store = engine.Stores().Slot(*Rules::StoreSlotOf(Rules::kCategoryInternet));
    for (const auto& [text, entry] : store) {
        if (entry.state != 1 || (entry.scope != Rules::kScopeMachine && entry.scope != Rules::kScopeUser))
            continue;
        const Rules::InternetWindow window = Rules::ParseInternetWindow(entry.value);
        masks[static_cast<std::size_t>(window.Weekday())] &= ~window.ClosedHours();
        schedule.any = true;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    auto open = [&](int hourOfWeek) {
        const int day = (hourOfWeek / 24) % 7, hour = hourOfWeek % 24;
        return (masks[static_cast<std::size_t>(day)] >> hour & 1u) != 0;
    };
    const int start = local.tm_wday * 24 + local.tm_hour;
    schedule.openNow = open(start);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int h = start + 1; h <= start + 7 * 24; ++h)
        if (open(h) != schedule.openNow) {
            char text[32];
            std::snprintf(text, sizeof text, "%s %s %02d:00", schedule.openNow ? "closes" : "opens",
                          kDays[(h / 24) % 7], h % 24);
            schedule.next = text;
            break;
        }
    return schedule;
}

int RunStatus(bool json) {
    if (std::string why = UnreadableFile(SettingsFiles()); !why.empty())
        return Fail(kExitFailed, "status: " + why);
    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    if (!fs::exists(root / "registry.db", ec))
        return Fail(kExitFailed, "no registry in " + root.string() + " (run rulesctl init)");
    Platform::SetRegistryReadOnly(true);
    try {
        Rules::InitBaseFolder();
        Rules::DeriveFolders();
    } catch (const Common::CStructException&) {
        return Fail(kExitFailed,
                    "status: the agent's folders of " + root.string() + " are unknown (run rulesctl init)");
    }
    const fs::path logFile = HostPathOf(AgentFolderOfRoot().Combine("Rules.log"));
    const fs::path settingsFile = HostPathOf(Rules::AgentSettingsFile());
    if (std::string why = UnreadableFile({logFile, settingsFile}); !why.empty())
        return Fail(kExitFailed, "status: " + why);

    // The service.
    const std::string serviceName = Rules::CRulesApp::kTitle;
    Platform::SERVICE_STATUS service{};
    bool answered = false, running = false;
    DWORD pid = 0;
    std::string state = "not running";
    if (Platform::IsNtFamily()) {
        answered = Platform::ControlService(serviceName.c_str(), Platform::SERVICE_CONTROL_INTERROGATE,
                                            &service, 5000);
        pid = answered ? Platform::ServiceProcessId(serviceName.c_str()) : 0;
        running = answered && service.dwCurrentState != Platform::SERVICE_STOPPED;
        if (answered)
            state = Platform::ServiceStateName(service.dwCurrentState);
    } else if (Platform::HWND window = Platform::FindWindow(Rules::CRulesApp::kWindowClass, nullptr)) {
        // On the 9x family the agent is a background process: its hidden window tells.
        running = Platform::GetWindowThreadProcessId(window, &pid) != 0 || pid != 0;
        state = running ? "running (a background process)" : state;
    }

    // machine.ini.
    std::string family = "NT", files, network;
    if (auto machine = Platform::LoadProfileFile(root / "machine.ini")) {
        std::string value;
        if (machine->Value("System", "Family", value) && !Trimmed(value).empty())
            family = Trimmed(value);
        if (machine->Value("Drivers", "Files", value))
            files = Trimmed(value);
        if (machine->Value("Drivers", "Network", value))
            network = Trimmed(value);
    }
    const LogReading log = ReadLog(logFile);
    const Backend backends[] = {BackendHealth("files", files, log, running),
                                BackendHealth("network", network, log, running)};

    // The saved settings: the version and the entries in force.
    Rules::CRules engine;
    std::string version = Rules::SavedSettings::kNoVersion, user;
    std::map<std::string, std::map<std::string, unsigned>> entries; // section -> scope -> count
    bool fileRules = false, networkRules = false;
    try {
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, Rules::SavedSettings::kRulesKeyPath, 0,
                                 Common::KEY_READ);
        const CAnsiString saved = engine.ReadVersion(engine.MachineKey());
        if (!saved.IsEmpty())
            version = saved.str();
        engine.RefreshMachineIdentity();
        engine.ReadLastUser();
        user = engine.LastUser().str();
        engine.ReadSavedSettings(engine.MachineKey(), CAnsiString(user), 1);
        for (std::size_t slot = 0; slot < Rules::kStoreCount; ++slot)
            for (const auto& [text, entry] : engine.Stores().Slot(slot)) {
                if (entry.state != 1 ||
                    (entry.scope != Rules::kScopeMachine && entry.scope != Rules::kScopeUser))
                    continue;
                ++entries[Rules::SectionNameOf(entry.category)][ScopeName(entry.scope)];
                const std::int32_t c = entry.category;
                fileRules = fileRules || c == Rules::kCategoryFileCreation ||
                            c == Rules::kCategoryFileDeletion || c == Rules::kCategoryFileOpening ||
                            c == Rules::kCategoryRemovable;
                networkRules = networkRules ||
                               (c >= Rules::kCategoryBlockedPorts && c <= Rules::kCategoryAuthIps) ||
                               c == Rules::kCategoryInternet;
            }
    } catch (const Common::CStructException&) {
        // No saved settings: no package taken yet.
    }
    const Schedule schedule = WebSchedule(engine);

    // The queue files.
    std::vector<std::pair<std::string, long>> queues;
    for (DWORD id = 0; id < 64; ++id) {
        const std::string code = Rules::ProductCode(id).str();
        // Only queue files that exist are read: reading one makes its lock files.
        const fs::path queue = HostPathOf(Rules::QueueFilePath(id));
        if (code.empty() || queue.empty() || !fs::is_regular_file(queue, ec))
            continue;
        const long count =
            Rules::PeekQueue(id, [](const Rules::XmlElement&, const Rules::PeerRef&, std::int32_t) {});
        if (count > 0)
            queues.emplace_back(code, count);
    }

    std::vector<Violation> violations;
    std::string violationError;
    const bool violationsRead = ReadViolations(violations, violationError);
    const std::size_t lastCount = std::min<std::size_t>(violations.size(), 5);

    std::vector<std::string> notEnforced;
    if (running && service.dwCurrentState == Platform::SERVICE_PAUSED)
        notEnforced.push_back("the service is paused");
    if (running && fileRules && !backends[0].working)
        notEnforced.push_back("the package holds file rules, and the files backend is " + backends[0].health);
    if (running && networkRules && !backends[1].working)
        notEnforced.push_back("the package holds network rules, and the network backend is " +
                              backends[1].health);
    const int code = !running ? 3 : notEnforced.empty() ? kExitOk : kExitFailed;
    const std::string verdict = !running              ? "not running"
                                : notEnforced.empty() ? "enforcing"
                                                      : "not enforcing";

    if (json) {
        nlohmann::json out;
        out["agent"] = {{"state", state}, {"running", running}};
        if (running) {
            out["agent"]["process"] = pid;
            out["agent"]["since"] = TimeText(ProcessStart(pid));
        }
        out["family"] = family;
        for (const Backend& backend : backends)
            out["backends"][backend.kind] = {{"backend", backend.name}, {"health", Utf8(backend.health)}};
        out["package"] = {{"version", Utf8(version)}, {"taken", log.lastTaken}};
        out["entries"] = nlohmann::json::object();
        for (const auto& [section, scopes] : entries)
            for (const auto& [scope, count] : scopes)
                out["entries"][section][scope] = count;
        out["user"] = Utf8(user);
        out["web"] = {{"schedule", schedule.any}, {"open", schedule.openNow}, {"next", schedule.next}};
        out["queues"] = nlohmann::json::object();
        for (const auto& [product, count] : queues)
            out["queues"][product] = count;
        out["violations"] = {{"count", violations.size()}, {"last", nlohmann::json::array()}};
        if (!violationsRead)
            out["violations"]["error"] = Utf8(violationError);
        for (std::size_t i = violations.size() - lastCount; i < violations.size(); ++i)
            out["violations"]["last"].push_back(Utf8(ViolationLine(violations[i])));
        out["verdict"] = verdict;
        out["why"] = notEnforced;
        std::cout << out.dump() << "\n";
        return code;
    }

    std::ostringstream text;
    text << serviceName << ": " << state;
    if (running)
        text << " since " << TimeText(ProcessStart(pid)) << " (process " << pid << ")";
    text << "\n";
    text << "  family      " << family << "\n";
    for (const Backend& backend : backends)
        text << "  " << backend.kind << std::string(12 - backend.kind.size(), ' ') << backend.name << ": "
             << backend.health << "\n";
    text << "  package     " << version;
    if (!log.lastTaken.empty())
        text << ", taken " << log.lastTaken;
    text << "\n  entries     ";
    if (entries.empty())
        text << "none";
    bool first = true;
    for (const auto& [section, scopes] : entries)
        for (const auto& [scope, count] : scopes) {
            text << (first ? "" : ", ") << section << " " << scope << " " << count;
            first = false;
        }
    text << "\n  user        " << (user.empty() ? "none logged on" : user) << "\n";
    text << "  web         "
         << (!schedule.any ? std::string("open (no schedule)")
                           : std::string(schedule.openNow ? "open now" : "closed now") +
                                 (schedule.next.empty() ? "" : "; " + schedule.next))
         << "\n";
    text << "  queues      ";
    if (queues.empty())
        text << "none waiting";
    for (std::size_t i = 0; i < queues.size(); ++i)
        text << (i == 0 ? "" : ", ") << queues[i].first << " " << queues[i].second << " message(s)";
    text << "\n  violations  ";
    if (!violationsRead)
        text << violationError;
    else
        text << violations.size() << " recorded" << (lastCount != 0 ? ", the last:" : "");
    text << "\n";
    for (std::size_t i = violations.size() - lastCount; i < violations.size(); ++i)
        text << "    " << ViolationLine(violations[i]) << "\n";
    text << "  state       " << verdict;
    for (const std::string& why : notEnforced)
        text << "; " << why;
    text << "\n";
    std::cout << text.str();
    return code;
}

const Registrar registrar({"status", "what the agent of the root does, at a glance", kHelp,
                           [](CLI::App& command) -> Action {
                               auto json = std::make_shared<bool>(false);
                               command.add_flag("--json", *json);
                               return [json] { return RunStatus(*json); };
                           }});

} // namespace

} // namespace Rulesctl
