// Haltapp: the agent's program closer. Started by the agent with one argument,
// a Windows path pattern ("*" any run, "?" one character, without regard to
// case), it ends every process whose program, seen as a Windows path of the
// machine's drives, matches the pattern: never itself, never the process that
// started it (the agent) and never another instance of the agent's program.
// What it does goes to Haltapp.log in the agent folder, one line per process;
// with machine.ini [Haltapp] DryRun=1 it only says what it would end.
//
// Exit code: 0, or 2 for a missing argument.
#include "agent/layout.h"
#include "common/strings.h"
#include "platform/base/text.h"
#include "platform/files/folders.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool DryRun() {
    return Platform::MachineValue("Haltapp", "DryRun") == "1";
}

// The host path of the agent's program (machine.ini [Paths] Exe), when it exists.
std::string AgentProgram() {
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(Platform::GetModuleFileName(), resolved) != 0)
        return {};
    std::error_code ec;
    const fs::path canonical = fs::canonical(resolved.host, ec);
    return ec ? std::string() : canonical.string();
}

class Journal {
public:
    Journal() {
        try {
            // The agent's folder as the agent itself finds it (the setup's "Logs").
            const Common::CAnsiString log = Rules::InitAgentFolder().Combine("Haltapp.log");
            Platform::ResolvedPath resolved;
            if (Platform::ResolvePath(log.str(), resolved) == 0)
                out_.open(resolved.host, std::ios::app);
        } catch (const std::exception&) {
            // Standard error then.
        }
    }
    void Line(const std::string& text) {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", std::localtime(&now));
        const std::string line = std::string("[") + stamp + "]\t" + text + "\n";
        if (out_)
            out_ << line << std::flush;
        else
            std::fputs(line.c_str(), stderr);
    }

private:
    std::ofstream out_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: Haltapp PATTERN (a Windows path; * and ? are wildcards)\n");
        return 2;
    }
    const std::string pattern = argv[1];
    const bool dryRun = DryRun();
    const pid_t self = ::getpid();
    const pid_t agent = ::getppid();
    const std::string agentProgram = AgentProgram();
    const std::vector<Platform::DriveInfo> drives = Platform::ListDrives();
    Journal journal;

    int matched = 0;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self || pid == agent || pid == 1)
            continue;
        std::error_code linkError;
        const fs::path program = fs::read_symlink(entry.path() / "exe", linkError);
        if (linkError) // kernel threads, and processes this one may not look at
            continue;
        if (!agentProgram.empty() && program.string() == agentProgram)
            continue;
        const auto windows = Platform::WindowsPathOfHost(program.string(), drives);
        if (!windows || !Platform::Text::WildcardMatch(*windows, pattern))
            continue;
        ++matched;
        if (dryRun) {
            journal.Line("Would close process " + name + " [" + *windows + "] (dry run).");
        } else if (::kill(pid, SIGTERM) == 0) {
            journal.Line("Closed process " + name + " [" + *windows + "].");
        } else {
            journal.Line("Can not close process " + name + " [" + *windows + "]: " + std::strerror(errno) +
                         ".");
        }
    }
    if (matched == 0)
        journal.Line("No process matches [" + pattern + "].");
    return 0;
}
