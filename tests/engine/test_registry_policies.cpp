// Registry policies and desktop restrictions: the values the definitions set
// and how a withdrawal undoes them, the special numbers, the "don't load" lists
// of both families, the NoDrives mask, and the "Policy" broadcast that windows
// of other processes hear.
#include "agent/layout.h"
#include "common/ini.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/messages/window.h"
#include "policies/entry.h"
#include "support/child_process.h"
#include "support/recording_drivers.h"
#include "support/registry_values.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"
#include "support/users.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
namespace fs = std::filesystem;

namespace {

// The user's hive is reached by name under HKEY_USERS, so what the definitions call HKCU is
// checked below this key rather than under HKEY_CURRENT_USER.
constexpr const char* kSid = "S-1-5-21-1";

// Definitions of every value type and special number; the keys are only named
// in the log.
constexpr const char* kDefinitions = R"(
[8200]
text=REG_CREE_VAL|HKLM|Software\Test|Text|REG_STRING|default
number=REG_CREE_VAL|HKCU|Software\Test|Number|REG_DATO_DWORD|7
binary=REG_CREE_VAL|HKU|.DEFAULT\Software\Test|Bin|REG_BINARY|1
none=REG_CREE_VAL|HKLM|Software\Test|None|REG_NONE|1
emptyField=REG_CREE_VAL|HKLM|Software\Skipped||REG_STRING|1
fiveFields=REG_CREE_VAL|HKLM|Software\Skipped|Five|REG_STRING
badRoot=REG_CREE_VAL|HKXX|Software\Skipped|Root|REG_STRING|1
[8201]
1=REG_CREE_VAL|HKLM|Software\Forms|Default|REG_STRING|default
[8202]
1=REG_CREE_VAL|HKLM|Software\Forms|Given|REG_STRING|default
[8203]
1=REG_CREE_VAL|HKLM|Software\Forms|TwoDashes|REG_STRING|default
[8204]
1=REG_CREE_VAL|HKLM|Software\Forms|TrailingDash|REG_STRING|default
[8080]
1=REG_CREE_VAL|HKCU|Software\Pol|NoControlPanel|REG_DATO_DWORD|1
[8081]
1=REG_CREE_VAL|HKCU|Software\Pol|NoDispCPL|REG_DATO_DWORD|1
[8091]
1=REG_CREE_VAL|HKCU|Software\Pol|AllowRun|REG_STRING|no
[8119]
1=REG_CREE_VAL|HKLM|System\USBSTOR|Start|REG_DATO_DWORD|4
[8128]
1=REG_CREE_VAL|HKCU|Software\Explorer|NoDrives|REG_BINARY|0
[8129]
1=REG_CREE_VAL|HKCU|Software\Explorer|NoDrives|REG_BINARY|0
[8133]
1=REG_CREE_VAL|HKLM|Software\Pol|Flags|REG_BINARY|17
)";

// Relative to the user's root: each value name here is an applet file, and the data "No" keeps it
// from being loaded.
constexpr const char* kDontLoad = "Control Panel\\don't load";

// Turns a Windows path into the place on the host disk that stands for it. A path that does not
// resolve fails the test but does not stop it.
fs::path Host(const CAnsiString& windows) {
    Platform::ResolvedPath resolved;
    EXPECT_EQ(Platform::ResolvePath(windows.str(), resolved), 0u) << windows.str();
    return resolved.host;
}

using TestSupport::ValueOf;

// A missing key gives the same empty list as a key without values, so a test that must tell them
// apart asks KeyExists as well.
std::vector<std::string> ValueNames(Common::HKEY root, const std::string& key) {
    Common::CRegistry open;
    try {
        open.Open(root, key, 0, Common::KEY_READ);
    } catch (const Common::CStructException&) {
        return {};
    }
    Common::CMyList<CAnsiString> names;
    open.ListValues(names);
    std::vector<std::string> list;
    names.ForEach([&](const CAnsiString& name) { list.push_back(name.str()); });
    return list;
}

bool KeyExists(Common::HKEY root, const std::string& key) {
    Common::CRegistry open;
    try {
        open.Open(root, key, 0, Common::KEY_READ);
    } catch (const Common::CStructException&) {
        return false;
    }
    return true;
}

class RegistryPoliciesTest : public ::testing::Test {
protected:
    // A machine of the family with removable drives A: and E: (and Z:, which
    // the drive mask never reaches), a CD-ROM drive D:, and the user ALICE.
    void Machine(const char* family = "NT") {
        root.WriteFile(
            "secrets.ini",
            "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n");
        root.WriteFile("machine.ini",
                       std::string("[System]\nFamily=") + family +
                           "\n[Drives]\nA=removable\nC=fixed\nD=cdrom\nE=removable\nZ=removable\n");
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
        InitAgentFolder();
        InitBaseFolder();
        DeriveFolders();
        systemFolder = Host(Common::CDirectory(Common::CDirectory::SystemFolder).Path());
        fs::create_directories(systemFolder);
        engine.Log().Open((root / "Rules.log").string());
        engine.MachineKey().Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1,
                                 Common::KEY_ALL_ACCESS);
        engine.SetCurrentUser(TestSupport::LoggedOnUser("ALICE", kSid));
        engine.OpenUserKeys(); // the user's root and rules key, as at a logon
        engine.ResetApplied(); // opens the last-user key
        drivers = TestSupport::InstallRecordingDrivers(engine);
        logStart = Log().size();
    }
    void TearDown() override { ReloadInstallationLayout(); }

    // The definitions archive in the base folder, holding the text as Policies.rls.
    void Definitions(const std::string& text = kDefinitions) {
        const fs::path source = root / "work/Policies.rls";
        root.WriteFile("work/Policies.rls", text);
        // The member is named Policies.rls whatever the path of its source. A failed assertion
        // here leaves only this helper, and the test itself runs on.
        ASSERT_EQ(TestSupport::MakeZip(Host(BaseFolder().Combine("Policies.rls")),
                                       "with zipfile.ZipFile(path, 'w') as z:\n"
                                       "    z.write('" +
                                           source.string() + "', 'Policies.rls')\n"),
                  0);
    }

    // State 1 is an active entry and 0 a withdrawn one. The text is a policy number, optionally
    // followed by "-" and a value, as in "8202-300".
    void Add(const char* text, std::int32_t state = 1) {
        engine.Stores().Insert(MakeEntry(state, "POL_REG", "*", text, kScopeMachine));
    }
    // The entries stay in the store with state 0. Removing them instead would leave the applier
    // nothing to tell it which policies to undo.
    void WithdrawAll() { engine.Stores().SetAllStates(0); }

    // Runs the registry row alone, with the slot and section from the engine's own table. The
    // result is the number of active entries handled, so it is 0 after a withdrawal even though
    // values were changed.
    std::uint32_t Apply() {
        const CRules::ApplierRow& row = CRules::kAppliers[CRules::kApplyRegistryPolicies];
        return (engine.*row.applier)(row.storeSlot, row.section);
    }

    // What the log got since the machine was set up.
    std::string Log() const {
        return fs::exists(root / "Rules.log") ? root.ReadFile("Rules.log").substr(logStart) : "";
    }
    std::string User(const std::string& key) const { return std::string(kSid) + "\\" + key; }

    // Declared first and so destroyed last: the engine, with its log and keys, is gone before the
    // folder they live in.
    TestSupport::TempRoot root;
    CRules engine;
    TestSupport::RecordingDrivers drivers;
    fs::path systemFolder;
    std::size_t logStart = 0;
};

TEST_F(RegistryPoliciesTest, ValuesAreWrittenByTypeAndEveryOneIsDeletedOnWithdrawal) {
    Machine();
    Definitions();
    // A binary and a typeless value are written by nobody, but withdrawn all the same.
    {
        // The definition gives Bin the data 1, so the 9 written here shows whether applying has
        // touched it.
        Common::CRegistry key;
        key.Open(Common::HKEY_USERS, ".DEFAULT\\Software\\Test", 1, Common::KEY_ALL_ACCESS);
        key.WriteBinary4("Bin", 9);
        Common::CRegistry other;
        other.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Test", 1, Common::KEY_ALL_ACCESS);
        other.WriteRaw("None", 0, nullptr, 0);
    }
    for (const char* text : {"8200", "8201", "8202-300", "8203-1-2", "8204-", "9999"})
        Add(text);

    // Run through ApplyAll: the registry row is wired in.
    EXPECT_EQ(engine.ApplyAll(), 6u);
    // The entry 8200 has no value of its own, so the last field of the definition is written.
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "sz default");
    // The HKCU line ends up below the user's SID, through the root key that Machine opened.
    EXPECT_EQ(ValueOf(Common::HKEY_USERS, User("Software\\Test"), "Number"), "dword 7");
    EXPECT_EQ(ValueOf(Common::HKEY_USERS, ".DEFAULT\\Software\\Test", "Bin"), "bin 9");
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "None"), "type 0");
    // Lines with an empty field, five fields or an unknown root are skipped.
    EXPECT_FALSE(KeyExists(Common::HKEY_LOCAL_MACHINE, "Software\\Skipped"));
    // "N" takes the default data, "N-V" the value; any other "-" has no effect.
    EXPECT_EQ(ValueNames(Common::HKEY_LOCAL_MACHINE, "Software\\Forms"),
              (std::vector<std::string>{"Default", "Given"}));
    // The part after the dash replaces the data in the definition: "8202-300" writes 300, not
    // "default".
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Forms", "Given"), "sz 300");
    // The definitions were unpacked for the run only, and nothing failed.
    EXPECT_FALSE(fs::exists(Host(PoliciesFile())));
    EXPECT_EQ(Log(), "");
    // All six texts are recorded as they were given, even 9999, which has no definition, and the
    // two whose dashes make them write nothing. They count in the 6 above for the same reason.
    const auto saved = TestSupport::DecipheredSettings(engine, engine.UserRulesKey());
    EXPECT_EQ(saved.at("USER\\POL_REG\\ALICE"), "|8200|8201|8202-300|8203-1-2|8204-|9999|");

    WithdrawAll();
    EXPECT_EQ(engine.ApplyAll(), 0u);
    // The withdrawal goes by the definition lines and not by what was written, so Bin and None
    // disappear too, although applying had left them alone.
    EXPECT_EQ(ValueNames(Common::HKEY_LOCAL_MACHINE, "Software\\Test"), std::vector<std::string>{});
    EXPECT_EQ(ValueNames(Common::HKEY_USERS, User("Software\\Test")), std::vector<std::string>{});
    EXPECT_EQ(ValueNames(Common::HKEY_USERS, ".DEFAULT\\Software\\Test"), std::vector<std::string>{});
    EXPECT_EQ(ValueNames(Common::HKEY_LOCAL_MACHINE, "Software\\Forms"), std::vector<std::string>{});
    EXPECT_EQ(TestSupport::DecipheredSettings(engine, engine.LastUserKey()).count("USER\\POL_REG\\ALICE"),
              0u);
}

TEST_F(RegistryPoliciesTest, WithoutTheArchiveNothingIsAppliedAndAnEmptySlotDoesNotLook) {
    Machine();
    // No archive: an empty slot does not look for it.
    EXPECT_EQ(Apply(), 0u);
    EXPECT_EQ(Log(), "");

    Add("8200");
    // The entry is active, yet the count is 0: without definitions the run ends before anything is
    // written or recorded, and the log line names the archive it looked for.
    EXPECT_EQ(Apply(), 0u);
    EXPECT_NE(Log().find("Applying policies. " + BaseFolder().Combine("Policies.rls").str()),
              std::string::npos)
        << Log();
    EXPECT_FALSE(KeyExists(Common::HKEY_LOCAL_MACHINE, "Software\\Test"));
    EXPECT_EQ(TestSupport::DecipheredSettings(engine, engine.UserRulesKey()).size(), 0u);

    // A user's HKCU line while no user's root is open is skipped; the others run.
    Definitions();
    engine.UserRootKey().Close();
    // The count is of entries, not of lines: 8200 still counts as one although its HKCU line was
    // passed over.
    EXPECT_EQ(Apply(), 1u);
    EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "Software\\Test", "Text"), "sz default");
    EXPECT_FALSE(KeyExists(Common::HKEY_USERS, User("Software\\Test")));
}

TEST_F(RegistryPoliciesTest, SpecialNumbersOnAndOff) {
    Machine();
    Definitions();
    // The two applets differ in case to show that the search for *.cpl ignores it, while the value
    // names keep the spelling of the files. WriteFile takes paths relative to the root, hence the
    // conversion.
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "desk.cpl", "");
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "MAIN.CPL", "");
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "notes.txt", "");
    for (const char* text : {"8080", "8081", "8091", "8128", "8129", "8133-5"})
        Add(text);
    // Withdrawal does not simply delete everything: AllowRun is set to "yes", NoDrives goes back
    // to 0 and Flags keeps its 5. The entries 8128 and 8129 share NoDrives, one for each drive
    // type, so the second must keep the bits of the first: 17 for A: and E: plus 8 for D: makes
    // 25.
    struct Expected {
        Common::HKEY root;
        std::string key;
        const char* name;
        const char* active;
        const char* withdrawn;
    } expected[] = {
        {Common::HKEY_USERS, User("Software\\Pol"), "NoControlPanel", "dword 1", "-"},
        {Common::HKEY_USERS, User("Software\\Pol"), "NoDispCPL", "dword 1", "-"},
        {Common::HKEY_USERS, User(kDontLoad), "desk.cpl", "sz No", "-"},
        {Common::HKEY_USERS, User(kDontLoad), "MAIN.CPL", "sz No", "-"},
        {Common::HKEY_USERS, User("Software\\Pol"), "AllowRun", "sz no", "sz yes"},
        // A: and E: removable (bits 0 and 4), D: a CD-ROM drive (bit 3).
        {Common::HKEY_USERS, User("Software\\Explorer"), "NoDrives", "bin 25", "bin 0"},
        {Common::HKEY_LOCAL_MACHINE, "Software\\Pol", "Flags", "bin 5", "bin 5"},
    };
    EXPECT_EQ(Apply(), 6u);
    for (const Expected& e : expected)
        EXPECT_EQ(ValueOf(e.root, e.key, e.name), e.active) << e.name;
    EXPECT_EQ(ValueNames(Common::HKEY_USERS, User(kDontLoad)).size(), 2u); // no notes.txt
    WithdrawAll();
    EXPECT_EQ(Apply(), 0u);
    for (const Expected& e : expected)
        EXPECT_EQ(ValueOf(e.root, e.key, e.name), e.withdrawn) << e.name;
    EXPECT_EQ(Log(), "");
}

// The first application saves the old number in Startbak; the withdrawal writes it back to Start
// and deletes the backup. With no number before, the withdrawal leaves 0 rather than removing the
// value.
TEST_F(RegistryPoliciesTest, Policy8119RestoresTheNumberFromBeforeItsFirstApplication) {
    Machine();
    Definitions();
    struct Case {
        const char* name;
        std::optional<Platform::DWORD> before;
        const char* entry;
        const char* applied;
        const char* restored;
    } cases[] = {
        {"3 before", 3u, "8119", "dword 4", "dword 3"},
        {"with a value of its own", 3u, "8119-2", "dword 2", "dword 3"},
        {"nothing before", std::nullopt, "8119", "dword 4", "dword 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, "System\\USBSTOR", 1, Common::KEY_ALL_ACCESS);
        // Clears Start and any Startbak of the case before, since a leftover backup would be taken
        // for the number to restore.
        key.DeleteTree();
        if (c.before)
            key.WriteDword("Start", *c.before);
        engine.ClearEntryStores();
        Add(c.entry);
        // Applied twice (a second logon): the backup keeps the first number.
        Apply();
        // If this second run made a new backup, it would save the 4 it had just written, and the
        // withdrawal would restore 4 instead of 3.
        Apply();
        EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "System\\USBSTOR", "Start"), c.applied);
        WithdrawAll();
        Apply();
        EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "System\\USBSTOR", "Start"), c.restored);
        EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "System\\USBSTOR", "Startbak"), "-");
        // Withdrawn again, with no backup left: the restored number stays.
        Apply();
        EXPECT_EQ(ValueOf(Common::HKEY_LOCAL_MACHINE, "System\\USBSTOR", "Start"), c.restored);
    }
}

TEST_F(RegistryPoliciesTest, NtAppletsGoIntoTheUsersDontLoadKey) {
    Machine("NT");
    // The display applet on, then off: nothing is left.
    engine.SetDisplayApplet(true);
    EXPECT_EQ(ValueOf(Common::HKEY_USERS, User(kDontLoad), "Desk.cpl"), "sz No");
    engine.SetDisplayApplet(false);
    EXPECT_EQ(ValueNames(Common::HKEY_USERS, User(kDontLoad)), std::vector<std::string>{});
    // No *.CPL in the system folder: nothing changes.
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "readme.txt", "");
    // The folder holds only readme.txt at this point, so there is no applet to list.
    engine.SetControlPanelApplets(true);
    EXPECT_EQ(ValueNames(Common::HKEY_USERS, User(kDontLoad)), std::vector<std::string>{});
    // Without the user's root, neither touches the registry.
    engine.UserRootKey().Close();
    {
        // The engine's handle is closed, so the test opens the hive itself and empties it; a
        // "don't load" key found later could then only come from the two calls below.
        Common::CRegistry key;
        key.Open(Common::HKEY_USERS, kSid, 0, Common::KEY_ALL_ACCESS);
        key.DeleteTree();
    }
    // With an applet present, the missing key is due to the closed user root and not to an empty
    // folder.
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "desk.cpl", "");
    engine.SetDisplayApplet(true);
    engine.SetControlPanelApplets(true);
    EXPECT_FALSE(KeyExists(Common::HKEY_USERS, User(kDontLoad)));
    EXPECT_EQ(Log(), "");
}

TEST_F(RegistryPoliciesTest, NineXAppletsGoIntoControlIniAndItsAbsenceIsAWarning) {
    Machine("9x");
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "desk.cpl", "");
    root.WriteFile(systemFolder.lexically_relative(root.Path()) / "timedate.cpl", "");
    const CAnsiString controlIni = WindowsFolder().Combine("CONTROL.INI");

    // Without CONTROL.INI: a warning each, and no file made anywhere.
    engine.SetDisplayApplet(true);
    engine.SetControlPanelApplets(true);
    const std::string log = Log();
    std::size_t warnings = 0;
    // The search resumes one character after each hit, so both calls' warnings are counted.
    for (std::size_t at = log.find("WARNING: Control.ini file not found."); at != std::string::npos;
         at = log.find("WARNING: Control.ini file not found.", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << log;
    EXPECT_FALSE(fs::exists(Host(controlIni)));

    // The entry other.cpl belongs to no file in the system folder; it is there to show that
    // switching the applets back on removes only their own lines.
    root.WriteFile(Host(controlIni).lexically_relative(root.Path()), "[don't load]\nother.cpl=no\n");
    engine.SetDisplayApplet(true);
    EXPECT_EQ(Common::ReadIniValue(controlIni, "don't load", "Desk.cpl", "").str(), "no");
    engine.SetDisplayApplet(false);
    // An empty answer could also mean an empty value; the count of one line at the end of the test
    // settles that the entries are really gone.
    EXPECT_EQ(Common::ReadIniValue(controlIni, "don't load", "Desk.cpl", "").str(), "");
    engine.SetControlPanelApplets(true);
    EXPECT_EQ(Common::ReadIniValue(controlIni, "don't load", "timedate.cpl", "").str(), "no");
    EXPECT_EQ(Common::ReadIniValue(controlIni, "don't load", "desk.cpl", "").str(), "no");
    engine.SetControlPanelApplets(false);
    Common::CMyList<Common::CIniSectionData> left;
    EXPECT_EQ(Common::ReadIniSection(controlIni, "don't load", left), 1u); // other.cpl stays
}

TEST_F(RegistryPoliciesTest, DriveHidingSetsAndClearsExactlyTheDrivesOfTheType) {
    Machine();
    // Bit 0 stands for A:, bit 1 for B: and so on, so A: and E: give 1 + 16 = 17.
    constexpr Platform::DWORD kRemovable = 1u << 0 | 1u << 4; // A:, E:; never Z:
    constexpr Platform::DWORD kC = 1u << 2;
    // Types 2 and 5 are the Windows drive types for removable and CD-ROM. On adds the bits of the
    // type and off clears them, leaving the others: with C: (4), on gives 4 + 17 = 21 and off
    // gives 4 again; the CD-ROM drive D: gives 4 + 8 = 12.
    struct Case {
        const char* name;
        std::optional<Platform::DWORD> before; // 4 bytes of binary
        bool twoBytes;                         // a value of another size
        Platform::DWORD type;
        bool on;
        const char* after;
    } cases[] = {
        {"missing, on: the mask alone", std::nullopt, false, 2, true, "bin 17"},
        {"missing, off: 0", std::nullopt, false, 2, false, "bin 0"},
        {"C: kept, on", kC, false, 2, true, "bin 21"},
        {"C: kept, off", kC | kRemovable, false, 2, false, "bin 4"},
        {"CD-ROM", kC, false, 5, true, "bin 12"},
        {"of another size", std::nullopt, true, 2, true, "bin 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Common::CRegistry key;
        key.Open(Common::HKEY_USERS, User("Software\\Explorer"), 1, Common::KEY_ALL_ACCESS);
        // The cases share one value, so each starts by removing what the last one left.
        key.DeleteValue("NoDrives");
        if (c.before)
            key.WriteBinary4("NoDrives", *c.before);
        if (c.twoBytes) {
            // Were these bits kept, the result would hold far more than 17: a value that is not
            // four bytes long counts as 0 and is replaced by one that is.
            const Platform::BYTE two[2] = {0xFF, 0xFF};
            key.WriteRaw("NoDrives", Common::REG_BINARY, two, 2);
        }
        engine.SetDriveHiding(key, c.type, c.on);
        EXPECT_EQ(ValueOf(Common::HKEY_USERS, User("Software\\Explorer"), "NoDrives"), c.after);
    }
    // Never opened, as a key is when no user is logged on.
    Common::CRegistry closed;
    engine.SetDriveHiding(closed, 2, true); // nothing to write into, and no error
    EXPECT_EQ(Log(), "");
}

TEST_F(RegistryPoliciesTest, AWindowOfAnotherProcessHearsThePolicyChange) {
    Machine();
    Definitions();
    Add("8201");
    // The child must have its window before the policy is applied, as a broadcast reaches only
    // windows that exist. It therefore sends 'r' once the window is made, and the test waits for
    // that before calling Apply.
    TestSupport::ChildProcess listener([](TestSupport::ChildProcess& self) {
        // Static because the window procedure has to be a plain function pointer, and a lambda
        // that captures a local cannot become one.
        static std::string section;
        Platform::WNDCLASS record;
        record.lpfnWndProc = [](Platform::HWND window, Platform::UINT message, Platform::WPARAM wParam,
                                Platform::LPARAM lParam) -> Platform::LRESULT {
            // The message carries the name of the changed section as a pointer, which may be 0.
            // The text is copied at once, since the pointer is only good while the message is
            // being handled.
            if (message == Platform::WM_WININICHANGE && lParam != 0) {
                section = reinterpret_cast<const char*>(lParam);
                Platform::PostQuitMessage(0);
            }
            return Platform::DefWindowProc(window, message, wParam, lParam);
        };
        record.lpszClassName = "Test.PolicyListener";
        Platform::RegisterClass(record);
        if (Platform::CreateWindowEx(0, "Test.PolicyListener", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr) == nullptr)
            return 1;
        self.Send('r');
        Platform::MSG message;
        // The loop ends on the quit message, for which GetMessage returns 0, and also on its error
        // result of -1.
        while (Platform::GetMessage(&message, nullptr, 0, 0) > 0)
            Platform::DispatchMessage(&message);
        // This becomes the exit code that Wait returns: 0 for the expected section, 2 for another
        // one, and 1 above if no window could be made.
        return section == "Policy" ? 0 : 2;
    });
    ASSERT_EQ(listener.Receive(), 'r');
    EXPECT_EQ(Apply(), 1u);
    EXPECT_EQ(listener.Wait(), 0);
}

} // namespace
