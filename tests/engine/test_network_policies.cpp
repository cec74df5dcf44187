// The address, port, removable-media and Internet appliers: the lists the
// network driver receives, the agent's own ports and server kept reachable,
// removable volumes blocked on arrival, and the weekly web schedule followed
// by the engine's timer as the test clock moves.
#include "agent/layout.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/rules_file.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "policies/entry.h"
#include "support/recording_drivers.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
using Lines = std::vector<std::string>;

namespace {

constexpr const char* kSecrets =
    "[Secrets]\n"
    "CipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";

// Local time on a day of the week (0 = Sunday) of the week of 13 December 2026.
Platform::ClockTime LocalTime(int weekday, int hour, int minute) {
    Platform::SYSTEMTIME local;
    local.wYear = 2026;
    local.wMonth = 12;
    local.wDay = static_cast<Platform::WORD>(13 + weekday);
    local.wHour = static_cast<Platform::WORD>(hour);
    local.wMinute = static_cast<Platform::WORD>(minute);
    Platform::SYSTEMTIME utc;
    Platform::FILETIME file;
    EXPECT_TRUE(Platform::TzSpecificLocalTimeToSystemTime(local, utc));
    EXPECT_TRUE(Platform::SystemTimeToFileTime(utc, file));
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ull; // 1970 in 100-ns units since 1601
    const std::chrono::nanoseconds sinceEpoch((Platform::FileTimeToUInt64(file) - kUnixEpoch) * 100);
    return Platform::ClockTime(std::chrono::duration_cast<Platform::ClockTime::duration>(sinceEpoch));
}

class NetworkPoliciesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.WriteFile("secrets.ini", kSecrets);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\n[Drives]\nC=fixed\nE=removable\n");
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
        Platform::SetClockForTesting([this] { return now; });
        engine.Log().Open((root / "Rules.log").string());
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1,
                                 Common::KEY_ALL_ACCESS);
        engine.UserRulesKey().Open(Common::HKEY_CURRENT_USER, "Software\\Morvik\\Rules", 1,
                                   Common::KEY_ALL_ACCESS);
        engine.ResetApplied(); // opens the last-user key
        drivers = TestSupport::InstallRecordingDrivers(engine);
        engine.SetCurrentUser(TestSupport::LoggedOnUser("ALICE", "S-1-5-21-1"));
    }
    void TearDown() override { Platform::SetClockForTesting(nullptr); }

    // The agent settings file, DIDazu.ini in the Windows folder.
    void AgentSettings(const std::string& text) { root.WriteFile("drives/c/WINDOWS/DIDazu.ini", text); }

    void Add(const char* section, const char* text, std::int32_t state = 1) {
        engine.Stores().Insert(MakeEntry(state, section, "*", text, kScopeMachine));
    }

    std::uint32_t Run(CRules::ApplierSlot row) {
        const CRules::ApplierRow& applier = CRules::kAppliers[row];
        return (engine.*applier.applier)(applier.storeSlot, applier.section);
    }

    // The driver calls that a timer tick at this local time makes.
    Lines TickAt(int weekday, int hour, int minute) {
        now = LocalTime(weekday, hour, minute);
        drivers.journal->Reset();
        engine.OnTimer(CRules::kEngineTimerId);
        return drivers.journal->Lines();
    }

    TestSupport::SavedSettings Saved(Common::CRegistry& key) {
        return TestSupport::DecipheredSettings(engine, key);
    }

    TestSupport::TempRoot root;
    Platform::ClockTime now = LocalTime(1, 10, 0);
    CRules engine;
    TestSupport::RecordingDrivers drivers;
};

} // namespace

TEST_F(NetworkPoliciesTest, EachSlotSendsOneListInTheModeOfItsFirstEntry) {
    struct Entry {
        const char* section;
        const char* text;
        std::int32_t state = 1;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* settings;
        CRules::ApplierSlot row;
        std::uint32_t count;
        Lines sent;
    } cases[] = {
        {"135 first: blocked, with 80",
         {{"BLOCKEDPORTS", "135"}, {"AUTHPORTS", "80"}},
         "",
         CRules::kApplyPorts,
         2,
         {"network AddEntry 0 [135|80|]"}},
        {"the agent's ports join an authorized list in text order",
         {{"AUTHPORTS", "80"}},
         "[NETWORK]\nRepport=443\nLocalport=\n[REMOTE]\nPort=990\n",
         CRules::kApplyPorts,
         3,
         {"network AddEntry 1 [443|80|990|]"}},
        {"a port the agent uses is never blocked",
         {{"BLOCKEDPORTS", "8080"}},
         "[NETWORK]\nConport=8080\n",
         CRules::kApplyPorts,
         0,
         {}},
        {"a withdrawn first entry still sets the mode",
         {{"BLOCKEDPORTS", "1000", 0}, {"AUTHPORTS", "80"}, {"AUTHPORTS", "81", 0}},
         "[NETWORK]\nRepport=443\n",
         CRules::kApplyPorts,
         1,
         {"network AddEntry 0 [80|]"}},
        {"a withdrawn authorized slot gets none of the agent's ports",
         {{"AUTHPORTS", "80", 0}},
         "[NETWORK]\nRepport=443\n[REMOTE]\nGatewayPort=990\n",
         CRules::kApplyPorts,
         0,
         {}},
        {"a value that is no number is port 0",
         {{"AUTHPORTS", "80"}},
         "[NETWORK]\nAfsport=any\n",
         CRules::kApplyPorts,
         2,
         {"network AddEntry 1 [0|80|]"}},
        {"the agent's server joins an authorized address list",
         {{"AUTHIPS", "10.*"}},
         "[UPDATEINFO]\nUrl=http://Update.Example.com:8080/rules/get\n",
         CRules::kApplyAddresses,
         2,
         {"network AddEntry 3 [10.*|UPDATE.EXAMPLE.COM|]"}},
        {"and no pattern that would reach it is in a blocked one",
         {{"BLOCKEDIPS", "*.EXAMPLE.COM"},
          {"BLOCKEDIPS", "update.example.com"},
          {"BLOCKEDIPS", "UPDATE.EXAMPLE.COM/RULES*"},
          {"BLOCKEDIPS", "HTTP://UPDATE.*"},
          {"BLOCKEDIPS", "UPD?TE*"},
          {"BLOCKEDIPS", "*/RULES"},
          {"BLOCKEDIPS", "*.GAMES.EXAMPLE"},
          {"BLOCKEDIPS", "UPDATE.EXAMPLE.COMX"},
          {"BLOCKEDIPS", "WWW.EXAMPLE.COM/UPDATE.EXAMPLE.COM"}},
         "[UPDATEINFO]\nUrl=update.example.com/rules\n",
         CRules::kApplyAddresses,
         3,
         {"network AddEntry 2 [*.GAMES.EXAMPLE|UPDATE.EXAMPLE.COMX|WWW.EXAMPLE.COM/UPDATE.EXAMPLE.COM|]"}},
        {"the agent's ports are numbers, however an entry spells them",
         {{"BLOCKEDPORTS", "08080"},
          {"BLOCKEDPORTS", "73616"},
          {"BLOCKEDPORTS", "443"},
          {"BLOCKEDPORTS", "8081"}},
         "[NETWORK]\nConport=8080\n[REMOTE]\nPort=0443\n",
         CRules::kApplyPorts,
         1,
         {"network AddEntry 0 [8081|]"}},
        {"and join an authorized list as numbers",
         {{"AUTHPORTS", "80"}},
         "[NETWORK]\nConport=08080\n",
         CRules::kApplyPorts,
         2,
         {"network AddEntry 1 [80|8080|]"}},
        {"an empty slot sends nothing", {}, "[NETWORK]\nRepport=443\n", CRules::kApplyPorts, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.Stores().Clear();
        for (const Entry& e : c.entries)
            Add(e.section, e.text, e.state);
        AgentSettings(c.settings);
        drivers.journal->Reset();
        EXPECT_EQ(Run(c.row), c.count);
        EXPECT_EQ(drivers.journal->Entries(), c.sent);
    }
}

TEST_F(NetworkPoliciesTest, ListsAreRecordedAndTheModeHoldsFromOneApplicationToTheNext) {
    // The agent uses 135, the first (blocked) entry: left out of the list, the
    // slot stays blocked, so a second application sends the same list.
    AgentSettings("[NETWORK]\nRepport=135\n[UPDATEINFO]\nUrl=https://srv.example.com/\n");
    Add("BLOCKEDPORTS", "135");
    Add("AUTHPORTS", "80");
    Add("AUTHIPS", "192.168.*");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        drivers.journal->Reset();
        EXPECT_EQ(engine.ApplyAll(), 3u);
        EXPECT_EQ(drivers.journal->Entries(),
                  (Lines{"network AddEntry 0 [80|]", "network AddEntry 3 [192.168.*|SRV.EXAMPLE.COM|]"}));
    }
    const TestSupport::SavedSettings recorded{
        {"USER\\AUTHIPS\\ALICE", "192.168.*|SRV.EXAMPLE.COM|"},
        {"USER\\BLOCKEDPORTS\\ALICE", "80|"},
    };
    EXPECT_EQ(Saved(engine.UserRulesKey()), recorded);
    EXPECT_EQ(Saved(engine.LastUserKey()), recorded);
}

TEST_F(NetworkPoliciesTest, TheAgentsServerIsTheHostOfItsUrl) {
    struct Case {
        const char* url;
        std::vector<std::string> addresses;
    } cases[] = {
        {"http://update.example.com:8080/path/x", {"UPDATE.EXAMPLE.COM"}},
        {"HTTP://10.0.0.5/rules", {"10.0.0.5"}},
        {"update.example.com:81/x", {"UPDATE.EXAMPLE.COM"}},
        {"https://secure.example.com/", {"SECURE.EXAMPLE.COM"}},
        {"srv", {"SRV"}},
        {"http:///nohost", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        AgentSettings(std::string("[UPDATEINFO]\nUrl=") + c.url + "\n");
        std::vector<std::string> read;
        for (const CAnsiString& address : engine.ReadAgentAddresses())
            read.push_back(address.str());
        EXPECT_EQ(read, c.addresses);
    }
}

TEST_F(NetworkPoliciesTest, TheTimerClosesAndOpensTheWebAsTheClockMoves) {
    AgentSettings("[UPDATEINFO]\nUrl=http://update.example.com/\n");
    Add("INTERNET", "0108-12");
    Add("INTERNET", "0114-17");
    Add("INTERNET", "0209-10", 0); // withdrawn: Tuesday stays open
    now = LocalTime(1, 13, 30);
    EXPECT_EQ(engine.ApplyAll(), 2u);
    EXPECT_EQ(drivers.journal->Lines(), (Lines{"network Clear", "file Clear"}));
    EXPECT_EQ(Saved(engine.UserRulesKey()),
              (TestSupport::SavedSettings{{"USER\\INTERNET\\ALICE", "|0108-12|0114-17|"}}));

    const Lines close{"network AddEntry 4 [|UPDATE.EXAMPLE.COM|]"};
    const Lines open{"network AddEntry 5 [0]"};
    struct Tick {
        int weekday, hour, minute;
        Lines sent;
    } ticks[] = {
        {1, 13, 30, {}},   // open, and the web is open: nothing
        {1, 15, 0, close}, // closed: only the agent's server stays reachable
        {1, 16, 59, {}},   // already closed: nothing
        {1, 17, 0, open},  // the end hour is open
        {1, 17, 30, {}},   // already open: nothing
        {1, 11, 59, close}, {1, 12, 0, open}, {2, 9, 30, {}}, // the withdrawn entry closes nothing
        {1, 8, 0, close},   {0, 8, 0, open},                  // Sunday
    };
    for (const Tick& t : ticks) {
        SCOPED_TRACE(std::to_string(t.weekday) + " " + std::to_string(t.hour) + ":" +
                     std::to_string(t.minute));
        EXPECT_EQ(TickAt(t.weekday, t.hour, t.minute), t.sent);
    }
}

TEST_F(NetworkPoliciesTest, EachEntryClosesItsDaysHoursOnly) {
    struct Case {
        const char* text;
        int weekday, hour;
        bool closed;
    } cases[] = {
        {"0708-10", 0, 9, true},                             // day 07 is Sunday
        {"0708-10", 6, 9, false},                            // not Saturday
        {"0008-10", 0, 9, true},                             // 00 is Sunday as well
        {"0317-08", 3, 20, false},                           // first hour after the end: nothing
        {"0317-08", 3, 5, false},  {"0120-30", 1, 23, true}, // hours above 23 close nothing more
        {"0120-30", 2, 0, false},                            // and do not reach the next day
    };
    AgentSettings("");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.weekday) + " " + std::to_string(c.hour));
        engine.Stores().Clear();
        Add("INTERNET", c.text);
        now = LocalTime(c.weekday, c.hour, 0);
        engine.ApplyAll(); // clears the drivers and checks once at its end
        EXPECT_EQ(drivers.network->IsInternetClosed(), c.closed);
    }
}

TEST_F(NetworkPoliciesTest, ARemovedInternetSectionOpensTheWebAgain) {
    AgentSettings("[UPDATEINFO]\nUrl=srv\n");
    Add("INTERNET", "0114-17");
    now = LocalTime(1, 15, 0);
    engine.ApplyAll();
    ASSERT_TRUE(drivers.network->IsInternetClosed());

    // The new package has no INTERNET section: the Internet applier alone
    // lifts the restriction, and the timer keeps it lifted.
    engine.Stores().Slot(*StoreSlotOf(kCategoryInternet)).clear();
    drivers.journal->Reset();
    EXPECT_EQ(Run(CRules::kApplyInternet), 0u);
    EXPECT_EQ(drivers.journal->Lines(), (Lines{"network AddEntry 5 [0]"}));
    EXPECT_EQ(TickAt(1, 15, 30), Lines{});
    EXPECT_FALSE(drivers.network->IsInternetClosed());

    // The same through ApplyAll, as after a new package: the drivers are
    // cleared, and the old schedule does not close the web again.
    Add("INTERNET", "0114-17");
    engine.ApplyAll();
    ASSERT_TRUE(drivers.network->IsInternetClosed());
    engine.Stores().Slot(*StoreSlotOf(kCategoryInternet)).clear();
    EXPECT_EQ(engine.ApplyAll(), 0u);
    EXPECT_EQ(TickAt(1, 16, 0), Lines{});
    EXPECT_FALSE(drivers.network->IsInternetClosed());
}

TEST_F(NetworkPoliciesTest, WithoutANetworkDriverTheCheckSendsNothing) {
    drivers = TestSupport::InstallRecordingDrivers(engine, true, false);
    Add("INTERNET", "0100-24");
    now = LocalTime(1, 15, 0);
    EXPECT_EQ(engine.ApplyAll(), 1u);
    EXPECT_EQ(TickAt(1, 15, 0), Lines{});
}

TEST_F(NetworkPoliciesTest, RemovableEntriesSwitchTheProtectionOnForVolumesArrivingLater) {
    Add("REMOVABLE", "USB");
    Add("REMOVABLE", "ALL");
    Add("REMOVABLE", "OFF", 0);
    drivers.journal->Reset();
    EXPECT_EQ(engine.ApplyAll(), 2u);
    EXPECT_EQ(drivers.journal->Entries(), (Lines{"file AddEntry 4 [0] [0]", "file AddEntry 4 [0] [0]"}));
    EXPECT_EQ(Saved(engine.LastUserKey()), (TestSupport::SavedSettings{{"PC\\REMOVABLE\\*", "USB"}}));

    drivers.journal->Reset();
    engine.GetDrivers().file->OnVolumeArrival(1u << ('E' - 'A'));
    EXPECT_EQ(drivers.journal->Entries(), (Lines{"file AddEntry 4 [E:\\*] [0]"}));

    // Withdrawn: nothing is sent or recorded, and a new volume is let in.
    engine.Stores().SetAllStates(0);
    drivers.journal->Reset();
    EXPECT_EQ(engine.ApplyAll(), 0u);
    EXPECT_EQ(drivers.journal->Entries(), Lines{});
    EXPECT_TRUE(Saved(engine.LastUserKey()).empty());
    engine.GetDrivers().file->OnVolumeArrival(1u << ('E' - 'A'));
    EXPECT_EQ(drivers.journal->Entries(), Lines{});
}

TEST_F(NetworkPoliciesTest, TimerChecksAndDriverSwapsDoNotOverlap) {
    // The check runs on the timer's thread while the pair may be replaced:
    // each check sees one whole pair (the sanitizer builds catch a stale one).
    Add("INTERNET", "0100-24");
    now = LocalTime(1, 15, 0);
    engine.ApplyAll();
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done.load())
            engine.OnTimer(CRules::kEngineTimerId);
    });
    for (int swap = 0; swap < 20000; ++swap)
        drivers = TestSupport::InstallRecordingDrivers(engine);
    done.store(true);
    timer.join();
    engine.OnTimer(CRules::kEngineTimerId);
    EXPECT_TRUE(drivers.network->IsInternetClosed());
}

// A port that both BLOCKEDPORTS and AUTHPORTS name is one entry: the section
// that comes first in the rules file keeps it, so the list's mode is the same
// on every machine, whatever order the machine's cipher gives the sections.
TEST(SharedPortLists, APortInBothSectionsCountsForTheFirstInTheFileOnEveryMachine) {
    struct Case {
        const char* rules;
        const char* sent;
    } cases[] = {
        {"[BLOCKEDPORTS]\r\n*_PC=25\r\n[AUTHPORTS]\r\n*_PC=25|80\r\n", "network AddEntry 0 [25|80|]"},
        {"[AUTHPORTS]\r\n*_PC=25|80\r\n[BLOCKEDPORTS]\r\n*_PC=25\r\n", "network AddEntry 1 [25|80|]"},
    };
    std::set<bool> orders; // whether the machine lists BLOCKEDPORTS first
    for (const char* key : {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
                            "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100",
                            "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                            "13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.rules);
            TestSupport::TempRoot root;
            root.WriteFile("secrets.ini", std::string("[Secrets]\nCipherKey=") + key + "\n");
            root.WriteFile("machine.ini", "[System]\nFamily=NT\n[Drives]\nC=fixed\n");
            Platform::ReloadMachineFacts();
            ReloadInstallationLayout();
            CRules engine;
            engine.Log().Open((root / "Rules.log").string());
            engine.ResetApplied();
            TestSupport::RecordingDrivers drivers = TestSupport::InstallRecordingDrivers(engine);
            orders.insert(engine.EncodeName("BLOCKEDPORTS").Compare(engine.EncodeName("AUTHPORTS")) < 0);
            ASSERT_TRUE(engine.SaveRulesToRegistry(ParseRulesText(c.rules, PackageLimits()).content, "1.0"));
            engine.ReadSavedSettings(engine.MachineKey(), "", 1);
            drivers.journal->Reset();
            engine.ApplyAll();
            EXPECT_EQ(drivers.journal->Entries(), Lines{c.sent});
        }
    }
    // The keys put the two sections both ways round.
    EXPECT_EQ(orders.size(), 2u);
    ReloadInstallationLayout();
}
