#include "support/process.h"

#include "support/files.h"
#include "support/temp_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

extern char** environ;

namespace TestSupport {

int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RulesctlPath() {
    return (BinDir() / "rulesctl").string();
}

ProcessResult RunRulesctl(const std::filesystem::path& outputFolder, std::vector<std::string> args,
                          const std::string& name) {
    args.insert(args.begin(), RulesctlPath());
    return RunProgram(outputFolder, std::move(args), name);
}

ProcessResult SendRulesPackage(const std::filesystem::path& root, const std::string& rules) {
    WriteBytes(root / "work/Rules.rls", rules);
    std::filesystem::create_directories(root / "drives/c/Incoming");
    ProcessResult package = RunRulesctl(root,
                                        {"package", (root / "work/Rules.rls").string(), "-o",
                                         (root / "drives/c/Incoming/rules.zip").string()},
                                        "package");
    if (package.code != 0)
        return package;
    return RunRulesctl(root, {"send-file", "C:\\Incoming\\rules.zip"}, "send");
}

ProcessResult RunProgram(const std::filesystem::path& outputFolder, std::vector<std::string> args,
                         const std::string& name) {
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::filesystem::path out = outputFolder / (name + ".out"), err = outputFolder / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Carried out in the child only, so the test's own output stays where it is.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProcessResult result;
    // When the spawn fails, code keeps its initial -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by SIGKILL (9) gives 137.
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadBytes(out);
    result.err = ReadBytes(err);
    return result;
}

} // namespace TestSupport
