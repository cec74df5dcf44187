// The computer name through the process-wide system-information object.
#include "agent/sysinfo.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using Common::CSysInfo;
using Common::CSystemException;

namespace {

// Gives each test a temporary root of its own. As a member, root_ would be destroyed after the
// destructor's body, so it is reset by hand first: the facts must not be reloaded while the test's
// root still stands.
class SysInfoTest : public ::testing::Test {
protected:
    ~SysInfoTest() override {
        root_.reset();
        Platform::ReloadMachineFacts();
    }

    // The reload makes the platform take up the new family and name before the test asks for them.
    void WriteMachine(const std::string& family, const std::string& name) {
        root_->WriteFile("machine.ini", "[System]\nFamily=" + family + "\nComputerName=" + name + "\n");
        Platform::ReloadMachineFacts();
    }

    std::unique_ptr<TestSupport::TempRoot> root_ = std::make_unique<TestSupport::TempRoot>();
};

TEST_F(SysInfoTest, OneObjectPerProcess) {
    EXPECT_EQ(&CSysInfo::Instance(), &CSysInfo::Instance());
}

// 15 characters for 9x and 63 for NT are the longest names that pass; the next test goes one
// beyond each.
TEST_F(SysInfoTest, NameFitsTheFamilysBuffer) {
    const std::string fifteen = "WORKSTATION-015";
    const std::string long63(63, 'N');
    WriteMachine("9x", fifteen);
    EXPECT_EQ(CSysInfo::Instance().GetComputerName().str(), fifteen);
    WriteMachine("NT", long63);
    EXPECT_EQ(CSysInfo::Instance().GetComputerName().str(), long63);
}

TEST_F(SysInfoTest, TooLongNameRaisesWithTheSystemInformationContext) {
    struct Case {
        const char* family;
        std::string name;
    };
    // 16 and 64 characters are one too many. ADD_FAILURE does not leave the function, so the NT
    // case still runs when the 9x case raised nothing.
    for (const Case& c : {Case{"9x", "WORKSTATION-0016"}, Case{"NT", std::string(64, 'N')}}) {
        SCOPED_TRACE(c.family);
        WriteMachine(c.family, c.name);
        try {
            CSysInfo::Instance().GetComputerName();
            ADD_FAILURE() << "no exception";
        } catch (const CSystemException& error) {
            EXPECT_STREQ(error.Title(), "SYSTEM");
            EXPECT_EQ(error.Code(), Platform::ERROR_BUFFER_OVERFLOW);
            // The label's placeholder is not filled: labels are arguments of "%s: %s.".
            EXPECT_EQ(error.Context().str(), "System information: %s: Getting computer name..\n");
        }
    }
}

} // namespace
