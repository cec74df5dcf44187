#include "agent/layout.h"
#include "common/exception.h"
#include "common/registry.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/security.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/machine/root.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace Rules;
using Common::CAnsiString;
using Platform::DWORD;

namespace {

// The same file name in two places: beside the program and in the Windows folder. GetInstallValue
// asks the Windows one first.
const char* const kExeIni = "drives/c/Program Files/Morvik/DIDazu.ini";
const char* const kWindowsIni = "drives/c/WINDOWS/DIDazu.ini";

// A fresh machine root, with the layout read again from it.
class LayoutTest : public ::testing::Test {
protected:
    // root_ is constructed before this body runs, so machine.ini lands in the fresh root.
    LayoutTest() { Reload("[System]\nComputerName=WS01\n"); }

    // Writes machine.ini into the current machine root (the innermost TempRoot).
    static void Reload(const std::string& machineIni) {
        // Truncating drops the settings of an earlier call, so each call states the whole machine.
        std::ofstream(Platform::MachineRoot() / "machine.ini", std::ios::binary | std::ios::trunc)
            << machineIni;
        // The facts come first, since the layout takes its paths from them.
        Platform::ReloadMachineFacts();
        ReloadInstallationLayout();
    }

    // Writes the raw bytes with a type of the caller's choice, which lets a test store a value of
    // the wrong type. The size includes the terminating zero, as registry strings are stored.
    void SetSetup(const char* name, const std::string& text, DWORD type = Common::REG_SZ) {
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, kSetupKey, 1, Common::KEY_ALL_ACCESS);
        key.WriteRaw(name, type, reinterpret_cast<const Common::BYTE*>(text.c_str()),
                     static_cast<DWORD>(text.size() + 1));
    }

    static std::filesystem::path Host(const CAnsiString& windowsPath) {
        Platform::ResolvedPath resolved;
        EXPECT_EQ(Platform::ResolvePath(windowsPath.str(), resolved), 0u) << windowsPath.str();
        return resolved.host;
    }

    TestSupport::TempRoot root_;
};

} // namespace

// Covers the state before any Init call: the program and Windows folders are already known, while
// the base folder and the task file are still empty.
TEST_F(LayoutTest, FirstUsePathsComeFromTheMachine) {
    EXPECT_EQ(WindowsFolder().Path(), "C:\\WINDOWS");
    EXPECT_EQ(ExeFolder().Path(), "C:\\Program Files\\Morvik");
    EXPECT_EQ(AgentSettingsFile(), "C:\\WINDOWS\\DIDazu.ini");
    // Until the engine starts, the agent folder is the bare name and the rest is unknown.
    EXPECT_TRUE(AgentFolder().Path().Same("Agent"));
    EXPECT_TRUE(BaseFolder().Path().IsEmpty());
    EXPECT_TRUE(TaskFile().IsEmpty());

    // The Exe setting names the program file; its folder becomes ExeFolder. Drive D is declared
    // along with C because the path lies on it.
    Reload("[Paths]\nExe=D:\\Tools\\Agent\\Rules.exe\n[Drives]\nC=fixed\nD=fixed\n");
    EXPECT_EQ(ExeFolder().Path(), "D:\\Tools\\Agent");
}

TEST_F(LayoutTest, BaseAndAgentFoldersFromTheInstallValues) {
    // An unset optional writes no registry value, while "" writes an empty one; a null ini pointer
    // makes no file. So "absent" and "empty" are separate cases.
    struct Case {
        const char* name;
        std::optional<std::string> setupPath, setupLogs;
        const char* windowsIni; // DIDazu.ini in the Windows folder
        const char* exeIni;     // DIDazu.ini beside the program
        const char* base;
        const char* agent;
    } cases[] = {
        {"nothing anywhere",
         {},
         {},
         nullptr,
         nullptr,
         "C:\\Program Files\\Morvik",
         "C:\\Program Files\\Morvik\\Agent"},
        {"Logs is agent in lower case",
         {},
         "agent",
         nullptr,
         nullptr,
         "C:\\Program Files\\Morvik",
         "C:\\Program Files\\Morvik\\Agent"},
        {"a token path", "(PROG)\\X", "(win)\\Logs", nullptr, nullptr, "C:\\Program Files\\X",
         "C:\\WINDOWS\\LOGS"},
        {"the registry first", "C:\\Reg", "C:\\Reg\\Logs", "[SUITE]\nPath=C:\\Win\nLogs=C:\\Win\\Logs\n",
         nullptr, "C:\\REG", "C:\\REG\\LOGS"},
        {"an empty registry value does not count", "", "", "[SUITE]\nPath=C:\\Win\nLogs=C:\\Win\\Logs\n",
         nullptr, "C:\\WIN", "C:\\WIN\\LOGS"},
        {"the Windows folder's file before the program's",
         {},
         {},
         "[SUITE]\nPath=C:\\Win\n",
         "[SUITE]\nPath=C:\\Exe\nLogs=C:\\Exe\\Logs\n",
         "C:\\WIN",
         "C:\\EXE\\LOGS"},
        {"the program's file alone",
         {},
         {},
         nullptr,
         "[suite]\nPATH=C:\\Exe\nlogs=Agent\n",
         "C:\\EXE",
         "C:\\Program Files\\Morvik\\Agent"},
    };
    // Each value is looked up by itself. With Path in the Windows file and both values in the
    // program's file, the base is C:\WIN but the agent folder is C:\EXE\LOGS.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A root inside the fixture's root: it is the current one until the end of the pass, so it
        // must exist before Reload and the writes below, and nothing carries over to the next
        // case.
        TestSupport::TempRoot fresh;
        Reload("[System]\nComputerName=WS01\n");
        fresh.WriteProgramFolders(); // "(PROG)" reads the registry
        if (c.setupPath)
            SetSetup("Path", *c.setupPath);
        if (c.setupLogs)
            SetSetup("Logs", *c.setupLogs);
        if (c.windowsIni)
            fresh.WriteFile(kWindowsIni, c.windowsIni);
        if (c.exeIni)
            fresh.WriteFile(kExeIni, c.exeIni);

        // The Init call returns the folder it has set, and the plain getter must give the same one
        // afterwards.
        EXPECT_EQ(InitBaseFolder().Path(), c.base);
        EXPECT_EQ(BaseFolder().Path(), c.base);
        // The word Agent stands for a folder below the program folder and not below the base: in
        // the last case the base is C:\EXE, yet the agent folder is C:\Program Files\Morvik\Agent.
        EXPECT_EQ(InitAgentFolder().Path(), c.agent);
        EXPECT_EQ(AgentFolder().Path(), c.agent);
        EXPECT_TRUE(AgentFolder().Exists());
    }
}

TEST_F(LayoutTest, OnlyAStringSetupValueCounts) {
    root_.WriteFile(kWindowsIni, "[SUITE]\nPath=C:\\FromIni\n");
    // A value of type REG_EXPAND_SZ is passed over as if it were absent, so the ini file supplies
    // the path. Writing the same name as REG_SZ below makes the registry win.
    SetSetup("Path", "C:\\Expandable", Common::REG_EXPAND_SZ);
    EXPECT_EQ(GetInstallValue("Path"), "C:\\FromIni");
    SetSetup("Path", "C:\\Plain");
    EXPECT_EQ(GetInstallValue("Path"), "C:\\Plain");
    EXPECT_TRUE(GetInstallValue("Missing").IsEmpty());

    Common::CRegistryValue value;
    ReadSetupValue("Path", value);
    EXPECT_EQ(value.type, Common::REG_SZ);
    // The 8 characters of C:\Plain and the terminating zero.
    EXPECT_EQ(value.size, 9u);
    // Reuses the filled object on purpose: a missing value must clear type, size and data, and not
    // leave those of the previous read.
    ReadSetupValue("Missing", value);
    EXPECT_EQ(value.type, 0);
    EXPECT_EQ(value.size, 0u);
    EXPECT_EQ(value.data, nullptr);
}

TEST_F(LayoutTest, DerivedPathsAndTheFoundationsFolders) {
    SetSetup("Path", "C:\\Data");
    SetSetup("Logs", "C:\\Data\\Logs");
    InitAgentFolder();
    InitBaseFolder();
    // Needs both Init calls before it: Profiles, Audit and Task.ini hang on the base folder, Temp
    // and User.ini on the agent folder, and Rules and Caps on Temp.
    DeriveFolders();
    EXPECT_EQ(ProfilesFolder().Path(), "C:\\DATA\\Profiles");
    EXPECT_EQ(AuditFolder().Path(), "C:\\DATA\\Audit");
    EXPECT_EQ(TaskFile(), "C:\\DATA\\Task.ini");
    EXPECT_EQ(TempFolder().Path(), "C:\\DATA\\LOGS\\Temp");
    EXPECT_EQ(RulesFolder().Path(), "C:\\DATA\\LOGS\\Temp\\Rules");
    EXPECT_EQ(CapsFolder().Path(), "C:\\DATA\\LOGS\\Temp\\Caps");
    EXPECT_EQ(RulesFile(), "C:\\DATA\\LOGS\\Temp\\Rules\\Rules.rls");
    EXPECT_EQ(PoliciesFile(), "C:\\DATA\\LOGS\\Temp\\Rules\\Policies.rls");
    EXPECT_EQ(UserFile(), "C:\\DATA\\LOGS\\User.ini");
    // The Common getters must give the same paths as the layout, or the two modules would work on
    // different files.
    EXPECT_EQ(Common::RulesFolderPath(), RulesFolder().Path());
    EXPECT_EQ(Common::TaskFilePath(), TaskFile());
    // Nothing but the agent folder is made.
    EXPECT_FALSE(TempFolder().Exists());
    EXPECT_FALSE(AuditFolder().Exists());
}

TEST_F(LayoutTest, AgentFolderIsMadeHidden) {
    SetSetup("Logs", "C:\\Deep\\Er\\Agent");
    CAnsiString agent = InitAgentFolder().Path();
    // None of the three levels exists beforehand; each one made on the way must be hidden, not
    // just the last.
    for (const char* level : {"C:\\Deep", "C:\\Deep\\Er", "C:\\Deep\\Er\\Agent"}) {
        DWORD attributes = Platform::GetFileAttributes(level);
        // Has to stop the test here: the invalid value has all bits set, as in Win32, so both flag
        // checks below would pass on it.
        ASSERT_NE(attributes, Platform::INVALID_FILE_ATTRIBUTES) << level;
        EXPECT_TRUE(attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) << level;
        EXPECT_TRUE(attributes & Platform::FILE_ATTRIBUTE_HIDDEN) << level;
    }
}

TEST_F(LayoutTest, AgentFolderThatCannotBeMadeRaisesAndStaysSet) {
    // A plain file takes the name of the parent folder, so C:\Blocked\Agent can't be created.
    root_.WriteFile("drives/c/Blocked", "a file where a folder should be");
    SetSetup("Logs", "C:\\Blocked\\Agent");
    try {
        InitAgentFolder();
        FAIL() << "no exception";
    } catch (const Common::CStructException& error) {
        EXPECT_NE(error.Context().str().find("Directory:"), std::string::npos) << error.Report().str();
        EXPECT_NE(error.Context().str().find("Creating directory."), std::string::npos);
    }
    // The path is set before the folder is made, so it stays after the exception; a caller can't
    // take a set path as proof that the folder exists.
    EXPECT_EQ(AgentFolder().Path(), "C:\\BLOCKED\\AGENT");
}

namespace {

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Gives the users group read, write and search on the folder, inherited by what
// is made in it, as earlier versions of the agent did.
bool GrantUsersTheOldWay(const std::filesystem::path& folder) {
    acl_t acl = acl_from_text("u::rwx,g::rwx,g:users:rwx,m::rwx,o::r-x");
    bool ok = acl != nullptr && acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl) == 0 &&
              acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
    if (acl != nullptr)
        acl_free(acl);
    return ok;
}

} // namespace

TEST_F(LayoutTest, RepairMakesARootLaidOutTheOldWayTheAgentsOwn) {
    if (getgrnam("users") == nullptr || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and a group named users";
    Reload("[Security]\nUsersGroup=users\n");
    SetSetup("Path", "C:\\Program Files\\Morvik");
    const mode_t umaskBefore = ::umask(022);
    const std::filesystem::path agent = Host(InitAgentFolder().Path());
    InitBaseFolder();
    DeriveFolders();
    const bool acls = GrantUsersTheOldWay(agent);
    ::chmod(agent.c_str(), 0777);
    std::filesystem::create_directories(agent / "Temp/Rules");
    ::chmod((agent / "Temp").c_str(), 0777);
    std::ofstream(agent / "Rules.log") << "a line\n";
    std::ofstream(root_ / "secrets.ini") << "[Secrets]\n";
    ::chmod((root_ / "secrets.ini").c_str(), 0644);
    ::chmod((root_ / "registry.db").c_str(), 0644);
    const std::filesystem::path profiles = Host(ProfilesFolder().Path());
    std::filesystem::create_directories(profiles);
    std::ofstream(profiles / "Settings.bin") << "PASSWORD=x\n";
    std::filesystem::create_directories(root_ / "mutexes");
    std::ofstream(root_ / "mutexes/MV Agent Mutex.lock") << "";
    ASSERT_EQ(::chown((root_ / "mutexes/MV Agent Mutex.lock").c_str(), 64123, 100), 0);
    const std::filesystem::path program = Host(WindowsFolder().Combine("Haltapp.exe"));
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0775);
    // A level on the way to the agent's folders, and a folder of the drive that is none of the agent's.
    const std::filesystem::path programFiles = agent.parent_path().parent_path();
    ::chmod(programFiles.c_str(), 0777);
    const std::filesystem::path shared = root_ / "drives/c/Shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    // A second name of a file of the system, planted while the folder was open.
    std::ofstream(root_ / "system.conf") << "kept\n";
    ::chmod((root_ / "system.conf").c_str(), 0644);
    std::filesystem::create_hard_link(root_ / "system.conf", agent / "planted.conf");
    ::umask(umaskBefore);

    const std::vector<std::string> changes = RepairInstallation();
    std::string all;
    for (const std::string& line : changes)
        all += line + "\n";
    // One line per thing changed, naming it.
    for (const std::filesystem::path& changed :
         {programFiles, agent, agent / "Temp", agent / "Rules.log", root_ / "secrets.ini",
          root_ / "registry.db", profiles / "Settings.bin", root_ / "mutexes/MV Agent Mutex.lock", program})
        EXPECT_NE(all.find(changed.string() + ": "), std::string::npos) << changed << "\n" << all;
    if (acls) {
        EXPECT_NE(all.find(agent.string() + ": the users group's access entry removed"), std::string::npos)
            << all;
    }

    struct Expected {
        std::filesystem::path path;
        mode_t mode;
    };
    for (const Expected& expected : std::vector<Expected>{{agent, 0755},
                                                          {agent / "Temp", 0755},
                                                          {agent / "Rules.log", 0600},
                                                          {root_ / "secrets.ini", 0600},
                                                          {root_ / "registry.db", 0600},
                                                          {profiles / "Settings.bin", 0600},
                                                          {root_ / "mutexes", 0700},
                                                          {root_ / "mutexes/MV Agent Mutex.lock", 0600},
                                                          {program, 0755},
                                                          {programFiles, 0755},
                                                          {shared, 0777}})
        EXPECT_EQ(ModeOf(expected.path), expected.mode) << expected.path;
    struct stat lock {};
    ::stat((root_ / "mutexes/MV Agent Mutex.lock").c_str(), &lock);
    EXPECT_EQ(lock.st_uid, 0u);
    EXPECT_FALSE(Platform::UsersHaveFolderAccess(AgentFolder().Path().str()));

    EXPECT_NE(all.find((agent / "planted.conf").string() + ": left alone, a file with 2 names"),
              std::string::npos)
        << all;
    EXPECT_EQ(ModeOf(root_ / "system.conf"), 0644u);
    std::filesystem::remove(agent / "planted.conf");

    // All is right now: nothing more to say.
    EXPECT_EQ(RepairInstallation(), std::vector<std::string>());
}

TEST_F(LayoutTest, NoUsersGroupLeavesTheFolderAsItIs) {
    for (const char* machine :
         {"[System]\nComputerName=WS01\n", "[Security]\nUsersGroup=no-such-group-here\n"}) {
        SCOPED_TRACE(machine);
        Reload(machine);
        CAnsiString agent = InitAgentFolder().Path();
        EXPECT_TRUE(InitAgentFolder().Exists());
        EXPECT_FALSE(Platform::UsersHaveFolderAccess(agent.str()));
    }
}
