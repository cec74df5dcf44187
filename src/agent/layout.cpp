#include "agent/layout.h"

#include "common/exception.h"
#include "common/ini.h"
#include "platform/base/errors.h"
#include "platform/files/folders.h"
#include "platform/machine/paths.h"

#include <filesystem>

#include <mutex>

namespace Rules {

namespace {

struct Layout {
    bool loaded = false;
    CAnsiString windows;
    CAnsiString exe;
    CAnsiString agentSettings;
    CAnsiString agent = "Agent";
    CAnsiString base;
    CAnsiString profiles;
    CAnsiString audit;
    CAnsiString task;
    CAnsiString temp;
    CAnsiString rules;
    CAnsiString caps;
    CAnsiString rulesFile;
    CAnsiString policiesFile;
    CAnsiString userFile;
};

// A function-local static is constructed on first use, so the guard is ready even when a static
// initialiser elsewhere asks for a folder.
std::mutex& Guard() {
    static std::mutex guard;
    return guard;
}

Layout& State() {
    static Layout layout;
    return layout;
}

// The first-use paths: found without the guard (the folder lookups read the
// machine's settings), then stored once.
void EnsureLoaded() {
    {
        std::lock_guard lock(Guard());
        if (State().loaded)
            return;
    }
    CDirectory windows(CDirectory::WindowsFolder);
    CDirectory exe(CDirectory::ExeFolder);
    CAnsiString agentSettings = windows.Combine(kAgentSettingsName);
    std::lock_guard lock(Guard());
    Layout& layout = State();
    // Another thread may have finished the same load while this one looked up the folders without
    // the guard; its values stay.
    if (layout.loaded)
        return;
    layout.windows = windows.Path();
    layout.exe = exe.Path();
    layout.agentSettings = agentSettings;
    layout.loaded = true;
}

// EnsureLoaded must run before the lock, because it takes the same non-recursive mutex and would
// deadlock under it.
CAnsiString Get(CAnsiString Layout::*member) {
    EnsureLoaded();
    std::lock_guard lock(Guard());
    return State().*member;
}

void Set(CAnsiString Layout::*member, const CAnsiString& value) {
    EnsureLoaded();
    std::lock_guard lock(Guard());
    State().*member = value;
}

} // namespace

CDirectory WindowsFolder() {
    return Get(&Layout::windows);
}
CDirectory ExeFolder() {
    return Get(&Layout::exe);
}
CAnsiString AgentSettingsFile() {
    return Get(&Layout::agentSettings);
}
CDirectory AgentFolder() {
    return Get(&Layout::agent);
}
CDirectory BaseFolder() {
    return Get(&Layout::base);
}
CDirectory ProfilesFolder() {
    return Get(&Layout::profiles);
}
CDirectory AuditFolder() {
    return Get(&Layout::audit);
}
CAnsiString TaskFile() {
    return Get(&Layout::task);
}
CDirectory TempFolder() {
    return Get(&Layout::temp);
}
CDirectory RulesFolder() {
    return Get(&Layout::rules);
}
CDirectory CapsFolder() {
    return Get(&Layout::caps);
}
CAnsiString RulesFile() {
    return Get(&Layout::rulesFile);
}
CAnsiString PoliciesFile() {
    return Get(&Layout::policiesFile);
}
CAnsiString UserFile() {
    return Get(&Layout::userFile);
}

// A failed open or read leaves type 0, size 0 and no data, so callers test the value instead of
// catching.
void ReadSetupValue(const char* name, Common::CRegistryValue& value) {
    try {
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, kSetupKey, 0, Common::KEY_READ);
        key.ReadAny(name, value);
        return;
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
    value.type = 0;
    value.size = 0;
    value.data.reset();
}

// Tries the registry, then the settings file in the Windows folder, then the one beside the
// executable; the first non-empty text wins. An empty registry string therefore falls through to
// the files, and an exception on the way yields an empty text.
CAnsiString GetInstallValue(const char* name) {
    try {
        Common::CRegistryValue setup;
        ReadSetupValue(name, setup);
        if (setup.type == Common::REG_SZ && setup.size > 0 && setup.data) {
            // The record keeps a zero byte after the data; the text ends at the first zero.
            CAnsiString text(reinterpret_cast<const char*>(setup.data.get()));
            if (!text.IsEmpty())
                return text;
        }
        CAnsiString text = Common::ReadIniValue(AgentSettingsFile(), kSuiteSection, name, CAnsiString());
        if (!text.IsEmpty())
            return text;
        return Common::ReadIniValue(ExeFolder().Combine(kAgentSettingsName), kSuiteSection, name,
                                    CAnsiString());
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
    return CAnsiString();
}

CDirectory InitBaseFolder() {
    CDirectory base(GetInstallValue("Path"));
    if (base.Path().IsEmpty())
        base = ExeFolder();
    base.ExpandTokens();
    Set(&Layout::base, base.Path());
    return base;
}

CDirectory InitAgentFolder() {
    CAnsiString logs = GetInstallValue("Logs");
    if (logs.IsEmpty())
        logs = "Agent";
    CDirectory agent;
    if (logs == "Agent") {
        agent = ExeFolder().Combine("Agent");
    } else {
        agent = logs;
        agent.ExpandTokens();
    }
    Set(&Layout::agent, agent.Path());
    // The agent's own: RepairInstallation keeps it root's and writable by root alone.
    agent.CreateTree();
    return agent;
}

void DeriveFolders() {
    // Both are read before the guard is taken below, since the getters lock it themselves. With
    // the agent folder D:\Logs, rulesFile becomes D:\Logs\Temp\Rules\Rules.rls and caps
    // D:\Logs\Temp\Caps.
    CDirectory base = BaseFolder();
    CDirectory agent = AgentFolder();
    CDirectory temp = agent.Combine("Temp");
    CDirectory rules = temp.Combine("Rules");
    CAnsiString task = base.Combine("Task.ini");
    {
        std::lock_guard lock(Guard());
        Layout& layout = State();
        layout.profiles = base.Combine("Profiles");
        layout.audit = base.Combine("Audit");
        layout.task = task;
        layout.temp = temp.Path();
        layout.rules = rules.Path();
        layout.caps = temp.Combine("Caps");
        layout.rulesFile = rules.Combine("Rules.rls");
        layout.policiesFile = rules.Combine("Policies.rls");
        layout.userFile = agent.Combine("User.ini");
    }
    Common::SetRulesFolderPath(rules.Path());
    Common::SetTaskFilePath(task);
}

std::vector<std::string> RepairInstallation() {
    std::vector<std::filesystem::path> own;
    for (const CDirectory& folder : {AgentFolder(), BaseFolder()}) {
        Platform::ResolvedPath resolved;
        if (!folder.Path().IsEmpty() && Platform::ResolvePath(folder.Path().str(), resolved) == 0)
            own.push_back(resolved.host);
    }
    // The agent settings and the program closer, which the agent runs as root.
    std::vector<std::filesystem::path> files;
    for (const CAnsiString& file : {AgentSettingsFile(), WindowsFolder().Combine("Haltapp.exe")}) {
        Platform::ResolvedPath resolved;
        if (Platform::ResolvePath(file.str(), resolved) == 0)
            files.push_back(resolved.host);
    }
    std::vector<std::string> changes;
    const Platform::DWORD error = Platform::RepairMachineRoot(own, files, changes);
    if (error != Platform::ERROR_SUCCESS)
        changes.push_back("not everything could be repaired: " + Platform::SystemMessage(error) + " (" +
                          std::to_string(error) + ")");
    return changes;
}

void ReloadInstallationLayout() {
    {
        std::lock_guard lock(Guard());
        // Drops the base, agent and derived paths too; EnsureLoaded restores just the Windows,
        // executable and settings paths, so the Init functions and DeriveFolders have to run
        // again.
        State() = Layout();
    }
    Common::SetRulesFolderPath(CAnsiString());
    Common::SetTaskFilePath(CAnsiString());
    EnsureLoaded();
}

} // namespace Rules
