// Stories of the applied-settings store: a machine root, saved settings as an
// accepted package leaves them, recording drivers, and users logging on.
#include "agent/layout.h"
#include "common/registry.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"
#include "policies/entry.h"
#include "support/recording_drivers.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
using Common::CRegistry;

namespace {

const char* const kSecrets =
    "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";

// An engine with one applier, for file opening, that enforces the active
// entries of its slot and records them as every applier does.
class StoryRules : public CRules {
public:
    std::vector<std::string> announced;

protected:
    void AnnounceViolation(const CAnsiString& message) override { announced.push_back(message.str()); }

    // Only file opening has an applier here; other slots report 0 entries. The joined list goes to
    // the driver first and is then recorded for a later withdrawal.
    std::uint32_t RunApplier(std::size_t slot) override {
        if (slot != kApplyFileOpening)
            return 0;
        CAnsiString list;
        std::uint32_t count = 0;
        for (const auto& [text, entry] : Stores().Slot(0)) {
            // Withdrawn entries can stay in the slot with another state and must not reach the
            // driver.
            if (entry.state != 1)
                continue;
            // The separator goes before each piece but the first. With two active entries count is
            // 0 and then 1, and the list becomes C:\A.EXE|C:\BOB.EXE.
            list += count++ ? "|" : "";
            list += entry.value;
        }
        if (count != 0) {
            RouteEntry(kCategoryFileOpening, list, "");
            // The whole list is saved as one user entry, machine entries included, so C:\A.EXE
            // appears in BOB's record as well.
            RecordApplied(MakeEntry(1, "FILEOPENING", CurrentUser().name.str(), list.str(), kScopeUser));
        }
        return count;
    }
};

struct Line {
    const char* section;
    const char* key;
    const char* value;
};

class StoreStory : public ::testing::Test {
protected:
    void SetUp() override {
        root.WriteFile("machine.ini", "[System]\nComputerName=WS1\n[Network]\nAddresses=10.0.0.5\n");
        root.WriteFile("secrets.ini", kSecrets);
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
    }

    void StartEngine() {
        // The drivers go in before Start, because Start already calls them: the journal then
        // begins with file Load and network Load.
        drivers = TestSupport::InstallRecordingDrivers(engine);
        engine.Start();
    }

    // What an accepted package leaves in the machine rules key.
    void Store(const char* version, const std::vector<Line>& lines) {
        CRegistry& key = engine.MachineKey();
        key.DeleteTree();
        key.WriteString("", SavedSettings::kLayoutMark);
        for (const Line& line : lines) {
            auto target = TargetOfKey(line.key, engine.ComputerName(), engine.MachineAddresses());
            if (target)
                engine.StoreEntry(MakeEntry(1, line.section, target->target, line.value, target->scope), key);
        }
        engine.StoreEntry(MakeEntry(1, "PARAMETERS", "VERSION", version, kScopeUnassigned), key);
    }

    void Logon(const char* name, const char* sid) {
        engine.SetCurrentUser(TestSupport::LoggedOnUser(name, sid));
        // The journal is emptied after the user is set and before the settings are applied, so
        // Lines shows only the driver calls made while applying this logon.
        drivers.journal->Reset();
        engine.ApplyCurrentUserSettings();
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> FileOpening() {
        std::vector<std::string> texts;
        for (const auto& [text, entry] : engine.Stores().Slot(0))
            texts.push_back(std::string(text) + (entry.state ? "" : " (withdrawn)"));
        return texts;
    }

    TestSupport::TempRoot root;
    StoryRules engine;
    TestSupport::RecordingDrivers drivers;

    // BOB gets two active file opening entries from this, C:\A.EXE through * and C:\BOB.EXE
    // through his own line; ANN's line is passed over for him.
    const std::vector<Line> kPackage = {
        {"FILEOPENING", "*_PC", "c:\\a.exe"},       {"FILEOPENING", "BOB_USER", "c:\\bob.exe"},
        {"FILEOPENING", "ANN_USER", "c:\\ann.exe"}, {"FILEOPENING", "MESSAGE", "Opening is blocked"},
        {"DISPLAY", "*_PC", "NoDisplay"},
    };
};

// Every key and value below a key as stored (names and data still ciphered).
std::map<std::string, std::string> RawTree(Platform::HKEY key, const std::string& prefix = "") {
    std::map<std::string, std::string> tree;
    std::vector<Platform::RegValueEntry> values;
    Platform::RegListValues(key, &values);
    for (const Platform::RegValueEntry& value : values)
        tree[prefix + value.name] = std::to_string(value.type) + ":" + value.data;
    std::vector<std::string> names;
    Platform::RegListSubkeys(key, &names);
    for (const std::string& name : names) {
        Platform::HKEY child = nullptr;
        if (Platform::RegOpenKey(key, name, Common::KEY_READ, &child) != Platform::ERROR_SUCCESS)
            continue;
        tree.merge(RawTree(child, prefix + name + "\\"));
        Platform::RegCloseKey(child);
    }
    return tree;
}

// A saved value: the plain names of its subkeys, its own name and its datum.
struct Saved {
    std::vector<std::string> keys;
    std::string name, datum;
};

struct EarlierStore {
    std::vector<Saved> machine;
    std::string message;
};

// A store as the engine of the earlier layout left it: mark "720", every name
// and datum ciphered by version 1 of the cipher, with texts longer than 64 bytes
// (which the two versions cipher differently) in the machine's and a user's key.
EarlierStore WriteEarlierStore() {
    TestSupport::Sealkit cipher;
    EXPECT_TRUE(cipher.Loaded());
    EXPECT_EQ(cipher.Reload(), 0);
    std::string patterns;
    for (int i = 0; i < 40; ++i)
        patterns += (i == 0 ? "" : "|") + std::string("c:\\games\\folder") + std::to_string(i) + "\\*.exe";
    const std::string message =
        "Opening this program is blocked on this workstation by the rules of the company.";
    EarlierStore store;
    store.message = message;
    store.machine = {
        {{}, "VERSION", "4"},
        {{"PC", "FILEOPENING"}, "*", patterns},
        {{"PC", "FILEOPENING"}, "BOB", "c:\\bob.exe"},
        {{"PC", "FILEOPENING"}, "MESSAGE", message},
        {{"LastUser"}, "Name", "BOB"},
    };
    const std::vector<Saved> user = {{{}, "VERSION", "4"}, {{"NOTES"}, "LONG", message}};
    auto write = [&](Platform::HKEY root, const char* path, const std::vector<Saved>& values) {
        CRegistry top;
        top.Open(root, path, 1, Common::KEY_ALL_ACCESS);
        for (const Saved& value : values) {
            std::string subkey;
            for (const std::string& key : value.keys)
                subkey += (subkey.empty() ? "" : "\\") + cipher.EncryptV1(key);
            CRegistry at;
            if (!subkey.empty())
                at.Open(top.Handle(), subkey, 1, Common::KEY_ALL_ACCESS);
            (subkey.empty() ? top : at)
                .WriteString(cipher.EncryptV1(value.name), cipher.EncryptV1(value.datum).c_str());
        }
    };
    write(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", store.machine);
    write(Platform::HKEY_USERS, "S-1-5-21-7-7-7-1001\\Software\\Morvik\\Rules", user);
    {
        CRegistry top;
        top.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_ALL_ACCESS);
        top.WriteString("", "720");
        top.WriteString("NotCiphered", "x"); // no ciphered form: kept as it is
    }
    return store;
}

} // namespace

TEST_F(StoreStory, AStoreOfTheEarlierLayoutIsRecipheredOnceAtStart) {
    const EarlierStore earlier = WriteEarlierStore();
    const auto& machine = earlier.machine;
    const std::string& message = earlier.message;

    StartEngine();
    CRegistry key;
    key.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
    EXPECT_EQ(key.ReadString("").str(), SavedSettings::kLayoutMark);
    EXPECT_EQ(key.ReadString("NotCiphered").str(), "x");
    TestSupport::SavedSettings plain = TestSupport::DecipheredSettings(engine, key);
    for (const Saved& value : machine) {
        std::string path;
        for (const std::string& subkey : value.keys)
            path += subkey + "\\";
        EXPECT_EQ(plain[path + value.name], value.datum) << path << value.name;
    }
    CRegistry userKey;
    userKey.Open(Platform::HKEY_USERS, "S-1-5-21-7-7-7-1001\\Software\\Morvik\\Rules", 0, Common::KEY_READ);
    TestSupport::SavedSettings userPlain = TestSupport::DecipheredSettings(engine, userKey);
    EXPECT_EQ(userPlain["VERSION"], "4");
    EXPECT_EQ(userPlain["NOTES\\LONG"], message);
    // The settings read back are enforced: the 40 patterns of the machine's line.
    EXPECT_EQ(engine.AppliedVersion(), "4");
    EXPECT_EQ(FileOpening().size(), 40u);
    engine.Stop();

    // The next start finds the new layout and changes nothing.
    Platform::HKEY machineRoot = key.Handle();
    const auto before = RawTree(machineRoot);
    const auto userBefore = RawTree(userKey.Handle());
    StoryRules second;
    auto journal = TestSupport::InstallRecordingDrivers(second).journal;
    second.Start();
    EXPECT_EQ(RawTree(machineRoot), before);
    EXPECT_EQ(RawTree(userKey.Handle()), userBefore);
    EXPECT_EQ(second.AppliedVersion(), "4");
    second.Stop();
    EXPECT_EQ(Count(Log(), "Saved settings re-ciphered (the machine's and 1 users')."), 1) << Log();
}

// A store that refuses the re-ciphering keeps the earlier layout whole, and none
// of it is read (its long texts would decipher wrongly); the next start that
// can write re-ciphers it.
TEST_F(StoreStory, AnEarlierStoreThatCannotBeRecipheredIsLeftAndNotRead) {
    WriteEarlierStore();
    CRegistry key;
    key.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
    const auto before = RawTree(key.Handle());
    Platform::SetRegistryReadOnly(true);
    StartEngine();
    Platform::SetRegistryReadOnly(false);
    EXPECT_EQ(RawTree(key.Handle()), before);
    EXPECT_TRUE(FileOpening().empty());
    EXPECT_NE(Log().find("The saved settings can not be read (the settings of the earlier layout can not be "
                         "re-ciphered)"),
              std::string::npos)
        << Log();
    engine.Stop();

    StoryRules second;
    auto journal = TestSupport::InstallRecordingDrivers(second).journal;
    second.Start();
    EXPECT_EQ(key.ReadString("").str(), SavedSettings::kLayoutMark);
    EXPECT_EQ(second.Stores().Slot(0).size(), 40u);
    second.Stop();
}

TEST_F(StoreStory, AnOldLayoutMarkEmptiesTheStoreAtStart) {
    {
        CRegistry old;
        old.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1, Common::KEY_ALL_ACCESS);
        old.WriteString("", "7.2.0");
        old.WriteString("Stale", "value");
        CRegistry sub;
        sub.Open(old.Handle(), "PC", 1, Common::KEY_ALL_ACCESS);
    }
    StartEngine();
    CRegistry key;
    key.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
    EXPECT_EQ(key.ReadString(""), SavedSettings::kLayoutMark);
    EXPECT_THROW(key.ValueSize("Stale"), Common::CSystemException);
    Common::CMyList<CAnsiString> subkeys;
    key.ListSubkeys(subkeys);
    for (std::size_t i = 0; i < subkeys.Count(); ++i)
        EXPECT_NE(*subkeys.GetAt(i), "PC");
    EXPECT_EQ(engine.AppliedVersion(), "0.0.0");
}

TEST_F(StoreStory, TheSameUserTwiceIsAppliedAgainWithoutWithdrawal) {
    StartEngine();
    Store("3", kPackage);
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    std::vector<std::string> applied = {"network Clear", "file Clear",
                                        "file AddEntry 0 [C:\\A.EXE|C:\\BOB.EXE] []"};
    EXPECT_EQ(drivers.journal->Lines(), applied);
    EXPECT_EQ(engine.ReadEncodedValue(engine.LastUserKey(), "Name"), "BOB");

    Logon("BOB", "S-1-5-21-7-7-7-1001");
    // Logon reset the journal, so equal lines mean that the second logon applied the full list
    // once more, without the extra pair of Clear calls a withdrawal makes.
    EXPECT_EQ(drivers.journal->Lines(), applied);
    EXPECT_EQ(engine.ReadEncodedValue(engine.LastUserKey(), "Name"), "BOB");
    std::string log = Log();
    EXPECT_EQ(Count(log, "Unapplying"), 0) << log;
    EXPECT_EQ(Count(log, "Current user [BOB]"), 2);
    EXPECT_EQ(Count(log, "Policies file version applied [3]"), 2);
    // Machine part: "*" and the message stay out (DISPLAY is never loaded); user part: BOB's line.
    EXPECT_EQ(Count(log, "Policies readed 1"), 4);
}

TEST_F(StoreStory, ADifferentUserWithdrawsTheLastUsersEntriesFirst) {
    StartEngine();
    Store("3", kPackage);
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    Logon("ANN", "S-1-5-21-7-7-7-1002");
    EXPECT_EQ(drivers.journal->Lines(),
              (std::vector<std::string>{"network Clear", "file Clear", // BOB's entries withdrawn
                                        "network Clear", "file Clear",
                                        "file AddEntry 0 [C:\\A.EXE|C:\\ANN.EXE] []"}));
    // BOB's entry is gone from the slot altogether, not left there as withdrawn.
    EXPECT_EQ(FileOpening(), (std::vector<std::string>{"C:\\A.EXE", "C:\\ANN.EXE"}));
    EXPECT_EQ(engine.ReadEncodedValue(engine.LastUserKey(), "Name"), "ANN");
    std::string log = Log();
    EXPECT_LT(log.find("* Unapplying last user settings. *"), log.find("Current user [ANN]"));
}

TEST_F(StoreStory, ANewPackageWithdrawsWhatTheUserKeyRecordsAtTheNextLogon) {
    StartEngine();
    Store("3", kPackage);
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    // The user key remembers the version last applied. Store changes only the machine key, so at
    // the next logon 3 meets 4 and the old set is withdrawn though the user is the same.
    EXPECT_EQ(engine.ReadVersion(engine.UserRulesKey()), "3");

    Store("4", {{"FILEOPENING", "*_PC", "c:\\new.exe"}});
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    std::string log = Log();
    EXPECT_NE(log.find("* Unapplying old file settings. *"), std::string::npos) << log;
    EXPECT_EQ(drivers.journal->Lines(),
              (std::vector<std::string>{"network Clear", "file Clear", // the old set withdrawn
                                        "network Clear", "file Clear", "file AddEntry 0 [C:\\NEW.EXE] []"}));
    EXPECT_EQ(engine.ReadVersion(engine.UserRulesKey()), "4");
    // The user key was emptied and now records only the new set.
    CRegistry user;
    user.Open(engine.UserRulesKey().Handle(),
              engine.EncodeName("USER").str() + "\\" + engine.EncodeName("FILEOPENING").str(), 0,
              Common::KEY_READ);
    // This is the list saved by RunApplier; under version 3 the same value was
    // C:\A.EXE|C:\BOB.EXE.
    EXPECT_EQ(engine.ReadEncodedValue(user, "BOB"), "C:\\NEW.EXE");
}

TEST_F(StoreStory, SavedValuesAreReadAsTheirTargetsSay) {
    StartEngine();
    Store("3", {});
    // Written by hand: "*" under USER, and a value of three texts with an empty piece.
    CRegistry section;
    section.Open(engine.MachineKey().Handle(),
                 engine.EncodeName("USER").str() + "\\" + engine.EncodeName("FILEOPENING").str(), 1,
                 Common::KEY_ALL_ACCESS);
    // A * under USER is read as a machine entry whose target is this computer's name, WS1.
    engine.WriteEncodedValue(section, "*", "C:\\X.EXE");
    // Splits into A, B and C, with the empty piece dropped. Together with the * value that makes 4
    // entries; CAROL's value is not read for BOB.
    engine.WriteEncodedValue(section, "BOB", "a||b|c");
    engine.WriteEncodedValue(section, "CAROL", "C:\\CAROL.EXE");

    engine.SetCurrentUser(TestSupport::LoggedOnUser("BOB", "S-1-5-21-7-7-7-1001"));
    EXPECT_EQ(engine.ReadSavedSettings(engine.MachineKey(), "BOB", 1), 4u);
    EXPECT_EQ(FileOpening(), (std::vector<std::string>{"A", "B", "C", "C:\\X.EXE"}));
    EXPECT_EQ(engine.Stores().Slot(0).find("C:\\X.EXE")->second.scope, kScopeMachine);
    EXPECT_EQ(engine.Stores().Slot(0).find("C:\\X.EXE")->second.target, "WS1");
    EXPECT_EQ(engine.Stores().Slot(0).find("A")->second.scope, kScopeUser);
}

TEST_F(StoreStory, AStoreThatRefusesWritesDoesNotLoop) {
    StartEngine();
    Store("3", kPackage);
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    // From here on the registry refuses every change: the last user stays BOB.
    sqlite3* db = nullptr;
    // The triggers are put in through a second connection to the registry's database file. They
    // are part of the database, so the engine's own changes meet them as well.
    ASSERT_EQ(sqlite3_open((root / "registry.db").c_str(), &db), SQLITE_OK);
    for (const char* table : {"keys", "vals"})
        for (const char* change : {"INSERT", "UPDATE", "DELETE"}) {
            std::string sql = std::string("CREATE TRIGGER refuse_") + change + "_" + table + " BEFORE " +
                              change + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
    sqlite3_close(db);
    // The saved last user cannot be changed from BOB to ANN, so each new attempt sees the same
    // mismatch.
    Logon("ANN", "S-1-5-21-7-7-7-1002");
    std::string log = Log();
    EXPECT_NE(log.find("WARNING: The saved settings can not be updated, user settings were not applied."),
              std::string::npos)
        << log;
    // The engine withdraws four times, then gives up with the warning instead of trying for ever.
    EXPECT_EQ(Count(log, "* Unapplying last user settings. *"), 4);
}

TEST_F(StoreStory, MachineSettingsAreAppliedAtStart) {
    StartEngine();
    Store("5", kPackage);
    engine.Stop();

    StoryRules second;
    auto journal = TestSupport::InstallRecordingDrivers(second).journal;
    second.Start();
    EXPECT_EQ(second.AppliedVersion(), "5");
    // Nobody has logged on, so only the * line is applied and no user's line. The Load calls are
    // in the list because the journal is not reset after Start.
    EXPECT_EQ(journal->Lines(), (std::vector<std::string>{"file Load", "network Load", "network Clear",
                                                          "file Clear", "file AddEntry 0 [C:\\A.EXE] []"}));
    second.Stop();
}

TEST_F(StoreStory, AViolationIsRecordedAnnouncedAndReportedAtTheNextLogon) {
    StartEngine();
    Store("3", kPackage);
    Logon("BOB", "S-1-5-21-7-7-7-1001");
    engine.OnDriverMessage("202|*|C:\\A.EXE\n");
    // StoryRules does not replace the audit writer, so this text comes from the MESSAGE line of
    // the package.
    EXPECT_EQ(engine.announced, std::vector<std::string>{"Opening is blocked"});
    // A category without a MESSAGE line records but announces nothing.
    engine.OnDriverMessage("101|1|8080|8080\n");
    EXPECT_EQ(engine.announced.size(), 1u);
    // Read before the next logon, which takes the records out of the audit file and puts them in
    // the report under their category.
    const std::string audit = root.ReadFile("drives/c/Program Files/Morvik/Audit/Audit3.arl");
    EXPECT_EQ(audit.rfind("BOB|0|", 0), 0u) << audit;
    EXPECT_NE(audit.find("|C:\\A.EXE\r\n"), std::string::npos) << audit;

    Logon("BOB", "S-1-5-21-7-7-7-1001");
    // No archive password in this root: the report is left unpacked beside the archives.
    const std::string report = root.ReadFile("drives/c/Program Files/Morvik/Agent/Temp/Caps/$WS1000.arl");
    EXPECT_NE(report.find("[FILEOPENING]\r\n0=BOB|0|"), std::string::npos) << report;
    EXPECT_EQ(root.ReadFile("drives/c/Program Files/Morvik/Audit/Audit3.arl"), "");
}
