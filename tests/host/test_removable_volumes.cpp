// The built agent on the fanotify backend with a loop device declared
// removable: the volume mounted in the test folder gets a drive letter, and
// REMOVABLE refuses opening its files until the rules lift it. Root only; the
// loop device, its mount and the agent go on every path out.
#include "platform/machine/drives.h"
#include "platform/messages/window.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/scratch_fs.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using TestSupport::RunProgram;
using TestSupport::RunRulesctl;

namespace {

const char* const kLog = "drives/c/Program Files/Morvik/Agent/Rules.log";

template <class Predicate>
bool Eventually(Predicate predicate) {
    for (int i = 0; i < 2000 && !predicate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return predicate();
}

// 0 when the file opens, else the errno of the open.
int OpenError(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

class RemovableVolumes : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices, mounts and fanotify need root";
        const int probe = ::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
        if (probe < 0)
            GTEST_SKIP() << "fanotify_init: " << std::strerror(errno);
        ::close(probe);
        if (!fs::exists("/dev/loop-control"))
            GTEST_SKIP() << "no /dev/loop-control: this kernel or container gives no loop devices";
        // The stick's mounts, and the agent that follows them, in a mount namespace
        // of the test's own: they go with the test on every path out.
        if (const std::string& why = TestSupport::KeepMountsPrivate(); !why.empty())
            GTEST_SKIP() << why;
        const fs::path image = root / "stick.img";
        TestSupport::WriteBytes(image, std::string(8 << 20, '\0'));
        auto made = RunProgram(root.Path(), {"mkfs.ext4", "-q", "-F", image.string()}, "mkfs");
        ASSERT_EQ(made.code, 0) << made.err;
        stickDevice_ = std::make_unique<TestSupport::LoopDevice>(image);
        if (!stickDevice_->Attached())
            GTEST_SKIP() << stickDevice_->WhyNot();
        loop_ = stickDevice_->Path();
        // The file on the stick, written before anything watches it.
        fs::create_directories(stick_);
        ASSERT_EQ(Mount(), 0);
        TestSupport::WriteBytes(stick_ / "PARTY.TXT", "a party\n");
        ASSERT_EQ(Unmount(), 0);

        auto init = RunRulesctl(root.Path(), {"init", "--computer", "WS01"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
        // The declared device alone: a stick of the host's stays out of the test.
        std::string machine = root.ReadFile("machine.ini");
        machine += "\n[Drivers]\nFiles=fanotify\n[Removable]\nFollow=declared\nDevices=" + loop_ + "\n";
        root.WriteFile("machine.ini", machine);
        agent_ = std::make_unique<TestSupport::Spawned>(
            root.Path(), "service", std::vector<std::string>{TestSupport::RulesctlPath(), "service", "run"});
        // Ready once its hidden window is there.
        ASSERT_TRUE(Eventually([&] {
            return Platform::FindWindow("Rules.Service.Internal", nullptr) != nullptr;
        })) << agent_->Errors();
    }
    void TearDown() override {
        if (mounted_)
            RunProgram(root.Path(), {"umount", "-l", stick_.string()}, "umount");
        agent_.reset();
        stickDevice_.reset(); // the loop device clears itself once unmounted and let go
    }
    int Mount() {
        const int code = RunProgram(root.Path(), {"mount", loop_, stick_.string()}, "mount").code;
        mounted_ = code == 0;
        return code;
    }
    int Unmount() {
        const int code = RunProgram(root.Path(), {"umount", stick_.string()}, "umount").code;
        mounted_ = code != 0;
        return code;
    }
    // Hands the running agent the rules and waits until they are set.
    void Deliver(const std::string& rules) {
        const std::size_t before = Log().size();
        auto sent = TestSupport::SendRulesPackage(root.Path(), rules);
        ASSERT_EQ(sent.code, 0) << sent.err;
        ASSERT_TRUE(Eventually([&] { return Log().find("Policies was set.", before) != std::string::npos; }))
            << Log();
    }
    std::string Log() const { return fs::exists(root / kLog) ? root.ReadFile(kLog) : std::string(); }
    // The letter the agent gave the stick, 0 for none.
    char Letter() {
        for (const Platform::DriveInfo& drive : Platform::ListDrives())
            if (drive.type == Platform::DRIVE_REMOVABLE && drive.folder == fs::weakly_canonical(stick_))
                return drive.letter;
        return 0;
    }

    TestSupport::TempRoot root;
    fs::path stick_ = root / "stick";
    std::unique_ptr<TestSupport::LoopDevice> stickDevice_;
    std::string loop_; // its /dev path
    bool mounted_ = false;
    std::unique_ptr<TestSupport::Spawned> agent_;
};

TEST_F(RemovableVolumes, ADeclaredLoopDeviceIsRefusedWhileRemovableIsOnAndOpensWhenItIsOff) {
    Deliver("[PARAMETERS]\r\nVERSION=1.0\r\n[REMOVABLE]\r\nWS01_PC=1\r\n");
    ASSERT_EQ(Mount(), 0);
    ASSERT_TRUE(Eventually([&] { return Letter() != 0; })) << root.ReadFile("service.err");
    const char letter = Letter();
    EXPECT_EQ(letter, 'D'); // the first letter after C:, the one fixed drive
    EXPECT_TRUE(Eventually([&] { return OpenError(stick_ / "PARTY.TXT") == EPERM; }))
        << std::strerror(OpenError(stick_ / "PARTY.TXT")) << "\n"
        << Log();
    EXPECT_NE(Log().find(std::string("New device detected ") + letter), std::string::npos) << Log();

    // The rules without REMOVABLE: the stick opens.
    Deliver("[PARAMETERS]\r\nVERSION=2.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n");
    EXPECT_TRUE(Eventually([&] { return OpenError(stick_ / "PARTY.TXT") == 0; }))
        << std::strerror(OpenError(stick_ / "PARTY.TXT"));

    // Unmounted, the volume has no letter any more.
    ASSERT_EQ(Unmount(), 0);
    EXPECT_TRUE(Eventually([&] { return Letter() == 0; }));
}

} // namespace
