// The device namespace and the service control manager: which paths name a
// device, opening one served by a component and talking to it, and who may
// open the manager.
#include "platform/base/errors.h"
#include "platform/files/devices.h"
#include "platform/files/files.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace Platform;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The computer name decides which shares are local: paths below \\WS01 belong to this
        // machine, those below \\OTHER do not.
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nComputerName=WS01\n");
        ReloadMachineFacts();
        // The recording device (libcnfltr.so of the fakes) serves CNFLTR.
        setenv("MORVIK_LIBDIR", (std::string(MORVIK_TEST_FAKEDIR) + ":" + MORVIK_TEST_LIBDIR).c_str(), 1);
    }
    // The environment outlives the test, so the folder of the fakes is taken out of the search
    // list again.
    void TearDown() override { setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1); }

    TestSupport::TempRoot root;
};

} // namespace

TEST_F(DeviceTest, DevicePathsNameTheirDeviceAndSharesStaySharesOrErrors) {
    struct Case {
        const char* path;
        // Empty when the path names no device, which includes a device prefix with nothing after
        // it.
        std::optional<std::string> device;
    };
    const Case cases[] = {
        {"\\\\.\\CNFLTR", "CNFLTR"},
        {"\\\\.\\Global\\CNFLTR", "CNFLTR"},
        {"\\\\ws01\\global\\CNFLTR", "CNFLTR"},
        {"\\\\WS01\\CNFLTR", "CNFLTR"},              // served by a component
        {"\\\\WS01\\PUBLIC", std::nullopt},          // no component: a share of this machine
        {"\\\\OTHER\\Global\\CNFLTR", std::nullopt}, // another machine: a share there
        {"\\\\.\\", std::nullopt},
        {"\\\\.\\Global\\", std::nullopt},
        {"C:\\CNFLTR", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DevicePathName(c.path), c.device);
    }
}

TEST_F(DeviceTest, ADeviceOpensInEitherFormAndTakesControlRequests) {
    struct Case {
        // The second and third rows differ only in FILE_FLAG_DELETE_ON_CLOSE: with it a
        // disposition of 0 is accepted, without it the open is refused as an invalid parameter.
        DWORD access, disposition, flags;
        DWORD error; // 0: opens
    };
    const Case cases[] = {
        {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0},
        {0, 0, FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, 0}, // the 9x dynamic load
        {0, 0, FILE_FLAG_OVERLAPPED, ERROR_INVALID_PARAMETER},
        {GENERIC_READ, CREATE_ALWAYS, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        HANDLE device = CreateFile("\\\\.\\CNFLTR", c.access, 0, c.disposition, c.flags);
        if (c.error != 0) {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(IsValidHandle(device));
        // The fake device hands back this file's text as the answer to request 96010023.
        root.WriteFile("fake-device.poll", "101|1|23|23\n");
        char line[64] = {};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, 0x96010010, "23|", 3, nullptr, 0, &returned));
        EXPECT_TRUE(DeviceIoControl(device, 0x96010023, nullptr, 0, line, sizeof line, &returned));
        EXPECT_STREQ(line, "101|1|23|23\n");
        // The count includes the terminating zero: 12 characters with the line feed, plus 1.
        EXPECT_EQ(returned, 13u);
        // Makes the fake fail the request whose code the file names.
        root.WriteFile("fake-device.fail", "96010018\n");
        EXPECT_FALSE(DeviceIoControl(device, 0x96010018, "x|", 2, nullptr, 0, &returned));
        EXPECT_EQ(GetLastError(), 31u); // the device's own code
        std::remove((root / "fake-device.fail").c_str());
        EXPECT_TRUE(CloseHandle(device));
        // The log shows that the failed request did reach the device and that closing the handle
        // closed the device too.
        EXPECT_EQ(root.ReadFile("fake-device.log"),
                  "open CNFLTR\ncontrol 96010010 [23|]\ncontrol 96010023 []\ncontrol 96010018 [x|]\nclose\n");
        // The log is compared as a whole, so the next case that opens the device must start
        // without these lines.
        std::remove((root / "fake-device.log").c_str());
    }
    // A device no component serves, and a handle that is no device.
    EXPECT_EQ(CreateFile("\\\\.\\NOSUCHDEV", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(nullptr, 0x96010024, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, TheServiceManagerIsForRootOnTheNtFamily) {
    // Looked up by name because the export exists only on one family; the end of this test expects
    // the same lookup to give null.
    auto open =
        reinterpret_cast<PFN_OpenSCManager>(GetProcAddress(LoadLibrary("ADVAPI32.DLL"), "OpenSCManagerA"));
    ASSERT_NE(open, nullptr);
    SC_HANDLE manager = open(".", nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    EXPECT_TRUE(CloseServiceHandle(manager));
    // The first close used the handle up, so a second one must be refused rather than succeed
    // again.
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSCManager("OTHER", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    // Another user may connect, not manage.
    if (::geteuid() == 0) {
        // Giving up root cannot be undone in a process, so a child does it and the remaining tests
        // keep their rights. Only root can switch to another user this way, hence the check above.
        pid_t child = ::fork();
        if (child == 0) {
            // A separate exit code tells a failed switch of user from a wrong answer of the
            // manager.
            if (::setuid(65534) != 0)
                _exit(10);
            SC_HANDLE connect = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
            SC_HANDLE all = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            // The full-access open comes last, so the last error read here is the one that its
            // refusal set.
            _exit(connect != nullptr && all == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Not on the 9x family.
    root.WriteFile("machine.ini", "[System]\nFamily=9x\n");
    // The new family counts for the export lookup once the facts are read again.
    ReloadMachineFacts();
    EXPECT_EQ(GetProcAddress(LoadLibrary("ADVAPI32.DLL"), "OpenSCManagerA"), nullptr);
}
