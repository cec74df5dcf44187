// Processes: command lines, programs started by their Windows path, SearchPath,
// MessageBox and the 9x family's RegisterServiceProcess.
#include "platform/process/process.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// Checks how command lines are split, quoted and handed to programs, and how programs are started,
// waited for and ended. The fixture writes small shell scripts onto drive C: of a temporary root,
// starts them by their Windows path and reads back what they recorded. Further tests cover the
// search along the system folders, the message box on standard error, and a function that kernel32
// offers depending on the family in machine.ini.
class ProcessTest : public ::testing::Test {
protected:
    ~ProcessTest() override { ReloadMachineFacts(); }

    // A program on drive C: (a script the kernel starts by its first line).
    void Program(const fs::path& relative, const std::string& body, mode_t mode = 0755) {
        fs::path file = root / "drives/c" / relative;
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, before the program is
        // started; a file still open for writing cannot be executed.
        std::ofstream(file) << body;
        ::chmod(file.c_str(), mode);
    }

    // Runs the program to its end; its exit code.
    DWORD Run(const char* application, const char* commandLine, const char* folder = nullptr) {
        PROCESS_INFORMATION information;
        // A failed start is reported as 1000 plus the error, out of reach of the exit codes the
        // scripts use: a missing file gives 1002.
        if (!CreateProcess(application, commandLine, 0, folder, &information))
            return 1000 + GetLastError();
        // The limit of 30 seconds turns a hanging program into a failed check.
        EXPECT_EQ(WaitForSingleObject(information.hProcess, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(information.hProcess, &code));
        CloseHandle(information.hProcess);
        return code;
    }

    TestSupport::TempRoot root;
};

TEST(CommandLine, SplitsAndQuotesAsTheMachinesProgramsDo) {
    // The literals are escaped for C++ as well: the third line is really a\\"b c" d. Its two
    // backslashes become one, and the quote opens a group that keeps the blank in "b c".
    struct Case {
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" /FILE=\"C:\\a b.zip\" /X",
         {"C:\\Program Files\\x.exe", "/FILE=C:\\a b.zip", "/X"}},
        {"a\\\\\"b c\" d", {"a\\b c", "d"}},    // 2n backslashes before a quote: n, and the quote groups
        {"a\\\"b c", {"a\"b", "c"}},            // 2n+1: n and a literal quote
        {"C:\\dir\\ \"\"", {"C:\\dir\\", ""}},  // backslashes elsewhere stay; "" is an empty argument
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}}, // "" inside a group is a quote
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLineToArgv(c.line), c.arguments) << c.line;

    // Quoting and splitting must be inverse to each other. Exactly two parts must come back, which
    // shows that an empty argument does not vanish and one with blanks does not fall apart. A
    // trailing backslash is the hard case, as it must not escape a closing quote.
    for (std::string argument :
         {"plain", "", "two words", "quote\"inside", "trailing\\", "both \\\" kinds\\\\"}) {
        auto back = CommandLineToArgv("prog " + QuoteArgument(argument));
        ASSERT_EQ(back.size(), 2u) << argument;
        EXPECT_EQ(back[1], argument);
    }
    // The rest of the line comes back as text, with its quoted program name and the blanks after
    // it removed.
    EXPECT_EQ(CommandLineArguments("\"C:\\a b\\R.exe\"  /FILE=x /Y"), "/FILE=x /Y");
    EXPECT_EQ(CommandLineArguments("Rules.exe"), "");
}

TEST(CommandLine, IsTheStartingLineWhileTheArgumentsAreItsOwn) {
    // Taken before the variables are set, this is the line the process gives for itself, and the
    // fallback expected below.
    std::string joined = GetCommandLine();
    auto own = CommandLineToArgv(joined);
    ASSERT_FALSE(own.empty());
    std::string line = "\"C:\\Program Files\\Morvik\\Rules.exe\"";
    // The program's name differs from the real one while the arguments are the same, so the line
    // describes this process and is accepted.
    for (std::size_t i = 1; i < own.size(); ++i)
        line += " " + QuoteArgument(own[i]);
    setenv("MORVIK_COMMAND_LINE", line.c_str(), 1);
    setenv("MORVIK_COMMAND_PROGRAM", own[0].c_str(), 1);
    EXPECT_EQ(GetCommandLine(), line);
    // Inherited from a program started for someone else.
    setenv("MORVIK_COMMAND_PROGRAM", "/elsewhere/Rules", 1);
    EXPECT_EQ(GetCommandLine(), joined);
    // The program matches again, so the next refusal can come from the arguments alone.
    setenv("MORVIK_COMMAND_PROGRAM", own[0].c_str(), 1);
    setenv("MORVIK_COMMAND_LINE", "Rules.exe /FILE=other.zip two three four five six seven eight nine ten",
           1);
    EXPECT_EQ(GetCommandLine(), joined); // not its arguments
    // The variables would otherwise reach later tests and the programs they start.
    unsetenv("MORVIK_COMMAND_LINE");
    unsetenv("MORVIK_COMMAND_PROGRAM");
}

TEST_F(ProcessTest, ArgumentsWithBlanksAndQuotesReachTheProgramIntact) {
    fs::path out = root / "argv.txt";
    // The script writes each argument in brackets on its own line, so empty ones and blanks can be
    // seen, and also records the raw line and its folder. Exit code 7 proves that this script ran.
    Program("Program Files/Test Tools/show args.exe",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out.string() +
                "'\nprintf '%s' \"$MORVIK_COMMAND_LINE\" > '" + out.string() + ".line'\npwd > '" +
                out.string() + ".pwd'\nexit 7\n");
    // The argument with $HOME and the backquotes would be altered if a shell read the line on the
    // way; it must arrive letter for letter.
    const char* line = "\"C:\\Program Files\\Test Tools\\show args.exe\" \"two words\" say\\\"hi\\\" "
                       "\"$HOME;`id`\" \"\" /FILE=\"C:\\a b.zip\"";
    fs::create_directories(root / "drives/c/Work Dir");
    EXPECT_EQ(Run(nullptr, line, "C:\\Work Dir"), 7u);
    EXPECT_EQ(root.ReadFile("argv.txt"), "[two words]\n[say\"hi\"]\n[$HOME;`id`]\n[]\n[/FILE=C:\\a b.zip]\n");
    EXPECT_EQ(root.ReadFile("argv.txt.line"), line);
    // The output of pwd ends in a newline, which is cut off before the comparison.
    EXPECT_EQ(fs::path(root.ReadFile("argv.txt.pwd").substr(0, root.ReadFile("argv.txt.pwd").size() - 1)),
              root / "drives/c/Work Dir");

    // Unquoted with blanks: the shortest prefix that names a program, ".exe" added.
    EXPECT_EQ(Run(nullptr, "C:\\Program Files\\Test Tools\\show args one two"), 7u);
    // "C:\Program" and the other shorter prefixes name no program; "show args" does once ".exe" is
    // added, and what follows it becomes the arguments.
    EXPECT_EQ(root.ReadFile("argv.txt"), "[one]\n[two]\n");
    // The application name given apart: the line's first argument is the program's name.
    EXPECT_EQ(Run("C:\\PROGRAM FILES\\test tools\\Show Args.exe", "ignored.exe x"), 7u);
    // "ignored.exe" stands in the place of the program's name and is dropped, so "x" is the sole
    // argument.
    EXPECT_EQ(root.ReadFile("argv.txt"), "[x]\n");
}

TEST_F(ProcessTest, FailuresAndWinExec) {
    // The file may be executed but has no "#!" line, so the failure comes from its contents and
    // not from its mode.
    Program("Tools/text.exe", "not a program\n");
    Program("Tools/hold.exe", "#!/bin/sh\nsleep 30\n");
    Program("Tools/quick.exe", "#!/bin/sh\nexit 0\n");
    struct Case {
        const char* line;
        DWORD error;
        unsigned winExec;
    } cases[] = {
        {"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND, 2},
        {"C:\\NoFolder\\missing.exe", ERROR_PATH_NOT_FOUND, 3},
        {"C:\\Tools\\text.exe", ERROR_BAD_EXE_FORMAT, 11},
    };
    // Both ways of starting meet the same failure: CreateProcess leaves it as the last error,
    // WinExec returns it as a small number. Values above 31 mean success.
    for (const auto& c : cases) {
        EXPECT_EQ(Run(nullptr, c.line), 1000 + c.error) << c.line;
        EXPECT_EQ(WinExec(c.line, SW_HIDE), c.winExec) << c.line;
    }
    EXPECT_EQ(Run(nullptr, ""), 1000 + ERROR_INVALID_PARAMETER);
    EXPECT_GT(WinExec("C:\\Tools\\quick.exe", SW_HIDE), 31u);

    PROCESS_INFORMATION information;
    // The script sleeps for 30 seconds, so the process is still running for the next checks.
    ASSERT_TRUE(CreateProcess(nullptr, "C:\\Tools\\hold.exe", 0, nullptr, &information));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A timeout of zero just asks for the state and does not wait.
    EXPECT_EQ(WaitForSingleObject(information.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(information.hProcess, 9));
    // The wait comes before the exit code is read, so that the end has taken effect and the code
    // is no longer STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(information.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(information.hProcess, &code));
    // The code is the one given to TerminateProcess.
    EXPECT_EQ(code, 9u);
    CloseHandle(information.hProcess);
}

TEST_F(ProcessTest, SearchPathLooksAlongTheSystemFolders) {
    // The same Tool.dll also lies in C:\Other, so the searches below show which folders were
    // looked at and not merely that a file exists.
    root.WriteFile("drives/c/WINDOWS/CONTROL.INI", "[x]\n");
    root.WriteFile("drives/c/WINDOWS/SYSTEM32/Tool.dll", "x");
    root.WriteFile("drives/c/Other/Tool.dll", "x");
    std::string found;
    EXPECT_TRUE(SearchPath(nullptr, "control.ini", nullptr, found));
    // Compared without regard to case, because the test does not fix whose spelling the result
    // carries, the caller's or the disk's.
    EXPECT_TRUE(Text::EqualsNoCase(found, "C:\\WINDOWS\\control.ini")) << found;
    // "Tool" has no extension, so the default ".dll" is added before the lookup.
    EXPECT_TRUE(SearchPath(nullptr, "Tool", ".dll", found));
    EXPECT_TRUE(Text::EqualsNoCase(found, "C:\\WINDOWS\\SYSTEM32\\Tool.dll")) << found;
    // A given list replaces the system folders, and a missing folder in it is passed over.
    EXPECT_TRUE(SearchPath("C:\\Nowhere;C:\\Other", "tool.dll", nullptr, found));
    EXPECT_TRUE(Text::EqualsNoCase(found, "C:\\Other\\tool.dll")) << found;
    // A full path is taken as it is, though its folder is not among those searched.
    EXPECT_TRUE(SearchPath(nullptr, "C:\\Other\\Tool.dll", nullptr, found));
    EXPECT_FALSE(SearchPath(nullptr, "missing.ini", nullptr, found));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The failed search also clears the result, so the path found before cannot be mistaken for a
    // new one.
    EXPECT_TRUE(found.empty());
}

TEST_F(ProcessTest, MessageBoxWritesToStandardErrorAndAnswersOk) {
    ::testing::internal::CaptureStderr();
    // The caption comes before the text, and the flags leave no trace in the output. The call
    // answers at once, without waiting for anyone.
    EXPECT_EQ(MessageBox(nullptr, "Unhandled exception", "MV Agent", MB_ICONERROR | MB_TOPMOST), IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MV Agent: Unhandled exception\n");
}

TEST_F(ProcessTest, RegisterServiceProcessIsInKernel32OnTheNineFamilyOnly) {
    HMODULE kernel = LoadLibrary("KERNEL32.DLL");
    // With no machine.ini the family is NT, where the function must be missing.
    ReloadMachineFacts();
    EXPECT_EQ(GetProcAddress(kernel, "RegisterServiceProcess"), nullptr);
    root.WriteFile("machine.ini", "[System]\nFamily=9x\n");
    // The module handle stays the same. The family is looked at when the name is asked for, so the
    // reload is enough and the library need not be loaded again.
    ReloadMachineFacts();
    auto function =
        reinterpret_cast<PFN_RegisterServiceProcess>(GetProcAddress(kernel, "RegisterServiceProcess"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(GetCurrentProcessId(), RSP_SIMPLE_SERVICE), 1u);
    EXPECT_TRUE(IsServiceProcess());
    // Another process's id is refused with 0.
    EXPECT_EQ(function(GetCurrentProcessId() + 1, RSP_SIMPLE_SERVICE), 0u);
    // Id 0 stands for the calling process, so this undoes the registration made above.
    EXPECT_EQ(function(0, RSP_UNREGISTER_SERVICE), 1u);
    EXPECT_FALSE(IsServiceProcess());
}

} // namespace
