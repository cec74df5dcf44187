// The rules application inside the test process: the products gate and the
// hidden window that hands arriving volumes to the file driver.
#include "host/rules_app.h"

#include "agent/layout.h"
#include "platform/machine/os_version.h"
#include "platform/messages/window.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// Runs the application object inside the test process on a small NT machine with a fixed C and a
// removable E. One test goes through RunApplication as a whole; the other makes just the hidden
// window and sends it device messages, with recording drivers in place of the real ones. The
// machine file and folders are written before the facts and the layout are reloaded, so that both
// are taken from this root.
class RulesAppTest : public testing::Test {
protected:
    RulesAppTest() {
        root.WriteFile("machine.ini",
                       "[System]\nFamily=NT\nComputerName=WS01\n[Drives]\nC=fixed\nE=removable:" +
                           (root / "stick").string() + "\n");
        fs::create_directories(root / "stick");
        fs::create_directories(root / "drives/c/WINDOWS");
        ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    // The destructor body runs before root is destroyed, so the layout is reloaded while the
    // folder still exists.
    ~RulesAppTest() override { Rules::ReloadInstallationLayout(); }

    TestSupport::TempRoot root;
};

TEST_F(RulesAppTest, WithoutTheRulesModuleInstalledNothingStartsAndTheRunEndsWithMinus300) {
    Rules::CRulesApp app;
    // DWORD is unsigned, so -300 is compared as 4294966996.
    EXPECT_EQ(app.RunApplication("MV Agent", "", "MV Agent Mutex"), static_cast<DWORD>(-300));
    // The engine never opened its log; the window was made all the same.
    EXPECT_FALSE(fs::exists(root / "drives/c/Program Files/Morvik/Agent/Rules.log"));
    EXPECT_NE(app.Window(), nullptr);
}

TEST_F(RulesAppTest, OnlyAVolumeArrivalReachesTheFileDriverWithItsUnitMask) {
    Rules::CRulesApp app;
    TestSupport::RecordingDrivers drivers = TestSupport::InstallRecordingDrivers(app.Engine());
    drivers.file->AddEntry(4, "", ""); // removable-media protection on
    // Drops what AddEntry has just recorded, leaving the journal to the messages below.
    drivers.journal->Reset();
    ASSERT_EQ(app.CreateHiddenWindow(), 0u);
    ASSERT_EQ(FindWindow("Rules.Service.Internal", ""), app.Window());

    DEV_BROADCAST_VOLUME volume;
    // 'E' - 'A' is 4, so bit 4 is set (mask 16), which the driver receives as E:\*.
    volume.dbcv_unitmask = 1u << ('E' - 'A');
    DEV_BROADCAST_HDR port;
    port.dbch_size = sizeof port;
    port.dbch_devicetype = DBT_DEVTYP_PORT;
    struct Event {
        WPARAM event;
        const void* record;
    };
    // All three messages are answered with 1, but the port's arrival and the volume's removal
    // leave no journal entry.
    for (const Event& event : {Event{DBT_DEVICEARRIVAL, &port}, Event{DBT_DEVICEREMOVECOMPLETE, &volume},
                               Event{DBT_DEVICEARRIVAL, &volume}}) {
        EXPECT_EQ(
            SendMessage(app.Window(), WM_DEVICECHANGE, event.event, reinterpret_cast<LPARAM>(event.record)),
            1);
    }
    EXPECT_EQ(drivers.journal->Entries(), std::vector<std::string>{"file AddEntry 4 [E:\\*] [0]"});
}

} // namespace
