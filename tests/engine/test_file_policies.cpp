// The file and setup applier: the lists it hands the file driver on each
// family, the program closer it starts, and the summary it records.
#include "agent/layout.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "policies/entry.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recording_drivers.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <filesystem>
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
        Add(c.section, "C:\\GAMES\\*.EXE?1");
        Add(c.section, "D:\\X.EXE");
        Add(c.section, "*.MP3?0");
        Add(c.section, "E:\\Y.EXE?X");
        Add(c.section, ">C:\\GAMES\\OK.EXE");
        Add(c.section, "F:\\WITHDRAWN.EXE", 0);
        EXPECT_EQ(Apply(c.slot, c.section), 4u);
        EXPECT_EQ(drivers.journal->Entries(),
                  std::vector<std::string>{"file AddEntry " + std::to_string(c.driverType) +
                                           " [*.MP3|*C:\\GAMES\\*.EXE|*D:\\X.EXE|*E:\\Y.EXE] "
                                           "[C:\\GAMES\\OK.EXE|*C:\\PROGRAM FILES\\MORVIK\\*]"});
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
              std::vector<std::string>{
                  "file AddEntry 0 [|(WIN)\\NOTEPAD.EXE?1|*.BAT] [*C:\\PROGRAM FILES\\MORVIK\\*]"});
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

// Packages taken by a started engine, their rules enforced by the simulated
// file driver: what a user meets when opening files.
class EnforcedFileRulesTest : public ::testing::Test {
protected:
    EnforcedFileRulesTest() {
        auto init = TestSupport::RunRulesctl(root.Path(), {"init", "--computer", "WS01"}, "init");
        EXPECT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
    }
    ~EnforcedFileRulesTest() override { ReloadInstallationLayout(); }

    // Packages the rules into drive C: and returns the package's Windows path.
    std::string Package(const std::string& name, const std::string& rules) {
        TestSupport::WriteBytes(root / "work" / (name + ".rls"), rules);
        std::filesystem::create_directories(root / "drives/c/Incoming");
        auto made = TestSupport::RunRulesctl(root.Path(),
                                             {"package", (root / "work" / (name + ".rls")).string(), "-o",
                                              (root / "drives/c/Incoming" / (name + ".zip")).string()},
                                             "package");
        EXPECT_EQ(made.code, 0) << made.err;
        return "C:\\Incoming\\" + name + ".zip";
    }

    // 0 allowed, 1 refused.
    int Open(const std::string& path) {
        return TestSupport::RunRulesctl(root.Path(), {"device", "file-access", "open", path}, "access").code;
    }

    TestSupport::TempRoot root;
};

TEST_F(EnforcedFileRulesTest, FolderTokensAndTheAgentsOwnFoldersMatchByTheirFullPaths) {
    struct Case {
        const char* rules;
        std::vector<std::pair<const char*, int>> opened; // path, 1 refused
    } cases[] = {
        {"(TEMPORAL)\\*", {{"C:\\WINDOWS\\TEMP\\SETUP.EXE", 1}, {"C:\\WINDOWS\\NOTEPAD.EXE", 0}}},
        {"(WIN)\\*|>(TEMPORAL)\\*", {{"C:\\WINDOWS\\TEMP\\SETUP.EXE", 0}, {"C:\\WINDOWS\\NOTEPAD.EXE", 1}}},
        // Only the agent's own folders are exempt, not any folder of their name.
        {"C:\\GAMES\\*|C:\\PROGRAM FILES\\*",
         {{"C:\\GAMES\\MORVIK\\DOOM.EXE", 1},
          {"C:\\Program Files\\Other\\Morvik\\X.EXE", 1},
          {"C:\\Program Files\\Morvik\\Rules.exe", 0},
          {"C:\\Program Files\\Morvik\\Agent\\Rules.log", 0}}},
    };
    CRules engine;
    engine.Start();
    int version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const std::string name = "p" + std::to_string(version);
        engine.ProcessRulesFile(Package(name, "[PARAMETERS]\r\nVERSION=" + std::to_string(version++) +
                                                  ".0\r\n[FILEOPENING]\r\n*_PC=" + c.rules + "\r\n"));
        for (const auto& [path, refused] : c.opened)
            EXPECT_EQ(Open(path), refused) << path;
    }
    engine.Stop();
}

} // namespace
