// rulesctl take: the engine of a root takes a package handed over to it, once,
// and says why when it does not.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

// Runs rulesctl commands against a machine root in a scratch folder and checks exit codes and
// output. The single test is one sequence: take before init, then init, package, a take of a path
// that does not exist, a good take and a repeat. Each step works on what the earlier ones left in
// the root.
class TakeCommandTest : public ::testing::Test {
protected:
    TakeCommandTest() : machine_(scratch_ / "machine") {}
    Result Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args));
    }

    // Declared before machine_, whose initialiser uses it: members are built in declaration order.
    TestSupport::TempRoot scratch_;
    std::filesystem::path machine_;
};

TEST_F(TakeCommandTest, AgentTakesAPackageOnceAndSaysWhyNot) {
    Result none = Ctl({"take", (scratch_ / "rules.zip").string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("run rulesctl init"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(machine_ / "registry.db"));

    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    // For computer WS01 only the `*_PC` line is meant to count, which is why the take below
    // expects one policy from two lines.
    scratch_.WriteFile("Rules.rls",
                       "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n"
                       "OTHER_PC=c:\\tools\\*.exe\r\n");
    std::string zip = (scratch_ / "rules.zip").string();
    ASSERT_EQ(Ctl({"package", (scratch_ / "Rules.rls").string(), "-o", zip}).code, 0);

    Result missing = Ctl({"take", zip + ".nowhere"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find(zip + ".nowhere"), std::string::npos) << missing.err;

    Result taken = Ctl({"take", zip});
    ASSERT_EQ(taken.code, 0) << taken.err;
    EXPECT_NE(taken.out.find("Policies written 1"), std::string::npos) << taken.out;
    Result rules = Ctl({"reg", "rules"});
    EXPECT_NE(rules.out.find("* = C:\\GAMES\\*.EXE"), std::string::npos) << rules.out;
    // Stored text is upper case, so the search must be too; "tools" would be absent whatever was
    // stored.
    EXPECT_EQ(rules.out.find("TOOLS"), std::string::npos) << "a line for another computer was stored";

    Result again = Ctl({"take", zip});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("actually applied"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find("did not take"), std::string::npos) << again.err;
}

} // namespace

// A package's registry policies apply at a logon only: taking packages (each
// a start, an intake and a stop of the engine) withdraws none of them, and
// leaves alone the values they name.
TEST_F(TakeCommandTest, TakingPackagesWithdrawsNoRegistryPolicyNeverApplied) {
    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    const std::string desktop = "HKU\\.DEFAULT\\Control Panel\\Desktop";
    ASSERT_EQ(Ctl({"reg", "add", desktop, "/v", "ScreenSaveActive", "/t", "REG_SZ", "/d", "0", "/f"}).code,
              0);
    for (const char* version : {"1.0", "2.0"}) {
        SCOPED_TRACE(version);
        // 8201: the logon screen's screen saver switched on (HKU\.DEFAULT).
        scratch_.WriteFile("Rules.rls", std::string("[PARAMETERS]\r\nVERSION=") + version +
                                            "\r\n[POL_REG]\r\n*_PC=8201\r\n");
        const std::string zip = (scratch_ / "rules.zip").string();
        ASSERT_EQ(Ctl({"package", (scratch_ / "Rules.rls").string(), "-o", zip}).code, 0);
        Result taken = Ctl({"take", zip});
        ASSERT_EQ(taken.code, 0) << taken.err;
        const std::string value = Ctl({"reg", "query", desktop}).out;
        EXPECT_NE(value.find("ScreenSaveActive    REG_SZ    0"), std::string::npos) << value << taken.out;
    }
}
