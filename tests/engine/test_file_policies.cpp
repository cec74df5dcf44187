// The file and setup applier: the lists it hands the file driver on each
// family, the program closer it starts, and the summary it records.
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/os_version.h"
#include "policies/entry.h"
#include "support/recording_drivers.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;

namespace {

// Notes the program closer's starts instead of starting it.
class ClosingRules : public CRules {
public:
    // Holds the patterns in the order of the calls. The engine lives for the whole test, so a loop
    // over several cases has to clear this between them.
    std::vector<std::string> closed;

protected:
    void StartProgramCloser(const CAnsiString& pattern) override { closed.push_back(pattern.str()); }
};

// Machine has to run before Add and Apply: Start is not called here, so it opens the log and the
// registry keys by hand and installs the recording drivers whose journal Apply resets.
class FilePoliciesTest : public ::testing::Test {
protected:
    void Machine(const char* family) {
        root.WriteFile(
            "secrets.ini",
            "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n");
        root.WriteFile("machine.ini", std::string("[System]\nFamily=") + family + "\n[Drives]\nC=fixed\n");
        Platform::ReloadMachineFacts();
        engine.Log().Open((root / "Rules.log").string());
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1,
                                 Common::KEY_ALL_ACCESS);
        engine.UserRulesKey().Open(Common::HKEY_CURRENT_USER, "Software\\Morvik\\Rules", 1,
                                   Common::KEY_ALL_ACCESS);
        // Opened below the machine key's handle, so the machine key has to be open by now.
        engine.LastUserKey().Open(engine.MachineKey().Handle(), "LastUserPlain", 1, Common::KEY_ALL_ACCESS);
        drivers = TestSupport::InstallRecordingDrivers(engine);
        engine.SetCurrentUser(TestSupport::LoggedOnUser("ALICE", "S-1-5-21-1"));
    }

    // A state of 0 makes a withdrawn entry, which the tests expect neither in the count nor in the
    // driver's lists.
    void Add(const char* section, const char* text, std::int32_t state = 1) {
        engine.Stores().Insert(MakeEntry(state, section, "*", text, kScopeMachine));
    }

    std::uint32_t Apply(std::size_t slot, const char* section) {
        // Cleared first, so that the journal shows the calls of this one run.
        drivers.journal->Reset();
        return engine.ApplyFilePolicies(slot, section);
    }

    TestSupport::TempRoot root;
    ClosingRules engine;
    TestSupport::RecordingDrivers drivers;
};

TEST_F(FilePoliciesTest, OnNtTheDriverGetsStarredPatternsAndTheCloserStartsForOpeningAndSetupOnly) {
    Machine("NT");
    struct Case {
        std::size_t slot;
        const char* section;
        int driverType;
        bool closes;
    };
    for (const Case& c : {Case{0, "FILEOPENING", 0, true}, Case{1, "FILECREATION", 1, false},
                          Case{2, "FILEDELETION", 2, false}, Case{3, "SETUP", 3, true}}) {
        SCOPED_TRACE(c.section);
        engine.closed.clear();
        // Of the four blocking texts just this one, ending in ?1, starts the closer; ?0, ?X and no
        // suffix do not. The > entry goes to the driver's second list and the withdrawn one is
        // dropped, so six entries give a count of 4.
        Add(c.section, "C:\\GAMES\\*.EXE?1");
        Add(c.section, "D:\\X.EXE");
        Add(c.section, "*.MP3?0");
        Add(c.section, "E:\\Y.EXE?X");
        Add(c.section, ">C:\\GAMES\\OK.EXE");
        Add(c.section, "F:\\WITHDRAWN.EXE", 0);
        EXPECT_EQ(Apply(c.slot, c.section), 4u);
        // The patterns come in text order, not in the order added. Each loses its suffix and gains
        // a leading star unless it has one: C:\GAMES\*.EXE?1 becomes *C:\GAMES\*.EXE, while
        // *.MP3?0 becomes *.MP3.
        EXPECT_EQ(drivers.journal->Entries(),
                  std::vector<std::string>{"file AddEntry " + std::to_string(c.driverType) +
                                           " [*.MP3|*C:\\GAMES\\*.EXE|*D:\\X.EXE|*E:\\Y.EXE] "
                                           "[C:\\GAMES\\OK.EXE|*\\Morvik\\*]"});
        EXPECT_EQ(engine.closed,
                  c.closes ? std::vector<std::string>{"*C:\\GAMES\\*.EXE"} : std::vector<std::string>{});
    }
    // The summary is the stored list, texts as stored, each after a "|".
    const auto saved = TestSupport::DecipheredSettings(engine, engine.UserRulesKey());
    EXPECT_EQ(saved.at("USER\\FILEOPENING\\ALICE"), "|*.MP3?0|C:\\GAMES\\*.EXE?1|D:\\X.EXE|E:\\Y.EXE?X");
}

TEST_F(FilePoliciesTest, On9xTheDriverGetsTheStoredTextsWithTokensAndSuffixes) {
    Machine("9x");
    Add("FILEOPENING", "(WIN)\\NOTEPAD.EXE?1");
    Add("FILEOPENING", "*.BAT");
    EXPECT_EQ(Apply(0, "FILEOPENING"), 2u);
    EXPECT_EQ(drivers.journal->Entries(),
              std::vector<std::string>{"file AddEntry 0 [|(WIN)\\NOTEPAD.EXE?1|*.BAT] [*\\Morvik\\*]"});
    // Unlike the driver, the closer gets its pattern without the ?1. Just the ending is compared,
    // which leaves open what stands before \NOTEPAD.EXE.
    ASSERT_EQ(engine.closed.size(), 1u);
    EXPECT_TRUE(engine.closed[0].ends_with("\\NOTEPAD.EXE")) << engine.closed[0];
}

TEST_F(FilePoliciesTest, WithoutARuleNothingIsSentOrRecorded) {
    Machine("NT");
    // An exclusion alone and a withdrawn entry leave no blocking pattern, so the count is 0 and
    // neither the driver nor the summary sees anything.
    Add("FILEDELETION", ">C:\\TMP\\*");
    Add("FILEDELETION", "C:\\WITHDRAWN.TXT", 0);
    EXPECT_EQ(Apply(2, "FILEDELETION"), 0u);
    EXPECT_TRUE(drivers.journal->Entries().empty());
    EXPECT_TRUE(TestSupport::DecipheredSettings(engine, engine.UserRulesKey()).empty());
}

} // namespace
