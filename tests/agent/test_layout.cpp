/*
 * Checks how the agent finds its folders: from the machine facts, from the registry setup values
 * and from the two DIDazu.ini files, and how further paths are derived from them. The layout is
 * shared state of the process, so a test changes machine.ini through Reload, which reads the facts
 * and then the layout again. InitBaseFolder and InitAgentFolder settle the two main folders, and
 * DeriveFolders builds the other paths from them. The last tests cover making the agent folder,
 * its hidden attribute and the access of the users group.
 */
#include "agent/layout.h"
#include "common/exception.h"
#include "common/registry.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/os_version.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

TEST_F(LayoutTest, UsersGroupMayReadAndWriteTheAgentFolder) {
    if (getgrnam("users") == nullptr)
        GTEST_SKIP() << "this host has no group named users";
    // Names the host group that plays the part of the Windows users group.
    Reload("[Security]\nUsersGroup=users\n");
    CAnsiString agent = InitAgentFolder().Path();
    // InitAgentFolder should already have granted the access. If not, only a file system without
    // access lists is accepted as the reason; another result of the grant fails the test.
    if (!Platform::UsersHaveFolderAccess(agent.str())) {
        ASSERT_EQ(Platform::GrantUsersFolderAccess(agent.str()), Platform::ERROR_NOT_SUPPORTED);
        GTEST_SKIP() << "the file system has no access lists";
    }
    // Again: the entry is found and nothing is added twice.
    EXPECT_EQ(Platform::GrantUsersFolderAccess(agent.str()), 0u);
    // Gives an access list as text with commas between the entries, or "" when it can't be read,
    // so the searches below then fail. Both the list and its text belong to libacl and are
    // released with acl_free.
    auto aclText = [](const std::filesystem::path& path, acl_type_t type) {
        std::string result;
        if (acl_t acl = acl_get_file(path.c_str(), type)) {
            if (char* text = acl_to_any_text(acl, nullptr, ',', 0)) {
                result = text;
                acl_free(text);
            }
            acl_free(acl);
        }
        return result;
    };
    std::string access = aclText(Host(agent), ACL_TYPE_ACCESS);
    EXPECT_NE(access.find("group:users:rwx"), std::string::npos) << access;
    // The first full entry is also the last entry of the group, so the repeated grant has not
    // appended another.
    EXPECT_EQ(access.find("group:users:rwx"), access.rfind("group:users:")) << access;
    // The default list of a folder is what new files and folders in it inherit.
    std::string inherited = aclText(Host(agent), ACL_TYPE_DEFAULT);
    EXPECT_NE(inherited.find("group:users:rwx"), std::string::npos) << inherited;

    // A file made in the folder later inherits read and write for the group, no execute.
    std::ofstream(Host(agent) / "User.ini") << "[x]\n";
    std::string file = aclText(Host(agent) / "User.ini", ACL_TYPE_ACCESS);
    // (the entry is inherited as it is; the file's mask, from its creation mode, takes the execute away)
    EXPECT_NE(file.find("group:users:rw"), std::string::npos) << file;
    EXPECT_NE(file.find("mask::rw-"), std::string::npos) << file;
}

TEST_F(LayoutTest, NoUsersGroupLeavesTheFolderAsItIs) {
    for (const char* machine :
         {"[System]\nComputerName=WS01\n", "[Security]\nUsersGroup=no-such-group-here\n"}) {
        SCOPED_TRACE(machine);
        Reload(machine);
        CAnsiString agent = InitAgentFolder().Path();
        EXPECT_TRUE(InitAgentFolder().Exists());
        // A group that is not configured and one that the host doesn't know give the same code.
        // InitAgentFolder makes the folder in both cases without raising an error.
        EXPECT_EQ(Platform::GrantUsersFolderAccess(agent.str()), Platform::ERROR_NONE_MAPPED);
        EXPECT_FALSE(Platform::UsersHaveFolderAccess(agent.str()));
    }
}
