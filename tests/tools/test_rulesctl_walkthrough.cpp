// The README's walkthrough ("A machine root to play with"), pasted as one block
// into a fresh shell: every line must print what its comment says, with no
// line racing the agent's start or end.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The shell block of the README's walkthrough, with the build line left out
// (the test runs on this build) and rulesctl named by its path.
std::string WalkthroughBlock() {
    std::ifstream readme(fs::path(MORVIK_SOURCE_DIR) / "README.md");
    std::string line, block;
    bool section = false, inBlock = false;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0)
            section = line == "## A machine root to play with";
        else if (section && !inBlock && line == "```sh")
            inBlock = true;
        else if (inBlock && line == "```")
            break;
        else if (inBlock && line == "make build")
            continue;
        else if (inBlock && line.rfind("ctl=", 0) == 0)
            block += "ctl=" + TestSupport::RulesctlPath() + "\n";
        else if (inBlock)
            block += line + "\n";
    }
    return block;
}

} // namespace

TEST(Walkthrough, PastedAsOneBlockEveryLinePrintsWhatItsCommentSays) {
    TestSupport::TempRoot folder;
    const std::string block = WalkthroughBlock();
    ASSERT_NE(block.find("service run &"), std::string::npos) << "no walkthrough found in README.md";
    TestSupport::WriteBytes(folder / "walkthrough.sh", block);
    // A fresh shell reading the pasted lines one by one; mktemp makes the root below the test's folder.
    const int code =
        TestSupport::Shell("cd " + folder.Path().string() + " && TMPDIR=" + folder.Path().string() +
                           " timeout 300 bash < walkthrough.sh > walkthrough.out 2>&1");
    const std::string out = TestSupport::ReadBytes(folder / "walkthrough.out");
    EXPECT_EQ(code, 0) << out;
    for (const char* said : {
             "3 entries stored (1 policies), 0 lines skipped\ntaken\n",
             "C:\\GAMES\\DOOM.EXE: blocked (user none, saved settings of package 1.0)",
             "\"at\":\"Mon 15:00\",\"verdict\":\"allowed\"",
             "    Products    REG_DWORD    0x8",
             "refused: version 1.1 is the one applied on this root",
             "    ScreenSaveTimeOut    REG_SZ    300",
             "MV Agent: ready",
             "Rules.Service.Internal",
             "3000 from 3 to 32: Version=1.1 Status=1",
             "refused: open C:\\GAMES\\X.EXE",
             "[FILEOPENING]\n    0=JDOE|0|",
             "  FILEOPENING  JDOE (machine)  C:\\GAMES\\X.EXE\n",
             "  files       sim: loaded\n",
             "  package     1.1, taken ",
             "  state       enforcing\n",
             "arrival of E: sent to",
             "3000 from 3 to 32: Version=1.1 Status=2",
             "3002 from 3 to 32: Status=0",
             "passed\n",
             "sent C:\\rules12.zip to the agent",
             "MV Agent: stopped",
             "C:\\TOOLS\\X.EXE: blocked (user none, saved settings of package 1.2)",
         })
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    for (const char* never : {"is not running", "allowed: open", "ended by signal"})
        EXPECT_EQ(out.find(never), std::string::npos) << never << "\n" << out;
}
