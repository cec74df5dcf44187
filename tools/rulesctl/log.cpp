// rulesctl log: the agent's log of the machine root, or its entries in the journal.
#include "common/log.h"
#include "agent/layout.h"
#include "agent/machine_settings.h"
#include "command.h"
#include "engine_run.h"
#include "root_access.h"

#include "platform/machine/registry.h"
#include "platform/machine/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp = R"HELP(log - the agent's log

  rulesctl log [--follow]
      Prints the agent's log of the machine root: the copy kept when the log
      last started again at 100 KiB (Rules.log.1), then Rules.log, both in
      the agent folder (drives/c/Program Files/Morvik/Agent/ after
      rulesctl init). --follow then keeps printing the lines as the agent
      writes them, through its restarts, until it is interrupted (Ctrl-C).

  rulesctl log --journal [--follow]
      The agent's entries in the journal instead, where the installed service
      (the unit morvik-rules.service) sends every line of its log, each
      violation with its fields MORVIK_CATEGORY, MORVIK_SCOPE and MORVIK_USER,
      and its standard error: journalctl -u morvik-rules.service (-f with
      --follow). `journalctl -u morvik-rules.service MORVIK_CATEGORY=6`
      shows the violations of one category; -o verbose every field.

  Exit codes: 0; 1 the log cannot be read (the root is not laid out, the
  agent has not written its log yet, no permission) or journalctl cannot be
  started; 2 bad usage.

  Examples:
      rulesctl --root /var/lib/morvik log --follow
      rulesctl log --journal
)HELP";

const char* const kUnit = "morvik-rules.service";

struct Position {
    ino_t inode = 0;
    off_t offset = 0;
};

// Prints the file from the offset on; the position after it.
Position PrintFrom(const fs::path& file, off_t offset) {
    std::ifstream in(file, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(file.c_str(), &st) != 0)
        return {};
    in.seekg(offset);
    std::cout << in.rdbuf();
    std::cout.flush();
    const std::streamoff end = in.tellg();
    in.clear();
    return {st.st_ino, end < 0 ? st.st_size : static_cast<off_t>(end)};
}

[[noreturn]] void Follow(const fs::path& log, Position at) {
    fs::path copy = log;
    copy += Common::CLogFile::kCopySuffix;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        struct stat st {};
        if (::stat(log.c_str(), &st) != 0)
            continue;
        if (st.st_ino != at.inode) {
            // The log started again: the rest of the file we read is now the copy.
            struct stat kept {};
            if (at.inode != 0 && ::stat(copy.c_str(), &kept) == 0 && kept.st_ino == at.inode)
                PrintFrom(copy, at.offset);
            at = PrintFrom(log, 0);
        } else if (st.st_size < at.offset) {
            at = PrintFrom(log, 0);
        } else if (st.st_size > at.offset) {
            at = PrintFrom(log, at.offset);
        }
    }
}

int ShowJournal(bool follow) {
    std::vector<const char*> args = {"journalctl", "--no-pager", "-u", kUnit};
    if (follow)
        args.push_back("-f");
    args.push_back(nullptr);
    std::cout.flush();
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    return Fail(kExitFailed, std::string("log: cannot start journalctl: ") + ErrnoText(errno));
}

int ShowLog(bool follow, bool journal) {
    if (journal)
        return ShowJournal(follow);
    const fs::path root = Platform::MachineRoot();
    if (!Rules::IsLaidOutRoot(root))
        return Fail(kExitFailed,
                    "log: " + root.string() + " is not a machine root (rulesctl init lays one out)");
    // Only read: the root's own registry, opened read-only; nothing is made.
    if (std::string why = UnreadableFile(SettingsFiles()); !why.empty())
        return Fail(kExitFailed, "log: " + why);
    Platform::SetRegistryReadOnly(true);
    try {
        Rules::InitBaseFolder();
    } catch (const Common::CStructException&) {
        return Fail(kExitFailed,
                    "log: the agent's folders of " + root.string() + " are unknown (run rulesctl init)");
    }
    const Common::CDirectory agent = AgentFolderOfRoot();
    const fs::path log = HostPathOf(agent.Combine("Rules.log"));
    if (log.empty())
        return Fail(kExitFailed,
                    "log: the agent folder " + agent.Path().str() + " is on no drive of the machine root");
    fs::path copy = log;
    copy += Common::CLogFile::kCopySuffix;
    std::error_code error;
    if (!fs::exists(log, error) && !fs::exists(copy, error))
        return Fail(kExitFailed, "log: there is no log yet: " + log.string());
    if (::access(log.c_str(), R_OK) != 0 && errno != ENOENT)
        return Fail(kExitFailed, "log: cannot read " + log.string() + ": " + ErrnoText(errno));
    if (fs::exists(copy, error))
        PrintFrom(copy, 0);
    const Position at = PrintFrom(log, 0);
    if (follow)
        Follow(log, at);
    return kExitOk;
}

const Registrar registrar({"log", "show the agent's log, or its entries in the journal", kHelp,
                           [](CLI::App& command) -> Action {
                               auto follow = std::make_shared<bool>(false);
                               auto journal = std::make_shared<bool>(false);
                               command.add_flag("--follow,-f", *follow, "keep printing the new lines");
                               command.add_flag("--journal", *journal,
                                                "the journal's entries of the service");
                               return [=] { return ShowLog(*follow, *journal); };
                           }});

} // namespace

} // namespace Rulesctl
