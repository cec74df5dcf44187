// rulesctl apply: a user's registry policies applied and withdrawn on a root
// whose agent is stopped, and refused while the agent's mutex is held.
#include "platform/base/handle.h"
#include "platform/threads/sync.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

// Serves both as the --sid argument and as the name of the key under HKU where the user's policy
// is looked up.
constexpr const char* kSid = "S-1-5-21-1001";

class ApplyCommandTest : public ::testing::Test {
protected:
    // machine_ is built from scratch_, so scratch_ has to stay declared first: members are
    // initialized in the order of their declaration.
    ApplyCommandTest() : machine_(scratch_ / "machine") {}
    Result Ctl(std::vector<std::string> args) {
        // The option goes in front of the command, so that each run works on machine_ while the
        // process helper is given scratch_.
        args.insert(args.begin(), {"--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args));
    }
    // Only the output is returned, not the exit code: a key that is gone looks the same to a
    // caller as a key without the value.
    std::string Query(const std::string& key) { return Ctl({"reg", "query", key}).out; }

    TestSupport::TempRoot scratch_;
    std::filesystem::path machine_;
};

TEST_F(ApplyCommandTest, AUsersPoliciesAreAppliedAndWithdrawnWhileTheAgentIsStopped) {
    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    // The installed definitions: 8200 the screen saver's time-out (HKCU), 8119
    // the USB storage driver's start type (HKLM, with its backup).
    scratch_.WriteFile("Rules.rls", "[PARAMETERS]\r\nVERSION=1.0\r\n[POL_REG]\r\n*_PC=8119\r\n"
                                    "JDOE_USER=8200-300\r\n");
    const std::string zip = (scratch_ / "rules.zip").string();
    ASSERT_EQ(Ctl({"package", (scratch_ / "Rules.rls").string(), "-o", zip}).code, 0);
    ASSERT_EQ(Ctl({"take", zip}).code, 0);
    const std::string usb = "HKLM\\System\\CurrentControlSet\\Services\\USBSTOR";
    const std::string desktop = "HKU\\" + std::string(kSid) + "\\Control Panel\\Desktop";
    ASSERT_EQ(Ctl({"reg", "add", usb, "/v", "Start", "/t", "REG_DWORD", "/d", "3", "/f"}).code, 0);

    Result applied = Ctl({"apply", "--user", "JDOE", "--sid", kSid});
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_NE(applied.out.find("Current user [JDOE]"), std::string::npos) << applied.out;
    EXPECT_NE(Query(desktop).find("ScreenSaveTimeOut    REG_SZ    300"), std::string::npos) << Query(desktop);
    EXPECT_NE(Query(usb).find("Start    REG_DWORD    0x4"), std::string::npos) << Query(usb);

    Result withdrawn = Ctl({"apply", "--user", "JDOE", "--sid", kSid, "--withdraw"});
    ASSERT_EQ(withdrawn.code, 0) << withdrawn.err;
    EXPECT_EQ(Query(desktop).find("ScreenSaveTimeOut"), std::string::npos) << Query(desktop);
    EXPECT_NE(Query(usb).find("Start    REG_DWORD    0x3"), std::string::npos) << Query(usb);
    EXPECT_EQ(Query(usb).find("Startbak"), std::string::npos) << Query(usb);
    // The withdrawal leaves the saved settings whole: the next logon applies
    // them again, and does not take them for deleted.
    Result again = Ctl({"apply", "--user", "JDOE", "--sid", kSid});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.find("Settings were deleted"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Policies file version applied [1.0]"), std::string::npos) << again.out;
    EXPECT_NE(Query(desktop).find("ScreenSaveTimeOut    REG_SZ    300"), std::string::npos) << Query(desktop);
    ASSERT_EQ(Ctl({"apply", "--user", "JDOE", "--sid", kSid, "--withdraw"}).code, 0);

    // The agent's mutex held (as by a running agent): nothing is applied.
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::HANDLE agent = Platform::CreateMutex("MV Agent Mutex", true);
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);
    ASSERT_NE(agent, nullptr);
    Result refused = Ctl({"apply", "--user", "JDOE", "--sid", kSid});
    Platform::CloseHandle(agent);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("the agent is running"), std::string::npos) << refused.err;
    EXPECT_EQ(Query(desktop).find("ScreenSaveTimeOut"), std::string::npos) << Query(desktop);
}

} // namespace
