// What the engine applied, withdrawn exactly: registry policies undone in the
// hive of the user they were applied for, through user switches, logons
// without a SID, stops, kills and starts whose cipher fails; and the web
// schedule followed again after a reset.
#include "agent/layout.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/machine/registry.h"
#include "policies/entry.h"
#include "support/recording_drivers.h"
#include "support/registry_values.h"
#include "support/temp_root.h"
#include "support/users.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
namespace fs = std::filesystem;

namespace {

const char* const kSecrets =
    "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";
constexpr const char* kBob = "S-1-5-21-7-1001";
constexpr const char* kAnn = "S-1-5-21-7-1002";

// 8200 writes into the user's hive and the machine's; the others only the
// machine's, so that a withdrawal without a logon shows there.
constexpr const char* kDefinitions = R"(
[8200]
1=REG_CREE_VAL|HKCU|Software\Test|Number|REG_DATO_DWORD|7
2=REG_CREE_VAL|HKLM|Software\Test|Text|REG_STRING|default
[8201]
1=REG_CREE_VAL|HKU|.DEFAULT\Control Panel\Desktop|ScreenSaveActive|REG_STRING|1
[8091]
1=REG_CREE_VAL|HKLM|Software\Pol|AllowRun|REG_STRING|no
[8133]
1=REG_CREE_VAL|HKLM|Software\Pol|Flags|REG_BINARY|17
)";

using TestSupport::ValueOf;

std::string UserValue(const char* sid) {
    return ValueOf(Common::HKEY_USERS, std::string(sid) + "\\Software\\Test", "Number");
}

// Every key and value below the key, as stored (names and data ciphered).
std::map<std::string, std::string> RawTree(Common::HKEY root, const std::string& path) {
    std::map<std::string, std::string> tree;
    Common::CRegistry top;
    try {
        top.Open(root, path, 0, Common::KEY_READ);
    } catch (const Common::CStructException&) {
        return tree;
    }
    Common::CMyList<CAnsiString> subkeys;
    top.ListSubkeys(subkeys);
    std::vector<std::string> keys = {""};
    subkeys.ForEach([&](const CAnsiString& name) { keys.push_back(name.str()); });
    for (const std::string& key : keys) {
        Common::CRegistry open;
        open.Open(top.Handle(), key, 0, Common::KEY_READ);
        std::vector<Platform::RegValueEntry> values;
        Platform::RegListValues(open.Handle(), &values);
        tree[key + "\\"] = "";
        for (const Platform::RegValueEntry& value : values)
            tree[key + "\\" + value.name] = std::to_string(value.type) + ":" + value.data;
    }
    return tree;
}

class AppliedRecord : public ::testing::Test {
protected:
    void SetUp() override {
        root.WriteFile("machine.ini", "[System]\nComputerName=WS1\n[Network]\nAddresses=10.0.0.5\n");
        root.WriteFile("secrets.ini", kSecrets);
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
        StartEngine();
        root.WriteFile("work/Policies.rls", kDefinitions);
        Platform::ResolvedPath archive;
        ASSERT_EQ(Platform::ResolvePath(BaseFolder().Combine("Policies.rls").str(), archive), 0u);
        ASSERT_EQ(TestSupport::MakeZip(archive.host, "with zipfile.ZipFile(path, 'w') as z:\n"
                                                     "    z.write('" +
                                                         (root / "work/Policies.rls").string() +
                                                         "', 'Policies.rls')\n"),
                  0);
    }
    void TearDown() override {
        setenv("MORVIK_LIBDIR", TestSupport::ComponentDir().c_str(), 1);
        ReloadInstallationLayout();
    }

    // A new engine on the root, as after a restart; the old one goes without
    // a stop, as a killed process does.
    void StartEngine() {
        engine = std::make_unique<CRules>();
        drivers = TestSupport::InstallRecordingDrivers(*engine);
        engine->Start();
    }

    // What an accepted package leaves in the machine rules key: the lines
    // ("SECTION", "KEY", "VALUE") and the version.
    void Store(const char* version, const std::vector<std::vector<const char*>>& lines) {
        Common::CRegistry& key = engine->MachineKey();
        key.DeleteTree();
        key.WriteString("", Rules::SavedSettings::kLayoutMark);
        for (const auto& line : lines) {
            auto target = TargetOfKey(line[1], engine->ComputerName(), engine->MachineAddresses());
            ASSERT_TRUE(target);
            ASSERT_TRUE(
                engine->StoreEntry(MakeEntry(1, line[0], target->target, line[2], target->scope), key));
        }
        engine->StoreEntry(MakeEntry(1, "PARAMETERS", "VERSION", version, kScopeUnassigned), key);
        engine->ApplyMachineSettings();
    }

    void Logon(const char* name, const char* sid) {
        engine->SetCurrentUser(TestSupport::LoggedOnUser(name, sid));
        engine->ApplyCurrentUserSettings();
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }

    TestSupport::TempRoot root;
    std::unique_ptr<CRules> engine;
    TestSupport::RecordingDrivers drivers;
};

} // namespace

TEST_F(AppliedRecord, AUserSwitchWithdrawsTheLastUsersPoliciesInHisOwnHive) {
    Store("3", {{"POL_REG", "BOB_USER", "8200"}});
    {
        // ANN's own setting of the same value, which the agent never wrote.
        Common::CRegistry ann;
        ann.Open(Common::HKEY_USERS, std::string(kAnn) + "\\Software\\Test", 1, Common::KEY_ALL_ACCESS);
        ann.WriteDword("Number", 42);
    }
    Logon("BOB", kBob);
    EXPECT_EQ(UserValue(kBob), "dword 7");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "sz default");

    Logon("ANN", kAnn);
    EXPECT_EQ(UserValue(kBob), "-") << "BOB's policy stays in his hive";
    EXPECT_EQ(UserValue(kAnn), "dword 42") << "ANN's own value was deleted";
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "-");
    EXPECT_EQ(engine->LastPolicyStatus(), 1);
}

TEST_F(AppliedRecord, ALogonWithoutAValidSidAppliesNoUserPolicyAndSaysSo) {
    Store("3", {{"POL_REG", "BOB_USER", "8200"}, {"POL_REG", "EVE_USER", "8200-9"}});
    for (const char* sid : {"", "S-1-5-21-", "..\\S-1-5-21-7-1001", "S-1-5-21-7-1001\\Software"}) {
        SCOPED_TRACE(sid);
        Logon("BOB", kBob);
        ASSERT_EQ(UserValue(kBob), "dword 7");
        const std::size_t logged = Log().size();
        Logon("EVE", sid);
        // BOB's policy is withdrawn from his hive, and EVE's goes nowhere near it.
        EXPECT_EQ(UserValue(kBob), "-");
        EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "sz 9");
        const std::string log = Log().substr(logged);
        EXPECT_NE(log.find("WARNING: User [EVE] has no valid SID: no policy is applied in the user's "
                           "registry (HKCU)."),
                  std::string::npos)
            << log;
        // Not 1: a policy of EVE's does not hold; a set cannot make it hold.
        EXPECT_EQ(engine->LastPolicyStatus(), 0);
        engine->SetPolicies();
        EXPECT_EQ(engine->LastPolicyStatus(), 0);
    }
    Logon("BOB", kBob);
    EXPECT_EQ(engine->LastPolicyStatus(), 1);
}

TEST_F(AppliedRecord, AStopWithdrawsOnlyWhatWasApplied) {
    // Registry policies of the machine, applied at a logon only: without one,
    // the stop has nothing of theirs to undo.
    Store("3", {{"POL_REG", "*_PC", "8201|8091|8133-5"}});
    {
        Common::CRegistry desktop;
        desktop.Open(Common::HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop", 1, Common::KEY_ALL_ACCESS);
        desktop.WriteString("ScreenSaveActive", "0");
    }
    engine->Stop();
    EXPECT_EQ(ValueOf(Common::HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop", "ScreenSaveActive"), "sz 0");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Pol", "AllowRun"), "-");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Pol", "Flags"), "-");

    // Applied at a logon, they are undone at the stop.
    StartEngine();
    Logon("BOB", kBob);
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Pol", "AllowRun"), "sz no");
    engine->Stop();
    EXPECT_EQ(ValueOf(Common::HKEY_USERS, ".DEFAULT\\Control Panel\\Desktop", "ScreenSaveActive"), "-");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Pol", "AllowRun"), "sz yes");
}

TEST_F(AppliedRecord, WhatALogonAppliedIsWithdrawnAfterAKillAndARestart) {
    Store("3", {{"POL_REG", "BOB_USER", "8200"}});
    Logon("BOB", kBob);
    EXPECT_EQ(UserValue(kBob), "dword 7");
    StartEngine(); // the old engine is gone without a stop
    EXPECT_EQ(UserValue(kBob), "dword 7");
    engine->Stop();
    EXPECT_EQ(UserValue(kBob), "-");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "-");
}

TEST_F(AppliedRecord, AStartWhoseCipherFailsChangesNothingInTheStore) {
    Store("3", {{"POL_REG", "BOB_USER", "8200"}, {"FILEOPENING", "*_PC", "c:\\a.exe"}});
    // A backup that is no package: taking the store for deleted would process it.
    ProfilesFolder().CreateTree();
    Platform::ResolvedPath backup;
    ASSERT_EQ(Platform::ResolvePath(ProfilesFolder().Combine("Settings.bin").str(), backup), 0u);
    root.WriteFile(backup.host.lexically_relative(root.Path()), "not a package");
    Logon("BOB", kBob);

    struct Case {
        const char* name;
        void (*breakCipher)(TestSupport::TempRoot& root);
    } cases[] = {
        {"no key", [](TestSupport::TempRoot& root) { root.WriteFile("secrets.ini", "[Secrets]\n"); }},
        {"no library",
         [](TestSupport::TempRoot& root) {
             fs::create_directories(root / "nolib");
             setenv("MORVIK_LIBDIR", (root / "nolib").c_str(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = RawTree(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules");
        const auto bobBefore = RawTree(Common::HKEY_USERS, kBob);
        c.breakCipher(root);
        const std::size_t logged = Log().size();
        StartEngine();
        Logon("ANN", kAnn);
        engine->Stop();
        EXPECT_EQ(RawTree(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules"), before);
        EXPECT_EQ(RawTree(Common::HKEY_USERS, kBob), bobBefore);
        const std::string log = Log().substr(logged);
        std::size_t said = 0;
        for (auto at = log.find("WARNING: The saved settings can not be read"); at != std::string::npos;
             at = log.find("WARNING: The saved settings can not be read", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << log;
        EXPECT_EQ(log.find("processing backup file"), std::string::npos) << log;
        EXPECT_EQ(engine->LastPolicyStatus(), 2);

        // The next good start finds everything as it was.
        root.WriteFile("secrets.ini", kSecrets);
        setenv("MORVIK_LIBDIR", TestSupport::ComponentDir().c_str(), 1);
        StartEngine();
        EXPECT_EQ(engine->AppliedVersion(), "3");
        EXPECT_EQ(drivers.journal->Lines().back().rfind("file AddEntry 0 [*C:\\A.EXE]", 0), 0u);
        EXPECT_EQ(UserValue(kBob), "dword 7");
    }
    // BOB's record came through both: the stop withdraws his policy.
    engine->Stop();
    EXPECT_EQ(UserValue(kBob), "-");
}

TEST_F(AppliedRecord, AfterAResetALogonEnforcesTheRulesAndTheSchedule) {
    Store("3", {{"FILEOPENING", "*_PC", "c:\\a.exe"}, {"INTERNET", "*_PC", "0100-24"}});
    Logon("BOB", kBob);
    ASSERT_TRUE(engine->ScheduleTimerRunning());
    engine->ResetPolicies();
    EXPECT_EQ(engine->Stores().Slot(0).begin()->second.state, 0);
    Logon("BOB", kBob);
    EXPECT_EQ(engine->Stores().Slot(0).begin()->second.state, 1);
    EXPECT_TRUE(engine->ScheduleTimerRunning());
    engine->Stop();
}
