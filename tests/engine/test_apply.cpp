#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "policies/entry.h"
#include "support/recording_drivers.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
using Common::CRegistry;
using TestSupport::RecordingDrivers;

namespace {

const char* kSecrets = "[Secrets]\n"
                       "CipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";

using Saved = TestSupport::SavedSettings;

// An engine whose appliers are stand-ins that note their turn and report a
// fixed count each.
class CountingRules : public CRules {
public:
    // Slots in the order they ran. The list grows over several runs, so a test that looks at one
    // run clears it first.
    std::vector<std::size_t> ran;
    // How many driver calls had been noted when each applier began; filled only while a journal is
    // set.
    std::vector<std::size_t> journalSizeAtApplier;
    // Null until a test hands over the drivers' own journal, which puts driver calls and appliers
    // in one order.
    std::shared_ptr<TestSupport::DriverJournal> journal;

protected:
    std::uint32_t RunApplier(std::size_t slot) override {
        ran.push_back(slot);
        if (journal)
            journalSizeAtApplier.push_back(journal->Calls().size());
        // A different count for each slot, so the sum tells which ones ran: slots 0 to 8 give 45,
        // and without slot 8 it is 45 - 9 = 36.
        return static_cast<std::uint32_t>(slot + 1);
    }
};

class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.WriteFile("secrets.ini", kSecrets);
        engine.Log().Open((root / "Rules.log").string());
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1,
                                 Common::KEY_ALL_ACCESS);
        engine.UserRulesKey().Open(Common::HKEY_CURRENT_USER, "Software\\Morvik\\Rules", 1,
                                   Common::KEY_ALL_ACCESS);
        drivers = TestSupport::InstallRecordingDrivers(engine);
        // ALICE is the user the user-scope entries below are made for. StoreApplied goes by the
        // last user instead, which the tests set separately.
        engine.SetCurrentUser(TestSupport::LoggedOnUser("ALICE", "S-1-5-21-1"));
    }

    // Everything below the key, deciphered: "SUBKEY\SUBKEY\value name" -> datum.
    Saved Deciphered(CRegistry& key) { return TestSupport::DecipheredSettings(engine, key); }

    std::string LogText() const { return root.ReadFile("Rules.log"); }

    // Declared before the engine and so destroyed after it, because the engine's log lies in this
    // folder.
    TestSupport::TempRoot root;
    CountingRules engine;
    RecordingDrivers drivers;
};

} // namespace

TEST_F(ApplyTest, RouteEntrySendsEachCategoryToItsDriver) {
    // The network lines carry only the list: the second text "X" goes to the file driver alone.
    // The number after AddEntry is the driver's own type, not the category.
    const std::map<std::int32_t, std::string> expected = {
        {kCategorySetup, "file AddEntry 3 [L] [X]"},
        {kCategoryFileCreation, "file AddEntry 1 [L] [X]"},
        {kCategoryFileDeletion, "file AddEntry 2 [L] [X]"},
        {kCategoryFileOpening, "file AddEntry 0 [L] [X]"},
        {kCategoryBlockedPorts, "network AddEntry 0 [L]"},
        {kCategoryAuthPorts, "network AddEntry 1 [L]"},
        {kCategoryBlockedIps, "network AddEntry 2 [L]"},
        {kCategoryAuthIps, "network AddEntry 3 [L]"},
        {kCategoryRemovable, "file AddEntry 4 [L] [X]"},
        {kCategoryInternet, "network AddEntry 4 [L]"},
        {kCategoryInternetOff, "network AddEntry 5 [L]"},
    };
    // Starts below the table and ends above it, so numbers that belong to no category are tried as
    // well.
    for (std::int32_t category = -1; category <= 15; ++category) {
        SCOPED_TRACE(category);
        // Emptied in each round, so the journal holds the calls of this category only.
        drivers.journal->Reset();
        engine.RouteEntry(category, "L", "X");
        auto it = expected.find(category);
        if (it == expected.end())
            EXPECT_TRUE(drivers.journal->Lines().empty()); // 10, 12, 13, 14 and numbers outside the table
        else
            EXPECT_EQ(drivers.journal->Lines(), std::vector<std::string>{it->second});
    }
    // An absent driver is skipped.
    engine.SetDrivers(Drivers::DriverPair());
    // Nothing is compared here: the calls must simply return although both drivers are absent.
    engine.RouteEntry(kCategoryFileOpening, "L", "X");
    engine.RouteEntry(kCategoryBlockedPorts, "L", "");
    engine.ClearDrivers();
}

TEST_F(ApplyTest, StoreEntryWritesCipheredNamesAndData) {
    const PolicyEntry entries[] = {
        MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe|c:\\b.exe", kScopeMachine),
        MakeEntry(1, "FILEOPENING", "MESSAGE", "Opening is blocked", kScopeMachine),
        MakeEntry(1, "BLOCKEDIPS", "ALICE", "10.0.0.*", kScopeUser),
        MakeEntry(1, "PARAMETERS", "VERSION", "7.2.1", kScopeUnassigned),
        MakeEntry(1, "NOSUCHSECTION", "*", "ignored", kScopeMachine), // category 14
        MakeEntry(1, "FILEOPENING", "*", "unassigned", kScopeUnassigned),
    };
    // True does not mean written: the unknown section and the FILEOPENING entry of unassigned
    // scope return true as well, yet are missing from the result below.
    for (const PolicyEntry& entry : entries)
        EXPECT_TRUE(engine.StoreEntry(entry, engine.MachineKey()));

    // Machine scope is stored below PC and user scope below USER, while the version lies directly
    // under the key. The list of paths is put in capitals (c:\a.exe becomes C:\A.EXE), but the
    // message text keeps its case.
    EXPECT_EQ(Deciphered(engine.MachineKey()), (Saved{
                                                   {"VERSION", "7.2.1"},
                                                   {"PC\\FILEOPENING\\*", "C:\\A.EXE|C:\\B.EXE"},
                                                   {"PC\\FILEOPENING\\MESSAGE", "Opening is blocked"},
                                                   {"USER\\BLOCKEDIPS\\ALICE", "10.0.0.*"},
                                               }));
    // Nothing is stored in the clear.
    CRegistry pc;
    // Opened with 0, which does not create a missing key. The throw shows that the PC branch just
    // written does not exist under its plain name.
    EXPECT_THROW(pc.Open(engine.MachineKey().Handle(), "PC", 0, Common::KEY_ALL_ACCESS),
                 Common::CStructException);
    EXPECT_EQ(LogText().find("Writing policy."), std::string::npos);
}

TEST_F(ApplyTest, StoreEntryUnderAClosedKeyIsSilentSuccess) {
    CRegistry closed;
    EXPECT_TRUE(engine.StoreEntry(MakeEntry(1, "SETUP", "*", "*SETUP*.EXE", kScopeMachine), closed));
    // A parameter takes another way into the registry than a section entry, directly under the
    // key, so it is tried separately.
    EXPECT_TRUE(engine.StoreEntry(MakeEntry(1, "PARAMETERS", "PASSWORD", "x", kScopeParameter), closed));
    EXPECT_EQ(LogText().find("Writing policy."), std::string::npos);
    // The machine key is open all the while, and nothing meant for the closed key ends up there.
    EXPECT_TRUE(Deciphered(engine.MachineKey()).empty());
}

TEST_F(ApplyTest, StoreEntryNeverTouchesTheParentsDefaultValue) {
    // An empty target would name the default value, which holds the layout mark.
    engine.MachineKey().WriteString("", Rules::SavedSettings::kLayoutMark);
    EXPECT_FALSE(
        engine.StoreEntry(MakeEntry(1, "PARAMETERS", "", "7.0.0", kScopeParameter), engine.MachineKey()));
    EXPECT_TRUE(engine.MachineKey().ReadString("").Same(Rules::SavedSettings::kLayoutMark));
}

TEST_F(ApplyTest, StoreAppliedWritesOnlyForTheLastUser) {
    const PolicyEntry entry = MakeEntry(1, "FILEOPENING", "ALICE", "C:\\GAME.EXE", kScopeUser);
    const Saved written{{"USER\\FILEOPENING\\ALICE", "C:\\GAME.EXE"}};

    // The entry is for ALICE. With BOB as the last user it belongs to someone else's application,
    // so nothing may reach the user key.
    engine.SetLastUser("BOB");
    EXPECT_FALSE(engine.StoreApplied(entry));
    EXPECT_TRUE(Deciphered(engine.UserRulesKey()).empty());

    // An empty last user stands in nobody's way, and "alice" matches ALICE because the names are
    // compared without regard to case.
    for (const char* last : {"", "alice"}) {
        SCOPED_TRACE(last);
        // Without this the second round could pass on what the first one wrote.
        engine.UserRulesKey().DeleteTree();
        engine.SetLastUser(last);
        EXPECT_TRUE(engine.StoreApplied(entry));
        EXPECT_EQ(Deciphered(engine.UserRulesKey()), written);
    }
}

TEST_F(ApplyTest, RecordAppliedWritesTheUserAndTheLastUserKeys) {
    // Opens the last-user key, which RecordApplied writes to below.
    engine.ResetApplied();
    ASSERT_TRUE(engine.LastUserKey().IsOpen());
    engine.RecordApplied(MakeEntry(1, "BLOCKEDPORTS", "ALICE", "8080", kScopeUser));
    const Saved written{{"USER\\BLOCKEDPORTS\\ALICE", "8080"}};
    EXPECT_EQ(Deciphered(engine.UserRulesKey()), written);
    EXPECT_EQ(Deciphered(engine.LastUserKey()), written);
    // Someone else's last application: only the last-user key is written.
    engine.UserRulesKey().DeleteTree();
    engine.SetLastUser("BOB");
    // A different port under the same name: 8081 must replace 8080 in the last-user key, so an old
    // value left there would show.
    engine.RecordApplied(MakeEntry(1, "BLOCKEDPORTS", "ALICE", "8081", kScopeUser));
    EXPECT_TRUE(Deciphered(engine.UserRulesKey()).empty());
    EXPECT_EQ(Deciphered(engine.LastUserKey()), (Saved{{"USER\\BLOCKEDPORTS\\ALICE", "8081"}}));
}

TEST_F(ApplyTest, ApplyAllClearsTheDriversThenRunsEveryApplierInOrder) {
    // Shares the journal with the engine, so that each applier can note how many driver calls came
    // before it.
    engine.journal = drivers.journal;
    EXPECT_EQ(engine.ApplyAll(), 45u); // 1 + 2 + ... + 9
    EXPECT_EQ(engine.EnforcedEntries(), 45u);
    EXPECT_EQ(drivers.journal->Lines(), (std::vector<std::string>{"network Clear", "file Clear"}));
    EXPECT_EQ(engine.ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Both clears were in the journal when the first applier began. Clearing later would throw
    // away entries an applier had just added.
    EXPECT_EQ(engine.journalSizeAtApplier.front(), 2u); // the drivers were cleared first

    // The start-up run leaves out the registry policies.
    engine.ran.clear();
    // Slot 8 is left out. The enforced count is replaced by the new run, not added to: it is 36
    // afterwards, not 45 + 36.
    EXPECT_EQ(engine.RunAppliers(false), 36u);
    EXPECT_EQ(engine.EnforcedEntries(), 36u);
    EXPECT_EQ(engine.ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ApplyTest, ApplyAllWithoutDriversEmptiesAndReopensTheLastUserKey) {
    engine.SetDrivers(Drivers::DriverPair());
    engine.ResetApplied(); // opens the last-user key, as reading the last user does
    ASSERT_TRUE(engine.LastUserKey().IsOpen());
    // The name and the entry after it give the last-user key two values, so the emptying below has
    // something to remove.
    engine.WriteEncodedValue(engine.LastUserKey(), "Name", "BOB");
    ASSERT_TRUE(engine.StoreEntry(MakeEntry(1, "SETUP", "BOB", "X.EXE", kScopeUser), engine.LastUserKey()));
    engine.StoreEntry(MakeEntry(1, "SETUP", "*", "Y.EXE", kScopeMachine), engine.MachineKey());
    ASSERT_EQ(Deciphered(engine.LastUserKey()).size(), 2u);

    EXPECT_EQ(engine.ApplyAll(), 45u);
    // Missing drivers leave out only the clearing; the appliers all have their turn.
    EXPECT_EQ(engine.ran.size(), CRules::kApplierCount);

    ASSERT_TRUE(engine.LastUserKey().IsOpen());
    EXPECT_TRUE(Deciphered(engine.LastUserKey()).empty());
    // It is the ciphered "LastUser" below the machine rules key, usable again,
    // and the machine's own entries are untouched.
    engine.WriteEncodedValue(engine.LastUserKey(), "Name", "ALICE");
    // The last-user key lies below the machine key, so one reading shows both: BOB and his entry
    // are gone, while Y.EXE is kept.
    EXPECT_EQ(Deciphered(engine.MachineKey()),
              (Saved{{"LastUser\\Name", "ALICE"}, {"PC\\SETUP\\*", "Y.EXE"}}));
}

TEST_F(ApplyTest, ApplyAllWithoutTheCipherLeavesTheMachineKeyAlone) {
    engine.StoreEntry(MakeEntry(1, "SETUP", "*", "Y.EXE", kScopeMachine), engine.MachineKey());
    // Taken while the cipher key is still there, for the comparison at the end.
    const Saved before = Deciphered(engine.MachineKey());
    std::filesystem::remove(root / "secrets.ini");
    // Made after the key file is gone, so it never had the key. Names are then enciphered to
    // nothing, and an empty subkey name could mean the machine key itself: emptying the last-user
    // key would wipe the machine's entries.
    CountingRules blind;
    blind.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_ALL_ACCESS);
    blind.ApplyAll();
    // The second run starts from whatever the first one left behind, and must spare the key too.
    blind.ApplyAll();
    EXPECT_FALSE(blind.LastUserKey().IsOpen());
    // Put back before the stored entries are deciphered for the comparison.
    root.WriteFile("secrets.ini", kSecrets);
    EXPECT_EQ(Deciphered(engine.MachineKey()), before);
}

TEST(EngineDrivers, StartLoadsAndStopUnloadsTheFileDriverFirst) {
    TestSupport::TempRoot root;
    root.WriteFile("secrets.ini", kSecrets);
    for (bool withFile : {true, false}) {
        SCOPED_TRACE(withFile);
        CRules engine;
        RecordingDrivers drivers = TestSupport::InstallRecordingDrivers(engine, withFile, true);
        engine.Start();
        engine.Stop();
        std::vector<std::string> expected;
        if (withFile)
            // The saved machine settings are applied at start: the drivers are cleared first.
            expected = {"file Load",  "network Load", "network Clear",
                        "file Clear", "file Unload",  "network Unload"};
        else
            expected = {"network Load", "network Clear", "network Unload"};
        EXPECT_EQ(drivers.journal->Lines(), expected);
    }
}

TEST(EngineDrivers, StopWithdrawsAppliedEntriesBeforeUnloading) {
    TestSupport::TempRoot root;
    CRules engine;
    RecordingDrivers drivers = TestSupport::InstallRecordingDrivers(engine);
    // Inserted before Start, so the stores are not empty when the engine comes up. The expected
    // calls are still the six of an empty engine, with no AddEntry among them.
    engine.Stores().Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\a.exe", kScopeMachine));
    engine.Start();
    engine.Stop();
    EXPECT_EQ(drivers.journal->Lines(),
              (std::vector<std::string>{"file Load", "network Load", "network Clear", "file Clear",
                                        "file Unload", "network Unload"}));
}
