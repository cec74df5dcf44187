// The program closer: ends the processes whose program matches its pattern, or
// only says so on a dry run.
#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Gives each test its own drive C: with two programs to tell apart. Run starts one as a child
// process, Haltapp runs the closer against the same root, and the outcome is read from its exit
// code, its log and the state of the children.
class HaltappTest : public ::testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros cannot be used in a constructor. The programs are
    // copies of sleep, so that each running process has its own path below drives/c, which the
    // closer reports as C:\GAMES\doom.exe.
    HaltappTest() {
        auto init = TestSupport::RunRulesctl(root.Path(), {"init"}, "init");
        EXPECT_EQ(init.code, 0) << init.err;
        fs::create_directories(root / "drives/c/GAMES");
        fs::copy_file("/bin/sleep", root / "drives/c/GAMES/doom.exe");
        fs::copy_file("/bin/sleep", root / "drives/c/GAMES/chess.exe");
    }

    // A program of drive C: running until it is ended.
    std::unique_ptr<TestSupport::ChildProcess> Run(const char* program) {
        const std::string path = (root / "drives/c/GAMES" / program).string();
        // The path is captured by value because the child outlives this call. A successful execl
        // does not return, so 127 means that the program could not be started.
        return std::make_unique<TestSupport::ChildProcess>([path](TestSupport::ChildProcess&) {
            ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
            return 127;
        });
    }

    TestSupport::ProcessResult Haltapp(const std::string& pattern) {
        return TestSupport::RunProgram(root.Path(), {(TestSupport::BinDir() / "haltapp").string(), pattern},
                                       "haltapp");
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Haltapp.log"); }

    TestSupport::TempRoot root;
};

TEST_F(HaltappTest, EndsTheMatchingProgramsOnlyAndADryRunEndsNone) {
    auto doom = Run("doom.exe");
    auto chess = Run("chess.exe");
    ::usleep(200000); // both have become their programs

    const std::string doomPid = std::to_string(doom->Pid());

    // Kept so that the section added for the dry run can be taken out again. The dry run comes
    // first because it must leave doom.exe alive for the real one.
    const std::string machine = root.ReadFile("machine.ini");
    root.WriteFile("machine.ini", machine + "[Haltapp]\nDryRun=1\n");
    // The folder is in lower case and the name in upper case, unlike the file on disk, so the
    // match must ignore case.
    EXPECT_EQ(Haltapp("*c:\\games\\DOOM.*").code, 0);
    EXPECT_FALSE(doom->Ended());
    EXPECT_NE(Log().find("Would close process " + doomPid + " [C:\\GAMES\\doom.exe]"), std::string::npos)
        << Log();

    root.WriteFile("machine.ini", machine);
    EXPECT_EQ(Haltapp("*c:\\games\\DOOM.*").code, 0);
    // A child ended by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(doom->Wait(5000), 128 + SIGTERM);
    EXPECT_FALSE(chess->Ended());
    EXPECT_NE(Log().find("Closed process " + doomPid), std::string::npos) << Log();

    // Finding nothing to close is a success with a log line; an empty pattern is an error with
    // exit code 2.
    EXPECT_EQ(Haltapp("Z:\\NOTHING.EXE").code, 0);
    EXPECT_NE(Log().find("No process matches [Z:\\NOTHING.EXE]."), std::string::npos) << Log();
    EXPECT_EQ(Haltapp("").code, 2);
}

} // namespace
