// rulesctl check --machine: machine.ini (with the settings file it includes)
// and secrets.ini of the machine root, against the settings the system reads.
#include "check_machine.h"

#include "agent/machine_settings.h"
#include "command.h"
#include "platform/machine/root.h"

#include <fstream>
#include <sstream>

namespace Rulesctl {

int CheckMachineSettings(std::ostream& out) {
    namespace fs = std::filesystem;
    const fs::path root = Platform::MachineRoot();
    if (!Rules::IsLaidOutRoot(root))
        return Fail(kExitFailed,
                    "check: " + root.string() + " is not a machine root (rulesctl init lays one out)");
    std::vector<Rules::SettingProblem> problems = Rules::CheckMachineFile(root / "machine.ini");
    const fs::path secrets = root / "secrets.ini";
    std::ifstream in(secrets, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        for (Rules::SettingProblem& problem :
             Rules::CheckSettings(text.str(), Rules::SettingsFile::Secrets, {}, "secrets.ini"))
            problems.push_back(std::move(problem));
    } else {
        problems.push_back({secrets.string(), 0, {}, "cannot be read (" + ErrnoText(errno) + ")"});
    }
    for (const Rules::SettingProblem& problem : problems)
        out << Rules::DescribeProblem(problem) << "\n";
    if (problems.empty()) {
        out << "machine.ini and secrets.ini: every setting is one the system reads.\n";
        return kExitOk;
    }
    out << problems.size() << " problem(s): an unknown setting is ignored (the default holds), except in "
        << "[Drivers], where the agent does not start.\n";
    return kExitFailed;
}

} // namespace Rulesctl
