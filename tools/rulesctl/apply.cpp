// rulesctl apply: the saved settings of a machine root applied for a user, or
// withdrawn, by an engine in this process, as the agent does when that user
// logs on or when its policies are reset. Without drivers in this process,
// what takes effect is what the engine writes itself: the registry policies
// and the desktop restrictions.
#include "command.h"
#include "engine_run.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/base/handle.h"
#include "platform/machine/root.h"
#include "platform/threads/sync.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;
using Common::CAnsiString;

const char* const kApplyHelp = R"HELP(apply - apply or withdraw the saved settings for a user

  rulesctl apply --user NAME --sid SID [--withdraw]
      Runs the engine of the machine root in this process, without drivers,
      for the user NAME whose registry root is HKEY_USERS\SID:
        without --withdraw  the machine's and the user's saved settings are
                            applied as at the user's logon (settings that the
                            last user or an older rules file left applied are
                            withdrawn first)
        with --withdraw     the machine's and the user's saved settings are
                            withdrawn, as a reset of the policies does: the
                            registry policies that the agent recorded as
                            applied are undone in the registry of the user
                            they were applied for; the saved settings and
                            their version stay as they are
      Registry policies and desktop restrictions take effect in the root's
      registry (and CONTROL.INI on the 9x family); file and network rules are
      only recorded, since no driver runs here (the program closer is still
      started for the rules that ask for it). The lines the engine wrote to
      Rules.log are shown. The agent must not be running on the root: its
      single-instance mutex is taken for the time of the command.

  Examples:
      rulesctl apply --user JDOE --sid S-1-5-21-1001
      rulesctl reg query 'HKEY_USERS\S-1-5-21-1001\Control Panel\Desktop'
      rulesctl apply --user JDOE --sid S-1-5-21-1001 --withdraw
)HELP";

struct ApplyOptions {
    std::string user;
    std::string sid;
    bool withdraw = false;
};

int RunApply(const ApplyOptions& options) {
    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    if (!fs::exists(root / "registry.db", ec))
        return Fail(kExitFailed, "no registry in " + root.string() + " (run rulesctl init)");

    // The agent's own mutex: held by a running agent, and held here so that
    // none starts meanwhile.
    Platform::HANDLE mutex = Platform::CreateMutex("MV Agent Mutex", false);
    const Platform::DWORD opened = Platform::GetLastError();
    struct CloseAtEnd {
        Platform::HANDLE handle;
        ~CloseAtEnd() {
            if (handle != nullptr)
                Platform::CloseHandle(handle);
        }
    } closeMutex{mutex};
    if (mutex == nullptr)
        return Fail(kExitFailed, "cannot open the agent's mutex: " + Platform::SystemMessage(opened));
    if (opened == Platform::ERROR_ALREADY_EXISTS)
        return Fail(kExitFailed, "the agent is running on " + root.string() +
                                     ": stop it first (its own pipes apply the settings of a user)");

    if (std::string error = PrepareAgentFolders(); !error.empty())
        return Fail(kExitFailed, error);
    const fs::path log = HostPathOf(Rules::AgentFolder().Combine("Rules.log"));
    if (log.empty())
        return Fail(kExitFailed, "the agent folder " + Rules::AgentFolder().Path().str() +
                                     " is not on a drive of the root (run rulesctl init)");
    const LogTail tail(log);
    {
        Rules::CRules engine;
        engine.SetDrivers(Rules::Drivers::DriverPair{});
        engine.Log().Open(log.string());
        try {
            engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, Rules::SavedSettings::kRulesKeyPath, 1,
                                     Common::KEY_ALL_ACCESS);
        } catch (const Common::CStructException& error) {
            return Fail(kExitFailed, "cannot open the saved settings: " + error.Report().str());
        }
        engine.RefreshMachineIdentity();
        Common::CXMLUserInfo user;
        user.name = options.user;
        user.sid = options.sid;
        engine.SetCurrentUser(user);
        if (options.withdraw) {
            engine.Log().Printf("* Withdrawing the settings of [%s] (rulesctl apply). *",
                                options.user.c_str());
            engine.ReadLastUser();
            engine.OpenUserKeys();
            engine.ReapplySavedSettings(engine.MachineKey(), options.user, 0);
        } else {
            engine.Log().Printf("* Applying the settings of [%s] (rulesctl apply). *", options.user.c_str());
            engine.ApplyCurrentUserSettings();
        }
    }
    tail.Print(std::cout);
    return kExitOk;
}

// Nothing refers to this object by name; it exists for its constructor, which runs during static
// initialisation.
const Registrar registrar({"apply", "apply or withdraw the saved settings for a user, without drivers",
                           kApplyHelp, [](CLI::App& command) -> Action {
                               // Shared because the parser writes to these fields after this
                               // function has returned, and the returned action reads them later
                               // still. A local object would be gone by then.
                               auto options = std::make_shared<ApplyOptions>();
                               command.add_option("--user", options->user)->required()->type_name("NAME");
                               command.add_option("--sid", options->sid)->required()->type_name("SID");
                               // Giving the flag twice is a usage error instead of being accepted
                               // silently.
                               command.add_flag("--withdraw", options->withdraw)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                               return [options] { return RunApply(*options); };
                           }});

} // namespace

} // namespace Rulesctl
