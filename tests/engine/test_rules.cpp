#include "agent/layout.h"
#include "common/directory.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "policies/entry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace Rules;
using Common::CAnsiString;

namespace {

// An engine whose audit writer answers a fixed message per event and whose
// announcements are recorded instead of sent.
class RecordingRules : public CRules {
public:
    std::vector<std::string> announced;

protected:
    // Only the start of the event counts, so 202 events for A.EXE and B.EXE give the same text.
    // The empty answer for other numbers stands for an event the user is not told about.
    CAnsiString AuditEvent(const CAnsiString& event) override {
        if (event.StartsWith("202"))
            return "Opening is blocked";
        if (event.StartsWith("101"))
            return "Port is blocked";
        return CAnsiString();
    }
    void AnnounceViolation(const CAnsiString& message) override { announced.push_back(message.str()); }
};

class SettableClock {
public:
    SettableClock() {
        // The callback reads now at each call, so Advance takes effect at once. It holds this, so
        // the object must stay where it is while the callback is installed.
        Platform::SetClockForTesting([this] { return now; });
    }
    ~SettableClock() { Platform::SetClockForTesting(nullptr); }
    void Advance(std::chrono::milliseconds by) { now += by; }
    Platform::ClockTime now = std::chrono::system_clock::from_time_t(1700000000);
};

// A fresh machine root with the facts given; without setup values and DIDazu.ini
// the agent folder is C:\Program Files\Morvik\Agent.
class MachineRoot {
public:
    explicit MachineRoot(const std::string& machineIni) {
        // The file has to be there before the reloads, which make the process take its facts and
        // folders from this root and not from an earlier test's.
        root.WriteFile("machine.ini", machineIni);
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }

    TestSupport::TempRoot root;
};

const char* const kTwoAddresses =
    "[System]\nComputerName=WS-ENGINE\n[Network]\nAddresses=10.0.0.5,192.168.1.20\n";

} // namespace

TEST(RulesEngine, StartSetsUpTheFoldersAndLogsInTheAgentFolder) {
    MachineRoot machine(kTwoAddresses);
    {
        // The block destroys the engine before the log is read, so everything it writes while
        // closing is in the text.
        CRules engine;
        engine.Start();
        EXPECT_EQ(engine.ComputerName(), "WS-ENGINE");
        EXPECT_EQ(engine.MachineAddresses().Count(), 2u);
        engine.Stop();
    }
    EXPECT_EQ(Rules::AgentFolder().Path(), "C:\\Program Files\\Morvik\\Agent");
    EXPECT_EQ(Rules::BaseFolder().Path(), "C:\\Program Files\\Morvik");
    EXPECT_EQ(Common::RulesFolderPath(), "C:\\Program Files\\Morvik\\Agent\\Temp\\Rules");
    EXPECT_EQ(Common::TaskFilePath(), "C:\\Program Files\\Morvik\\Task.ini");

    std::string text = machine.Log();
    std::vector<std::string> order = {"*** LOG STARTED ***", "Computer name: [WS-ENGINE]",
                                      "Computer IP: [10.0.0.5, 192.168.1.20]", "* CLOSE RULES AGENT *",
                                      "*** LOG END     ***"};
    // Each search begins at the previous hit, so the lines must come in this order, while other
    // lines may stand between them.
    std::size_t at = 0;
    for (const std::string& line : order) {
        std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("Getting IPs table."), std::string::npos) << "detail lines are off";
}

TEST(RulesEngine, MachineWithoutAddressesLogsNoIpLine) {
    // An empty Addresses value has to give an empty list, not a list with one empty address, and
    // then the IP line is left out altogether.
    MachineRoot machine("[System]\nComputerName=LONELY\n[Network]\nAddresses=\n");
    {
        CRules engine;
        engine.Start();
        EXPECT_TRUE(engine.MachineAddresses().IsEmpty());
        engine.Stop();
    }
    std::string text = machine.Log();
    EXPECT_NE(text.find("Computer name: [LONELY]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Computer IP:"), std::string::npos) << text;
}

// Name and addresses are refreshed independently. The 22 character name fails on the 9x machine
// and FIRST stays, while the address list is replaced, not extended: one address remains,
// 10.0.0.7.
TEST(RulesEngine, ComputerNameFailureKeepsTheOldNameAndIsLogged) {
    MachineRoot machine("[System]\nComputerName=FIRST\n[Network]\nAddresses=10.0.0.5\n");
    CRules engine;
    engine.Start();
    // A 9x machine cannot report a name of more than 15 characters.
    machine.root.WriteFile("machine.ini", "[System]\nFamily=9x\nComputerName=A-NAME-TOO-LONG-FOR-9X\n"
                                          "[Network]\nAddresses=10.0.0.7\n");
    Platform::ReloadMachineFacts();
    engine.RefreshMachineIdentity();
    EXPECT_EQ(engine.ComputerName(), "FIRST");
    ASSERT_EQ(engine.MachineAddresses().Count(), 1u);
    EXPECT_EQ(*engine.MachineAddresses().GetAt(0), "10.0.0.7");
    engine.Stop();
    std::string text = machine.Log();
    EXPECT_NE(text.find("Starting."), std::string::npos) << text;
    EXPECT_NE(text.find("Computer IP: [10.0.0.7]"), std::string::npos) << text;
}

TEST(RulesEngine, StartGoesOnWhenTheAgentFolderCannotBeMade) {
    MachineRoot machine(kTwoAddresses);
    machine.root.WriteFile("drives/c/Blocked", "a file where a folder should be");
    {
        Common::CRegistry setup;
        setup.Open(Common::HKEY_LOCAL_MACHINE, Rules::kSetupKey, 1, Common::KEY_ALL_ACCESS);
        // Written after the layout reload but before Start, this value puts the agent folder below
        // a plain file, so the folder cannot be created. The paths still follow the setting.
        setup.WriteString("Logs", "C:\\Blocked\\Agent");
    }
    CRules engine;
    engine.Start();
    EXPECT_EQ(Rules::AgentFolder().Path(), "C:\\Blocked\\Agent");
    EXPECT_EQ(Common::RulesFolderPath(), "C:\\Blocked\\Agent\\Temp\\Rules");
    EXPECT_EQ(engine.ComputerName(), "WS-ENGINE");
    engine.Stop();
}

TEST(RulesEngine, StopWithdrawsEveryEntry) {
    MachineRoot machine(kTwoAddresses);
    CRules engine;
    engine.Start();
    engine.Stores().Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe", kScopeMachine));
    engine.Stop();
    // Withdrawing does not remove the entry: it stays in its slot and its state becomes 0.
    ASSERT_EQ(engine.Stores().Slot(0).size(), 1u);
    EXPECT_EQ(engine.Stores().Slot(0).begin()->second.state, 0);
}

TEST(RulesEngine, RepeatedViolationIsAnnouncedOncePerTenSeconds) {
    SettableClock clock;
    RecordingRules engine;
    // Counted from here, the calls come at 0, 3, 14, 15 and 16 seconds. The one at 16 is sent
    // although the same text went out 2 seconds before, because the Port message came between:
    // only the last message is compared.
    engine.OnDriverMessage("202|*|C:\\A.EXE\n");
    clock.Advance(std::chrono::seconds(3));
    engine.OnDriverMessage("202|*|C:\\B.EXE\n"); // same message 3 s later: silent
    EXPECT_EQ(engine.announced.size(), 1u);

    clock.Advance(std::chrono::seconds(11));
    engine.OnDriverMessage("202|*|C:\\A.EXE\n"); // 11 s after the last one sent
    EXPECT_EQ(engine.announced.size(), 2u);

    clock.Advance(std::chrono::seconds(1));
    engine.OnDriverMessage("101|1|80|80\n"); // another message resets the test
    clock.Advance(std::chrono::seconds(1));
    engine.OnDriverMessage("202|*|C:\\A.EXE\n");
    EXPECT_EQ(engine.announced, (std::vector<std::string>{"Opening is blocked", "Opening is blocked",
                                                          "Port is blocked", "Opening is blocked"}));

    engine.OnDriverMessage("999|unknown\n"); // no message for the user: nothing sent
    EXPECT_EQ(engine.announced.size(), 4u);
}

TEST(RulesEngine, UnknownTimerIdDoesNothing) {
    RecordingRules engine;
    engine.OnTimer(5);
    engine.OnTimer(CRules::kEngineTimerId);
    EXPECT_TRUE(engine.announced.empty());
}

TEST(RulesEngine, LookupsOverTheEntryStores) {
    CRules engine;
    auto& stores = engine.Stores();
    stores.Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe", kScopeMachine));
    stores.Insert(MakeEntry(1, "FILEOPENING", "BOB", "c:\\b.exe", kScopeUser));
    stores.Insert(MakeEntry(1, "INTERNET", "BOB", "0108-17", kScopeUser));
    stores.Insert(MakeEntry(1, "INTERNET", "*", "0309-12", kScopeMachine));
    stores.Insert(MakeEntry(1, "INTERNET", "BOB", "0720-22", kScopeUser));

    // The lookup ignores case: C:\B.EXE finds the entry made from c:\b.exe.
    EXPECT_EQ(engine.ScopeOfEntry(0, "C:\\B.EXE"), kScopeUser);
    EXPECT_EQ(engine.ScopeOfEntry(0, "c:\\missing.exe"), kScopeUnassigned);
    // One bit per scope that has an entry in the slot; an empty slot gives 0.
    EXPECT_EQ(engine.ScopesInSlot(0), (1u << kScopeMachine) | (1u << kScopeUser));
    EXPECT_EQ(engine.ScopesInSlot(1), 0u);

    // An INTERNET value is a two-digit day followed by the first and last hour, both included. For
    // 0108-17, hours 8 and 17 on day 1 match, and hour 7 does not.
    struct Case {
        int weekday, hour;
        std::int32_t scope;
    } cases[] = {{1, 8, kScopeUser},     {1, 17, kScopeUser},       {1, 7, kScopeUnassigned},
                 {3, 12, kScopeMachine}, {2, 10, kScopeUnassigned}, {3, 13, kScopeUnassigned},
                 {0, 21, kScopeUser}}; // day 07 is Sunday
    for (const auto& c : cases)
        EXPECT_EQ(engine.ScopeOfInternetEntry(c.weekday, c.hour), c.scope) << c.weekday << " " << c.hour;
}

TEST(RulesEngine, TheAuditRotationPeriodComesFromMachineIni) {
    struct Case {
        const char* setting;
        DWORD seconds;
        bool invalid;
    };
    // A missing setting gives the default 3600 without complaint, while 0, 2x and -5 give 3600 and
    // are reported. A number that is too large is cut to seven days, 604800 seconds, and is not
    // reported.
    const Case cases[] = {
        {"", 3600, false},
        {"RotationSeconds=5", 5, false},
        {"RotationSeconds=0", 3600, true},
        {"RotationSeconds=2x", 3600, true},
        {"RotationSeconds=-5", 3600, true},
        {"RotationSeconds=99999999", 7 * 24 * 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        MachineRoot machine(std::string("[System]\nComputerName=WS\n[Audit]\n") + c.setting + "\n");
        std::string invalid;
        EXPECT_EQ(CRules::AuditRotationSeconds(&invalid), c.seconds);
        EXPECT_EQ(!invalid.empty(), c.invalid);
    }
}
