// rulesctl take: the engine of this machine root takes a rules package now, as
// the agent does when it starts and finds a package handed over to it. The
// package is copied into the agent's data folder as Rules.rls and named in
// Task.ini [RULES] File (as another module of the agent hands one over); then the
// engine starts, which takes the waiting package and applies the machine
// settings, and stops again.
#include "command.h"
#include "engine_run.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "platform/base/errors.h"
#include "platform/machine/root.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;
using Common::CAnsiString;

const char* const kTakeHelp = R"HELP(take - the agent takes a rules package now

  rulesctl take PACKAGE
      Hands PACKAGE (a rules package, see "rulesctl package") to the agent of
      the machine root as another module of the agent would: it is copied to
      Rules.rls in the agent's data folder and named in Task.ini [RULES] File.
      Then the engine starts on the root, takes the waiting package (version
      test, saved settings, DIDazu.ini, Settings.bin) and applies the machine
      settings, and stops. The lines the engine wrote to Rules.log are shown.
      Exit code 0 when the package was taken, 1 when the agent refused it (an
      old version, the version already applied, no Rules.rls, over a limit).

  Example:
      rulesctl --root /tmp/ws take /tmp/rules.zip
      rulesctl --root /tmp/ws reg rules
)HELP";

int RunTake(const std::string& package) {
    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    if (!fs::exists(root / "registry.db", ec))
        return Fail(kExitFailed, "no registry in " + root.string() + " (run rulesctl init)");
    if (!fs::is_regular_file(package, ec))
        return Fail(kExitFailed, "the package " + package +
                                     " is not a file: " + (ec ? ec.message() : std::string("no such file")));

    if (std::string error = PrepareAgentFolders(); !error.empty())
        return Fail(kExitFailed, error);
    const CAnsiString handedOver = Rules::BaseFolder().Combine("Rules.rls");
    const fs::path target = HostPathOf(handedOver);
    if (target.empty())
        return Fail(kExitFailed, "the agent's data folder " + Rules::BaseFolder().Path().str() +
                                     " is not on a drive of the root (run rulesctl init)");
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(package, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return Fail(kExitFailed, "cannot copy " + package + " to " + target.string() + ": " + ec.message());
    try {
        Common::WriteIniValue(Rules::TaskFile(), "RULES", "File", handedOver);
    } catch (const Common::CStructException& error) {
        return Fail(kExitFailed, "cannot write " + Rules::TaskFile().str() + ": " + error.Report().str());
    }

    // An accepted package always changes the accepted version, which the
    // agent's bookkeeping writes last.
    auto acceptedVersion = [] {
        return Common::ReadIniValue(Rules::AgentSettingsFile(), "RULES", "Version", "");
    };
    const CAnsiString acceptedBefore = acceptedVersion();
    const fs::path log = HostPathOf(Rules::AgentFolder().Combine("Rules.log"));
    const LogTail tail(log);
    {
        Rules::CRules engine;
        engine.Start();
        engine.Stop();
    }
    tail.Print(std::cout);

    if (acceptedVersion() == acceptedBefore) {
        // A refused package stays named in Task.ini, but its copy is gone: the
        // hand-over is withdrawn so that no later start looks for it.
        if (Common::ReadIniValue(Rules::TaskFile(), "RULES", "File", "") == handedOver) {
            try {
                Common::DeleteTaskSection("RULES");
            } catch (const Common::CStructException&) {
            }
        }
        return Fail(kExitFailed, "the agent did not take " + package + " (see the log lines above)");
    }
    return kExitOk;
}

const Registrar registrar({"take", "the agent of the root takes a rules package now", kTakeHelp,
                           [](CLI::App& command) -> Action {
                               auto package = std::make_shared<std::string>();
                               command.add_option("PACKAGE", *package, "the rules package")->required();
                               return [package] { return RunTake(*package); };
                           }});

} // namespace

} // namespace Rulesctl
