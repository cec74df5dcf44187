// rulesctl check: what the agent of a root makes of a rules file or package.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = TestSupport::ProcessResult;
using TestSupport::WriteBytes;

const char* const kRules = "[PARAMETERS]\r\n"
                           "VERSION=1.0\r\n"
                           "[FILEOPENING]\r\n"
                           "*_PC=c:\\games\\*.exe\r\n"
                           "OTHER_PC=c:\\other.exe\r\n"
                           "bob_USER=c:\\bob.exe\r\n"
                           "ws01_PC=c:\\bin\x01.exe\r\n"
                           "[EMPTY]\r\n";

// A machine root of WS01 (10.1.2.3) with drive C:, as the agent sees it.
class CheckCommandTest : public ::testing::Test {
protected:
    CheckCommandTest() {
        // The name WS01 decides which _PC lines apply: ws01_PC is this computer's and OTHER_PC is
        // not.
        root_.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                       "[Network]\nAddresses=10.1.2.3\n[Drives]\nC=fixed\n");
        fs::create_directories(root_ / "drives/c/WINDOWS");
    }

    Result Check(const fs::path& file) {
        return TestSupport::RunRulesctl(root_.Path(),
                                        {"--root", root_.Path().string(), "check", file.string()});
    }

    // Goes through the real package command. An old zip is removed first, so that a failed
    // packaging cannot leave an earlier one to be checked in its place. The check inside is an
    // EXPECT because ASSERT works only in functions that return void.
    fs::path Package(const std::string& rules) {
        WriteBytes(root_ / "work/Rules.rls", rules);
        fs::path zip = root_ / "work/Rules.zip";
        fs::remove(zip);
        EXPECT_EQ(TestSupport::Shell((TestSupport::BinDir() / "rulesctl").string() + " package " +
                                     (root_ / "work/Rules.rls").string() + " -o " + zip.string()),
                  0);
        return zip;
    }

    // True when an entry in the root of drive C: has a name starting with the prefix; rfind with
    // position 0 can match only at the start of the name.
    bool ScratchLeft() {
        for (const auto& entry : fs::directory_iterator(root_ / "drives/c"))
            if (entry.path().filename().string().rfind(".rulesctl-check-", 0) == 0)
                return true;
        return false;
    }

    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(CheckCommandTest, ListsWhatTheAgentTakesAndWhatItSkipsLineByLine) {
    fs::path package = Package(kRules);
    WriteBytes(root_ / "work/plain.rls", kRules);
    // The package and the bare text hold the same rules and must give the same report.
    for (const fs::path& file : {package, root_ / "work/plain.rls"}) {
        SCOPED_TRACE(file.string());
        Result result = Check(file);
        ASSERT_EQ(result.code, 0) << result.err;
        // The report shows names and paths in upper case, so bob_USER is expected as BOB_USER.
        // Three entries stored, two lines skipped and the three section headings make up the eight
        // lines of kRules.
        for (const char* line :
             {"version 1.0; computer WS01, 10.1.2.3",
              "line 2 [PARAMETERS] VERSION: parameter PARAMETERS VERSION = 1.0",
              "line 4 [FILEOPENING] *_PC: machine FILEOPENING * = C:\\GAMES\\*.EXE",
              "line 5 [FILEOPENING] OTHER_PC: skipped: a machine line for another computer",
              "line 6 [FILEOPENING] BOB_USER: user FILEOPENING BOB = C:\\BOB.EXE",
              "line 7 [FILEOPENING] WS01_PC: skipped: holds a control character",
              "section [EMPTY] at line 8: holds no lines", "3 entries stored (2 policies), 2 lines skipped",
              "taken"})
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_FALSE(ScratchLeft());
}

TEST_F(CheckCommandTest, BothSectionsOfOneListAreWarnedOfAndTheSharedTextCountsForTheFirst) {
    WriteBytes(root_ / "work/both.rls", "[PARAMETERS]\r\nVERSION=1.0\r\n[BLOCKEDPORTS]\r\n*_PC=25\r\n"
                                        "[AUTHPORTS]\r\n*_PC=25|80\r\nbob_USER=25\r\n"
                                        "[BLOCKEDIPS]\r\n*_PC=*.GAMES.EXAMPLE\r\n");
    Result result = Check(root_ / "work/both.rls");
    ASSERT_EQ(result.code, 0) << result.err;
    for (const char* line : {"line 6 [AUTHPORTS] *_PC: machine AUTHPORTS * = 80 (25 also in [BLOCKEDPORTS] "
                             "above, which keeps it)",
                             "line 7 [AUTHPORTS] BOB_USER: user AUTHPORTS BOB = 25\n",
                             "warning: [BLOCKEDPORTS] (line 4) and [AUTHPORTS] (line 6) feed one list"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    // One warning, and none for a list that one section feeds.
    EXPECT_EQ(result.out.find("warning:"), result.out.rfind("warning:")) << result.out;
}

TEST_F(CheckCommandTest, RefusedPackagesExitOneNamingTheFileAndTheCause) {
    struct Case {
        const char* what;
        std::string didazu;
        std::string python; // writes the package to `path`; empty: a package of kRules
        const char* cause;
    };
    const Case cases[] = {
        {"over the line limit", "[RULES]\r\nMaxRulesFileLines=3\r\n", "", "line 4 is over the limit"},
        {"no Rules.rls", "", "zipfile.ZipFile(path, 'w').writestr('Other.rls', 'x')\n", "holds no Rules.rls"},
        {"too many members", "[RULES]\r\nMaxPackageMembers=2\r\n",
         "with zipfile.ZipFile(path, 'w') as z:\n    for n in ('Rules.rls', 'a', 'b'):\n        "
         "z.writestr(n, "
         "'[S]\\nk=v\\n')\n",
         "3 members, more than the 2 allowed"},
        {"truncated", "",
         "import os\nwith zipfile.ZipFile(path, 'w') as z:\n    z.writestr('Rules.rls', os.urandom(5000))\n"
         "open(path, 'r+b').truncate(3000)\n",
         "does not extract"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, so that a limit set by one case is not still in force in the
        // next.
        WriteBytes(root_ / "drives/c/WINDOWS/DIDazu.ini", c.didazu);
        fs::path package = root_ / "work/Rules.zip";
        if (c.python.empty()) {
            package = Package(kRules);
        } else {
            fs::remove(package);
            ASSERT_EQ(TestSupport::MakeZip(package, c.python), 0);
        }
        Result result = Check(package);
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.err.find(package.string() + ": refused:"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
        // A refused package must leave no scratch entry either, even when extraction is what
        // failed.
        EXPECT_FALSE(ScratchLeft());
    }
}

TEST_F(CheckCommandTest, BadUsageExitsTwo) {
    // The first list is spelled out as a vector because the element type is deduced from it; bare
    // braces give none. The loop copies each list, as the elements themselves are const and could
    // not take the inserted option.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"check"}, {"check", "a", "b"}, {"check", "--what"}}) {
        args.insert(args.begin(), {"--root", root_.Path().string()});
        EXPECT_EQ(TestSupport::RunRulesctl(root_.Path(), args).code, 2);
    }
    // The command line is in order here and only the file is absent, hence 1 and not 2.
    EXPECT_EQ(Check(root_ / "missing.zip").code, 1);
}

// The sample of examples/ (packaged and run by `make run`) stays a file the agent
// takes whole: every line stored, on the computer it names, in every section.
TEST_F(CheckCommandTest, TheSampleRulesFileIsTakenWhole) {
    root_.WriteFile("machine.ini", "[System]\nFamily=NT\nComputerName=WS01\n"
                                   "[Network]\nAddresses=10.0.0.5\n[Drives]\nC=fixed\n");
    Result result = Check(fs::path(MORVIK_SOURCE_DIR) / "examples/Rules.rls");
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find(", 0 lines skipped\ntaken"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("holds no lines"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("warning:"), std::string::npos) << result.out;
    for (const char* section : {"PARAMETERS", "FILEOPENING", "FILECREATION", "FILEDELETION", "SETUP",
                                "BLOCKEDPORTS", "BLOCKEDIPS", "REMOVABLE", "INTERNET", "POL_REG", "DISPLAY"})
        EXPECT_NE(result.out.find(std::string("[") + section + "] "), std::string::npos) << section;
}

// The verdict of check is the one take gives on the same root: the version test
// against what the root applied and accepted, and the archive test.
TEST_F(CheckCommandTest, TheVerdictIsTheOneTakeGives) {
    Result init = TestSupport::RunRulesctl(root_.Path(), {"--root", root_.Path().string(), "init", "--force",
                                                          "--computer", "WS01", "--addresses", "10.1.2.3"});
    ASSERT_EQ(init.code, 0) << init.err;
    auto take = [&](const fs::path& file) {
        return TestSupport::RunRulesctl(root_.Path(),
                                        {"--root", root_.Path().string(), "take", file.string()});
    };
    const std::string rest = "[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n";
    ASSERT_EQ(take(Package("[PARAMETERS]\r\nVERSION=1.1\r\n" + rest)).code, 0);
    WriteBytes(root_ / "work/garbage.zip", std::string("PK\x03\x04 not an archive at all", 26));
    WriteBytes(root_ / "work/text.zip", "[PARAMETERS]\r\nVERSION=1.5\r\n" + rest);
    const struct {
        const char* what;
        std::string version; // a package of this version; empty: the file below
        fs::path file;
        const char* cause; // empty: taken
    } cases[] = {
        {"the version applied", "1.1", {}, "version 1.1 is the one applied"},
        {"an older version", "1.0.9", {}, "version 1.0.9 is older than 1.1"},
        {"a version without a number", "abc", {}, "version abc is older than 1.1"},
        {"not an archive", "", root_ / "work/garbage.zip", "the package does not extract"},
        {"a newer version", "1.2", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file =
            c.file.empty() ? Package("[PARAMETERS]\r\nVERSION=" + c.version + "\r\n" + rest) : c.file;
        Result checked = Check(file);
        EXPECT_EQ(checked.code, *c.cause == '\0' ? 0 : 1) << checked.out << checked.err;
        if (*c.cause != '\0') {
            EXPECT_NE(checked.err.find(std::string("refused: ") + c.cause), std::string::npos) << checked.err;
        }
        EXPECT_EQ(take(file).code, checked.code);
    }
    // A rules file that is not a package: judged as the Rules.rls of one, which take wants.
    Result text = Check(root_ / "work/text.zip");
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("taken (once packaged"), std::string::npos) << text.out;
    EXPECT_EQ(take(root_ / "work/text.zip").code, 1);
}

TEST_F(CheckCommandTest, ValuesTheAgentReadsOtherwiseAreWarnedOfLineByLine) {
    WriteBytes(root_ / "work/values.rls",
               "[PARAMETERS]\r\nVERSION=abc\r\n"
               "[BLOCKEDPORTS]\r\n*_PC=notaport\r\nws01_PC=80|99999\r\nbob_USER=8080\r\n"
               "[INTERNET]\r\nbob_USER=0118-08\r\nann_USER=1x08-17\r\njoe_USER=0208-17\r\n"
               "[POL_REG]\r\n*_PC=8200-300\r\nbob_USER=8200-3-00\r\nann_USER=8201\r\n");
    Result result = Check(root_ / "work/values.rls");
    for (const char* line : {
             "warning: line 4 [BLOCKEDPORTS] NOTAPORT is not a port number (1 to 65535): it matches no port",
             "warning: line 5 [BLOCKEDPORTS] 99999 is not a port number (1 to 65535): the packet filter "
             "reads it "
             "as port 34463",
             "warning: line 8 [INTERNET] 0118-08 closes no hour",
             "warning: line 9 [INTERNET] 1X08-17 is not of the form DDFF-TT",
             "warning: line 13 [POL_REG] 8200-3-00 names no policy",
             "warning: [PARAMETERS] VERSION abc holds no number",
         })
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    // Exactly those: none for 8080, 0208-17, 8200-300 or 8201.
    std::size_t warnings = 0;
    for (std::size_t at = result.out.find("warning:"); at != std::string::npos;
         at = result.out.find("warning:", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 6u) << result.out;
    EXPECT_EQ(result.code, 1) << "abc is older than every version";
}
