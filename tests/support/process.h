// Other programs run from tests: a shell command, or the built rulesctl with its
// output captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// Runs the command with /bin/sh; its exit code, -1 when it did not exit normally.
int Shell(const std::string& command);

struct ProcessResult {
    int code = -1; // the exit code, 128 + the signal that ended it, -1 when it did not start
    std::string out;
    std::string err;
};

// Runs the built rulesctl with the arguments and waits for it. Its standard
// output and error go to "<name>.out" and "<name>.err" in the folder and come
// back as text.
ProcessResult RunRulesctl(const std::filesystem::path& outputFolder, std::vector<std::string> args,
                          const std::string& name = "rulesctl");

// The same for any program (argv[0] a path, or a name found on $PATH), e.g.
// rulesctl started through runuser or unshare.
ProcessResult RunProgram(const std::filesystem::path& outputFolder, std::vector<std::string> argv,
                         const std::string& name = "program");

// Packages the rules text (root/work/Rules.rls) into C:\Incoming\rules.zip of
// the root and hands it to the running agent with rulesctl send-file, as another
// module would. The first step that fails gives its result; else send-file's.
ProcessResult SendRulesPackage(const std::filesystem::path& root, const std::string& rules);

// The path of the built rulesctl.
std::string RulesctlPath();

} // namespace TestSupport
