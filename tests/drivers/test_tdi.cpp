// The transport filter client: the device paths per family, and the requests
// it sends to the device (a recording device, tests/programs/fake_device.cpp).
#include "drivers/tdi.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;
using Platform::DWORD;

namespace {

using RecordingSink = TestSupport::RecordingAuditSink;

// A channel whose opens are recorded, the global form refused when asked.
class RecordingChannel : public DeviceChannel {
public:
    // One line for each open, as "path access disposition flags" with the numbers in decimal. The
    // share mode is left out, so no case checks it.
    std::vector<std::string> paths;
    bool refuseGlobal = false;

protected:
    Platform::HANDLE CreateDeviceFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                      DWORD flags) override {
        // Noted before the refusal below, so a refused attempt counts as well. That is how a case
        // can show both the first path and the one tried after it.
        paths.push_back(path + " " + std::to_string(access) + " " + std::to_string(disposition) + " " +
                        std::to_string(flags));
        // Only a path holding "Global" is refused, so the plain "\\.\" form still goes through.
        // The last error is set as a failed open would set it, for a caller that looks at it
        // before trying again.
        if (refuseGlobal && path.find("Global") != std::string::npos) {
            Platform::SetLastError(Platform::ERROR_FILE_NOT_FOUND);
            return Platform::INVALID_HANDLE_VALUE;
        }
        return DeviceChannel::CreateDeviceFile(path, access, share, disposition, flags);
    }
};

class TransportFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder of fakes stands before the ordinary library folder in the list. The
        // environment belongs to the whole process, so TearDown puts the ordinary folder back for
        // the tests that follow.
        setenv("MORVIK_LIBDIR", (std::string(MORVIK_TEST_FAKEDIR) + ":" + MORVIK_TEST_LIBDIR).c_str(), 1);
        log.Open((root / "Rules.log").string());
    }
    void TearDown() override { setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1); }

    void Family(const char* family) {
        // The file must be written before the reload, or the facts would still be those of the
        // family before.
        root.WriteFile("machine.ini", std::string("[System]\nFamily=") + family + "\n");
        Platform::ReloadMachineFacts();
    }
    // The requests the device got, one per line, and forgotten.
    std::string Requests() {
        std::string text = root.ReadFile("fake-device.log");
        // With the log removed, the next call returns only what came after this one. The lifecycle
        // test uses this to see the close by itself.
        std::remove((root / "fake-device.log").c_str());
        return text;
    }

    // Declared first and so destroyed last: the log opened inside this folder goes before it.
    TestSupport::TempRoot root;
    Common::CLogFile log;
    RecordingSink sink;
};

} // namespace

TEST_F(TransportFilterTest, TheDevicePathDependsOnTheFamily) {
    struct Case {
        const char* family;
        bool refuseGlobal;
        std::vector<std::string> paths;
    };
    // Begins with a space because it is appended to the path. 3221225472 is 0xC0000000, the read
    // and write bits together; the 1140850688 of the 9x case is 0x44000000.
    const std::string nt = " 3221225472 3 128"; // read and write, OPEN_EXISTING, normal
    const Case cases[] = {
        {"NT", false, {"\\\\.\\Global\\CNFLTR" + nt}},
        {"NT", true, {"\\\\.\\Global\\CNFLTR" + nt, "\\\\.\\CNFLTR" + nt}},
        {"9x", false, {"\\\\.\\CNFLTR 0 0 1140850688"}}, // no access, 0, overlapped and delete-on-close
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + (c.refuseGlobal ? ", global refused" : ""));
        Family(c.family);
        RecordingChannel channel;
        channel.refuseGlobal = c.refuseGlobal;
        channel.SetDeviceName("CNFLTR");
        channel.OpenManager(Platform::SC_MANAGER_ALL_ACCESS);
        channel.Control(kTdiStart, nullptr, 0, nullptr, 0);
        // Compared after all three calls, as a whole list: an extra open by any of them, or a
        // plain path tried although the global one worked, fails the case.
        EXPECT_EQ(channel.paths, c.paths);
    }
}

TEST_F(TransportFilterTest, EachEntryAndTheLifecycleSendTheirCodes) {
    Family("9x");
    {
        // The inner block ends the filter's life before the last checks, so the request sent by
        // its destructor can be read separately.
        CTDI filter(log, sink);
        filter.Load();
        filter.AddEntry(0, "21|23|");
        filter.AddEntry(1, "80|");
        filter.AddEntry(2, "*.GAMES.EXAMPLE|");
        filter.AddEntry(3, "*.OFFICE.EXAMPLE|");
        filter.AddEntry(4, "RULES.OFFICE.EXAMPLE|");
        EXPECT_TRUE(filter.IsInternetClosed());
        filter.AddEntry(5, "");
        EXPECT_FALSE(filter.IsInternetClosed());
        // Type 9 has no line in the expected list: an unknown type sends nothing to the device.
        filter.AddEntry(9, "ignored|");
        // A type 4 the device refuses leaves the web open.
        root.WriteFile("fake-device.fail", "96010018\n");
        // The web is open at this point because of the type 5 entry, so only a wrongly believed
        // request could close it. The refused request is still in the device's log, which is why
        // 96010018 appears twice below.
        filter.AddEntry(4, "RULES.OFFICE.EXAMPLE|");
        EXPECT_FALSE(filter.IsInternetClosed());
        std::remove((root / "fake-device.fail").c_str());
        filter.Unload();
        // Read after Unload but while the filter exists: the log ends with 96010028 and has no
        // close yet.
        std::string requests = Requests();
        // The polls of the worker thread come in between: leave them out.
        std::string without;
        // Each round takes one line together with its newline, from "at" up to "end".
        for (std::size_t at = 0; at < requests.size();) {
            std::size_t end = requests.find('\n', at) + 1;
            // The 19 characters are a whole poll line without its newline. How many polls there
            // are depends on timing, so they could not be part of a fixed list.
            if (requests.compare(at, 19, "control 96010023 []") != 0)
                without += requests.substr(at, end - at);
            at = end;
        }
        EXPECT_EQ(without, "open CNFLTR\n"
                           "control 96010024 []\n"
                           "control 96010010 [21|23|]\n"
                           "control 9601000C [80|]\n"
                           "control 96010008 [*.GAMES.EXAMPLE|]\n"
                           "control 96010004 [*.OFFICE.EXAMPLE|]\n"
                           "control 96010018 [RULES.OFFICE.EXAMPLE|]\n"
                           "control 96010014 []\n"
                           "control 96010018 [RULES.OFFICE.EXAMPLE|]\n"
                           "control 9601001C []\n"
                           "control 96010028 []\n");
    }
    EXPECT_EQ(Requests(), "close\n");
    EXPECT_NE(root.ReadFile("Rules.log").find("Add entry for network policy."), std::string::npos);
}

TEST_F(TransportFilterTest, ThePollPassesTheDevicesLineAndNothingWhenThereIsNone) {
    Family("9x");
    CTDI filter(log, sink);
    filter.Load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300)); // one empty poll at least
    EXPECT_TRUE(sink.Lines().empty());
    root.WriteFile("fake-device.poll", "100|1|*.GAMES.EXAMPLE|www.games.example\n");
    // Waits at most 3 seconds (30 times 100 ms) and stops at the first line that arrives, since
    // the poll runs on a thread of its own.
    for (int i = 0; i < 30 && sink.Lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    filter.Unload();
    // The whole list is compared, so a line passed on twice would fail too. The newline at its end
    // is kept.
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"100|1|*.GAMES.EXAMPLE|www.games.example\n"});
}

TEST_F(TransportFilterTest, ADeviceThatCannotStartIsLoggedAndNothingRuns) {
    Family("9x");
    // Refuses 96010024, the first code sent after the open. It must be in place before Load, which
    // sends it.
    root.WriteFile("fake-device.fail", "96010024\n");
    CTDI filter(log, sink);
    filter.Load();
    // Still in its first state: the worker thread was not started, so nothing polls a device that
    // did not start.
    EXPECT_EQ(filter.GetState(), Common::CThread::StateCreated);
    const std::string logged = root.ReadFile("Rules.log");
    EXPECT_NE(logged.find("Loading network driver."), std::string::npos) << logged;
    EXPECT_NE(logged.find("Service control: Executing action on service. CNFLTR."), std::string::npos)
        << logged;
}
