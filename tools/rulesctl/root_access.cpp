#include "root_access.h"

#include "command.h"

#include "agent/layout.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Rulesctl {

namespace fs = std::filesystem;

std::vector<fs::path> SettingsFiles() {
    const fs::path root = Platform::MachineRoot();
    return {root / "registry.db", root / "secrets.ini", root / "machine.ini"};
}

std::string UnreadableFile(const std::vector<fs::path>& files) {
    const std::string hint = " (the machine root is its owner's alone: run rulesctl as root)";
    for (const fs::path& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return "cannot read " + file.string() + ": " + ErrnoText(errno) + hint;
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return "cannot read " + file.string() + ": " + ErrnoText(errno) + hint;
        ::close(fd);
    }
    return {};
}

Common::CDirectory AgentFolderOfRoot() {
    Common::CAnsiString logs = Rules::GetInstallValue("Logs");
    if (logs.IsEmpty() || logs == "Agent")
        return Rules::ExeFolder().Combine("Agent");
    Common::CDirectory agent(logs);
    agent.ExpandTokens();
    return agent;
}

} // namespace Rulesctl
