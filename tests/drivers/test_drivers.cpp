#include "drivers/events.h"
#include "drivers/factory.h"
#include "drivers/gellum_9x.h"
#include "drivers/gellum_nt.h"
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "platform/os_version.h"
#include "policies/categories.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Rules;
using namespace Rules::Drivers;
using TestSupport::DriverJournal;
using TestSupport::RecordingDrivers;

namespace {

class NullSink : public _IDriverAudit {
public:
    void OnDriverMessage(const char*) override {}
};

// A machine root with a log file in it.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { log.Open((root / "Rules.log").string()); }

    // The log's lines after the start line.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string text = root.ReadFile("Rules.log");
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t tab = line.find('\t');
            if (tab != std::string::npos && tab + 1 < line.size())
                lines.push_back(line.substr(tab + 1));
            at = end + 1;
        }
        return lines;
    }

    TestSupport::TempRoot root;
    Common::CLogFile log;
    NullSink sink;
};

} // namespace

TEST_F(DriverTest, FactoryPicksTheClientsOfTheMachineFamily) {
    struct Case {
        const char* family;
        bool nt;
    };
    for (const Case& c : {Case{"NT", true}, Case{"9x", false}}) {
        SCOPED_TRACE(c.family);
        root.WriteFile("machine.ini", std::string("[System]\nFamily=") + c.family + "\n");
        Platform::ReloadMachineFacts();
        EXPECT_EQ(RunningFamily(), c.nt ? OsFamily::NT : OsFamily::Win9x);
        DriverPair pair = CreateDrivers(log, sink);
        ASSERT_TRUE(pair.file && pair.network);
        if (c.nt) {
            EXPECT_NE(dynamic_cast<CGellumNT*>(pair.file.get()), nullptr);
            EXPECT_NE(dynamic_cast<CNDIS*>(pair.network.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<CGellum9X*>(pair.file.get()), nullptr);
            EXPECT_NE(dynamic_cast<CTDI*>(pair.network.get()), nullptr);
        }
    }
    root.WriteFile("machine.ini", "[System]\nFamily=NT\n");
    Platform::ReloadMachineFacts();
}

// Until the real clients exist, each one loads, clears and unloads without
// effect, and keeps the two states the rest of the system asks about.
TEST_F(DriverTest, PlaceholderClientsKeepProtectionAndWebStates) {
    for (OsFamily family : {OsFamily::NT, OsFamily::Win9x}) {
        DriverPair pair = CreateDrivers(log, sink, family);
        pair.file->Load();
        pair.network->Load();
        pair.file->AddEntry(kFileTypeOpening, "C:\\A.EXE|C:\\B.EXE", "");
        EXPECT_FALSE(pair.file->IsRemovableProtected());
        pair.file->AddEntry(kFileTypeRemovable, "*", "");
        EXPECT_TRUE(pair.file->IsRemovableProtected());
        pair.network->AddEntry(kNetTypeWebOn, "WWW.EXAMPLE.COM");
        EXPECT_TRUE(pair.network->IsInternetClosed());
        pair.network->AddEntry(kNetTypeWebOff, "");
        EXPECT_FALSE(pair.network->IsInternetClosed());
        pair.network->AddEntry(kNetTypeWebOn, "");
        pair.file->Clear();
        pair.network->Clear();
        EXPECT_FALSE(pair.file->IsRemovableProtected());
        EXPECT_FALSE(pair.network->IsInternetClosed());
        pair.file->Unload();
        pair.network->Unload();
    }
    // Every call left a line.
    std::size_t entries = 0;
    for (const std::string& line : LogLines())
        if (line.find("entry") != std::string::npos)
            ++entries;
    EXPECT_EQ(entries, 2u * 5u);
}

TEST_F(DriverTest, DriverPairDeletesTheFileClientFirst) {
    std::vector<std::string> deleted;
    struct File : TestSupport::RecordingFileDriver {
        File(Common::CLogFile& log, _IDriverAudit& sink, std::vector<std::string>& out)
            : RecordingFileDriver(log, sink, std::make_shared<DriverJournal>()), out_(out) {}
        ~File() override { out_.push_back("file"); }
        std::vector<std::string>& out_;
    };
    struct Network : TestSupport::RecordingNetworkDriver {
        Network(Common::CLogFile& log, _IDriverAudit& sink, std::vector<std::string>& out)
            : RecordingNetworkDriver(log, sink, std::make_shared<DriverJournal>()), out_(out) {}
        ~Network() override { out_.push_back("network"); }
        std::vector<std::string>& out_;
    };
    {
        DriverPair pair;
        pair.network = std::make_unique<Network>(log, sink, deleted);
        pair.file = std::make_unique<File>(log, sink, deleted);
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"file", "network"}));
}

TEST_F(DriverTest, VolumeArrivalDoesNothingWhileRemovableProtectionIsOff) {
    root.WriteFile("machine.ini", "[Drives]\nC=fixed\nE=removable\n");
    RecordingDrivers drivers;
    DriverPair pair = MakeRecordingPair(log, sink, drivers);
    pair.file->AddEntry(kFileTypeOpening, "C:\\A.EXE", "");
    drivers.journal->Reset();
    pair.file->OnVolumeArrival(1u << ('E' - 'A'));
    // Protection switched on and off again: still nothing.
    pair.file->AddEntry(kFileTypeRemovable, "*", "");
    pair.file->Clear();
    drivers.journal->Reset();
    pair.file->OnVolumeArrival(1u << ('E' - 'A'));
    EXPECT_TRUE(drivers.journal->Lines().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(DriverTest, VolumeArrivalBlocksNewVolumesExceptCdRomAndNetworkDrives) {
    root.WriteFile("machine.ini", "[Drives]\nC=fixed\nD=cdrom\nF=removable\nN=remote\n");
    RecordingDrivers drivers;
    DriverPair pair = MakeRecordingPair(log, sink, drivers);
    pair.file->AddEntry(kFileTypeRemovable, "*", "");
    drivers.journal->Reset();

    pair.file->OnVolumeArrival((1u << ('D' - 'A')) | (1u << ('F' - 'A')) | (1u << ('N' - 'A')));

    EXPECT_EQ(drivers.journal->Lines(), (std::vector<std::string>{"file AddEntry 4 [F:\\*] [0]"}));
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"New device detected D", "Device type 5", "New device detected F",
                                        "Device type 2", "New device detected N", "Device type 4"}));
}

TEST(DriverEvents, LinesHaveTheirFixedForms) {
    struct Case {
        Common::CAnsiString line;
        const char* expected;
    };
    const Case cases[] = {
        {AddressEventLine(kModeBlockedList, "*.EXAMPLE.COM", "www.example.com"),
         "100|1|*.EXAMPLE.COM|www.example.com\n"},
        {AddressEventLine(kModeAuthorizedList, "10.0.0.*", "10.1.2.3"), "100|0|10.0.0.*|10.1.2.3\n"},
        {PortEventLine(kModeBlockedList, 8080), "101|1|8080|8080\n"},
        {PortEventLine(kModeAuthorizedList, 65535), "101|0|65535|65535\n"},
        {InternetEventLine("news.example.org"), "102|news.example.org\n"},
        {FileEventLine(kEventSetupBlocked, "C:\\SETUP.EXE"), "200|*|C:\\SETUP.EXE\n"},
        {FileEventLine(kEventRemovableBlocked, "F:\\DOC.TXT"), "204|*|F:\\DOC.TXT\n"},
        // Text from outside cannot add fields or lines.
        {InternetEventLine("evil|host\n101|1|80"), "102|evil?host?101?1?80\n"},
        {FileEventLine(kEventOpeningBlocked, std::string_view("a\r\nb\0c", 6)), "202|*|a??b?c\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line.str(), c.expected);
}
