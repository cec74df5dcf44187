// Files, folders, searches, DOS attributes, the machine's folders and its
// environment variables.
#include "platform/base/errors.h"
#include "platform/files/environment.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

class FilesTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    // The host folder that stands for drive C: below the temporary root.
    fs::path C() const { return root / "drives/c"; }

    // Writes through the host's file system and not through the Platform calls, so that a test's
    // setup does not depend on the functions it checks. Missing parent folders are made on the
    // way.
    void Touch(const fs::path& relative, const std::string& text = "x") {
        fs::create_directories((C() / relative).parent_path());
        std::ofstream(C() / relative, std::ios::binary) << text;
    }

    // Collects the names in a set, so the order in which the search returns them does not matter.
    // A search that finds nothing gives an empty set; one that starts must end with
    // ERROR_NO_MORE_FILES.
    std::set<std::string> Search(const std::string& pattern) {
        std::set<std::string> names;
        WIN32_FIND_DATAA data;
        HANDLE h = FindFirstFile(pattern, &data);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        do {
            names.insert(data.cFileName);
        } while (FindNextFile(h, &data));
        // Read before FindClose, which could set a last error of its own.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        FindClose(h);
        return names;
    }
};

TEST_F(FilesTest, CreateDispositionsAndTheirCodes) {
    fs::create_directories(C());
    HANDLE h = CreateFile("C:\\new.txt", GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS succeeds either way, so the last error tells the caller which it was:
    // ERROR_SUCCESS for a new file, ERROR_ALREADY_EXISTS for one that was there.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &written));
    EXPECT_EQ(written, 5u);
    CloseHandle(h);

    // The hidden attribute is stored as the text the other tools read.
    char text[16] = {};
    // getxattr adds no terminating zero; the zeroed buffer supplies it for the string comparison.
    ASSERT_GT(getxattr((C() / "new.txt").c_str(), "user.DOSATTRIB", text, sizeof(text)), 0);
    EXPECT_STREQ(text, "0x2");
    EXPECT_EQ(GetFileAttributes("C:\\NEW.TXT"), FILE_ATTRIBUTE_HIDDEN);

    h = CreateFile("C:\\new.txt", GENERIC_READ, 0, OPEN_ALWAYS, 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::int64_t size = 0;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 5);
    EXPECT_FALSE(WriteFile(h, "x", 1, &written)); // opened for reading
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::int64_t pos = 0;
    // One byte before the start of the file is no valid position, so the move fails.
    EXPECT_FALSE(SetFilePointerEx(h, -1, &pos, FILE_BEGIN));
    ASSERT_TRUE(SetFilePointerEx(h, -2, &pos, FILE_END));
    // Two bytes back from the end of a 5-byte file is 5 - 2 = 3.
    EXPECT_EQ(pos, 3);
    CloseHandle(h);

    EXPECT_EQ(CreateFile("C:\\new.txt", GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(CreateFile("C:\\none.txt", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Even OPEN_ALWAYS makes no folders. A missing folder gives ERROR_PATH_NOT_FOUND, while a
    // missing file in an existing folder gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFile("C:\\nodir\\x.txt", GENERIC_WRITE, 0, OPEN_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(ReadFile(nullptr, text, 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Root ignores permission bits, so the read-only case is the DOS attribute,
// which every process honours.
TEST_F(FilesTest, ReadOnlyAttributeBindsEveryWriter) {
    Touch("ro.txt", "keep");
    Touch("other.txt", "other");
    ASSERT_TRUE(SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributes("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);

    EXPECT_EQ(CreateFile("C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFile("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The last argument allows overwriting, so the refusal comes from the target's attribute
    // alone; the same holds for the replacing move below.
    EXPECT_FALSE(CopyFile("C:\\other.txt", "C:\\ro.txt", false));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileEx("C:\\other.txt", "C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A copy or open that truncated the file before it looked at the attribute would fail here,
    // even with the right error code.
    EXPECT_EQ(root.ReadFile("drives/c/ro.txt"), "keep");

    HANDLE h = CreateFile("C:\\ro.txt", GENERIC_READ, 0, OPEN_EXISTING, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Setting FILE_ATTRIBUTE_NORMAL clears the read-only mark; the same delete that was refused
    // above then works.
    ASSERT_TRUE(SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile("C:\\ro.txt"));
}

TEST_F(FilesTest, SearchMatchesWildcardsWithoutRegardToCase) {
    Touch("Logs/A.txt");
    Touch("Logs/b.TXT");
    Touch("Logs/c.log");
    Touch("Logs/README");
    fs::create_directories(C() / "Logs/Sub");
    using Names = std::set<std::string>;
    // The folder was made as "Logs", so case is ignored in the folder part of the pattern as well
    // as in the file names.
    EXPECT_EQ(Search("C:\\logs\\*.txt"), (Names{"A.txt", "b.TXT"}));
    EXPECT_EQ(Search("C:\\logs\\?.LOG"), (Names{"c.log"}));
    // As on Windows, "*.*" also matches names without a dot, here README and Sub; "readme.*" below
    // finds README for the same reason.
    EXPECT_EQ(Search("C:\\logs\\*.*"), (Names{"A.txt", "README", "Sub", "b.TXT", "c.log"}));
    EXPECT_EQ(Search("C:\\logs\\readme.*"), (Names{"README"}));
    EXPECT_EQ(Search("C:\\LOGS\\readme"), (Names{"README"})); // the stored spelling comes back
    EXPECT_EQ(Search("C:\\logs\\sub"), (Names{"Sub"}));

    WIN32_FIND_DATAA data;
    // The codes differ by cause: a folder without a match gives ERROR_FILE_NOT_FOUND, a folder
    // that does not exist ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFile("C:\\logs\\*.zip", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFile("C:\\nothere\\*.zip", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A trailing backslash leaves no name to search for; the folder itself is found by its name
    // without one, as below.
    EXPECT_EQ(FindFirstFile("C:\\logs\\", &data), INVALID_HANDLE_VALUE);

    HANDLE h = FindFirstFile("C:\\logs\\sub", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

TEST_F(FilesTest, CopyMoveDeleteAndFolders) {
    Touch("a.txt", "alpha");
    Touch("b.txt", "beta");
    ASSERT_TRUE(SetFileAttributes("C:\\a.txt", FILE_ATTRIBUTE_HIDDEN));

    // True forbids overwriting, so the existing target makes the copy fail and b.txt keeps its
    // text.
    EXPECT_FALSE(CopyFile("C:\\a.txt", "C:\\b.txt", true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    ASSERT_TRUE(CopyFile("C:\\a.txt", "C:\\b.txt", false));
    EXPECT_EQ(root.ReadFile("drives/c/b.txt"), "alpha");
    // The hidden attribute travels with the contents; b.txt had none before the copy.
    EXPECT_EQ(GetFileAttributes("C:\\b.txt"), FILE_ATTRIBUTE_HIDDEN);
    // The names differ only in case and mean one file, which must not be copied onto itself.
    EXPECT_FALSE(CopyFile("C:\\a.txt", "C:\\A.TXT", false)); // the same file
    EXPECT_FALSE(CopyFile("C:\\missing.txt", "C:\\c.txt", false));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_FALSE(MoveFile("C:\\a.txt", "C:\\b.txt"));
    // A move onto an existing name reports ERROR_ALREADY_EXISTS, whereas the refused copy above
    // reports ERROR_FILE_EXISTS.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Takes a.txt away and puts it in place of b.txt, so the next move carries "alpha" on to
    // c.txt.
    ASSERT_TRUE(MoveFileEx("C:\\a.txt", "C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(MoveFile("C:\\b.txt", "C:\\c.txt"));
    EXPECT_EQ(root.ReadFile("drives/c/c.txt"), "alpha");

    EXPECT_TRUE(CreateDirectory("C:\\Dir"));
    // Names that differ only in case collide, although the host's file system may keep them apart.
    EXPECT_FALSE(CreateDirectory("C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectory("C:\\no\\such"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(MoveFile("C:\\c.txt", "C:\\DIR\\c.txt"));
    // The folder still holds c.txt. It can be removed at the end of the test, once that file is
    // deleted.
    EXPECT_FALSE(RemoveDirectory("C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // DeleteFile does not remove folders; it answers with ERROR_ACCESS_DENIED and not with a "not
    // found" code.
    EXPECT_FALSE(DeleteFile("C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFile("C:\\dir\\C.TXT"));
    EXPECT_FALSE(DeleteFile("C:\\dir\\c.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFile("C:\\gone\\c.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(RemoveDirectory("C:\\Dir"));
}

TEST_F(FilesTest, ShellDeleteEmptiesAFolderButFollowsNoLinkOut) {
    Touch("Rules/a.rls");
    Touch("Rules/b.txt");
    Touch("Rules/Sub/deep.txt");
    Touch("Rules/.hidden");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/keep.txt") << "keep";
    fs::create_symlink(root / "outside", C() / "Rules/out");

    // The pattern takes in the dot file and the subfolder with its contents, not just names with
    // an extension.
    EXPECT_EQ(ShellDeleteFiles("C:\\rules\\*.*"), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_empty(C() / "Rules"));           // the link itself is gone ...
    EXPECT_TRUE(fs::exists(root / "outside/keep.txt")); // ... and what it pointed at is not
    // A pattern that matches nothing counts as success, so a caller can empty a folder that is
    // empty already.
    EXPECT_EQ(ShellDeleteFiles("C:\\rules\\*.none"), ERROR_SUCCESS);
}

TEST_F(FilesTest, NewFilesAreOwnerOnlyAndNoWriteGoesThroughALink) {
    const mode_t before = ::umask(0); // the widest umask: the modes must not depend on it
    Touch("Agent/placeholder");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/target.txt") << "keep";
    fs::create_symlink(root / "outside/target.txt", C() / "Agent/planted.log");
    fs::create_symlink(C() / "Agent/placeholder", C() / "Agent/inside.log"); // even one inside the drive

    HANDLE h = CreateFile("C:\\Agent\\Rules.log", GENERIC_WRITE, 0, OPEN_ALWAYS, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_TRUE(CopyFile("C:\\Agent\\placeholder", "C:\\Agent\\copy.bin", false));
    ASSERT_TRUE(CreateDirectory("C:\\Agent\\Temp"));
    ASSERT_EQ(AppendToHostFile(C() / "Agent/appended.log", "line\n"), ERROR_SUCCESS);
    ::umask(before);
    for (const auto& [name, mode] : std::vector<std::pair<const char*, mode_t>>{
             {"Rules.log", 0600}, {"copy.bin", 0600}, {"appended.log", 0600}, {"Temp", 0755}}) {
        struct stat info {};
        ASSERT_EQ(::stat((C() / "Agent" / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }

    for (const char* link : {"C:\\Agent\\planted.log", "C:\\Agent\\inside.log"}) {
        SCOPED_TRACE(link);
        for (DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
            EXPECT_EQ(CreateFile(link, GENERIC_WRITE, 0, disposition, 0), INVALID_HANDLE_VALUE)
                << disposition;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
        }
        EXPECT_FALSE(CopyFile("C:\\Agent\\copy.bin", link, false));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(AppendToHostFile(C() / "Agent/planted.log", "line\n"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(TestSupport::ReadBytes(root / "outside/target.txt"), "keep");
    EXPECT_EQ(TestSupport::ReadBytes(C() / "Agent/placeholder"), "x");
}

TEST_F(FilesTest, ShellDeleteLeavesAFolderThatIsNotTheAgentsOwnAlone) {
    const auto user = TestSupport::UsersGroupMember();
    if (!user)
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    // What a user could have made of a loosened agent folder: Temp moved away and
    // replaced by a link to a folder of the agent's, by a folder of his own, or a
    // folder of his planted in the rules folder.
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path survivor;
        DWORD code;
    };
    const fs::path precious = C() / "Precious";
    const std::vector<Case> cases = {
        {"Temp a link inside the drive",
         [&] {
             fs::rename(C() / "Agent/Temp", C() / "Agent/Temp.old");
             fs::create_directory_symlink(precious, C() / "Agent/Temp");
         },
         precious / "Rules/keep.txt", ERROR_ACCESS_DENIED},
        {"Temp a folder of the user's",
         [&] {
             fs::rename(C() / "Agent/Temp", C() / "Agent/Temp.old");
             fs::create_directories(C() / "Agent/Temp/Rules");
             std::ofstream(C() / "Agent/Temp/Rules/keep.txt") << "keep";
             ASSERT_EQ(::chown((C() / "Agent/Temp").c_str(), user->uid, user->gid), 0);
         },
         C() / "Agent/Temp/Rules/keep.txt", ERROR_ACCESS_DENIED},
        {"a folder of the user's in the rules folder",
         [&] {
             fs::create_directories(C() / "Agent/Temp/Rules/His");
             std::ofstream(C() / "Agent/Temp/Rules/His/keep.txt") << "keep";
             ASSERT_EQ(::chown((C() / "Agent/Temp/Rules/His").c_str(), user->uid, user->gid), 0);
         },
         C() / "Agent/Temp/Rules/His/keep.txt", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(C());
        Touch("Precious/Rules/keep.txt", "keep");
        Touch("Agent/Temp/Rules/extracted.rls");
        c.plant();
        EXPECT_EQ(ShellDeleteFiles("C:\\Agent\\Temp\\Rules\\*.*"), c.code);
        EXPECT_TRUE(fs::exists(c.survivor));
    }
    // The folder of the user's was left alone, and what was the agent's beside it went.
    EXPECT_FALSE(fs::exists(C() / "Agent/Temp/Rules/extracted.rls"));
}

TEST_F(FilesTest, ALinkSwappedInDuringTheDeleteIsNeverFollowed) {
    const auto user = TestSupport::UsersGroupMember();
    if (!user)
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    // A rules folder loosened for the user, who swaps a folder of it for a link
    // to a folder outside the root while the agent empties it, again and again.
    const fs::path rules = C() / "Agent/Temp/Rules";
    fs::create_directories(rules);
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/keep.txt") << "keep";
    ::chmod(rules.c_str(), 0777);
    TestSupport::LetOthersReach(rules);
    TestSupport::ChildProcess swapper([&](TestSupport::ChildProcess& self) {
        if (!TestSupport::BecomeUser(*user))
            return 1;
        const fs::path sub = rules / "sub", parked = rules / "parked";
        self.Send('r');
        for (;;) {
            ::rename(sub.c_str(), parked.c_str());
            [[maybe_unused]] int planted =
                ::symlink((root / "outside").c_str(), sub.c_str()); // lost races fail
            ::sched_yield();
            ::unlink(sub.c_str());
            ::rename(parked.c_str(), sub.c_str());
        }
    });
    ASSERT_EQ(swapper.Receive(), 'r');
    int rounds = 0;
    for (; rounds < 300 && fs::exists(root / "outside/keep.txt"); ++rounds) {
        // The agent's folder with files in it, made without following the child's links.
        int folder = ::open(rules.c_str(), O_RDONLY | O_DIRECTORY);
        ::mkdirat(folder, "sub", 0755);
        int sub = ::openat(folder, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        for (const char* name : {"a.rls", "b.rls", "keep.txt"})
            if (sub >= 0)
                ::close(::openat(sub, name, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600));
        if (sub >= 0)
            ::close(sub);
        ::close(folder);
        ShellDeleteFiles("C:\\Agent\\Temp\\Rules\\*.*");
    }
    swapper.Kill();
    EXPECT_EQ(rounds, 300);
    EXPECT_EQ(TestSupport::ReadBytes(root / "outside/keep.txt"), "keep");
}

TEST_F(FilesTest, MachineFoldersFollowTheFamilyAndTheExePath) {
    EXPECT_EQ(GetWindowsDirectory(), "C:\\WINDOWS");
    EXPECT_EQ(GetSystemWindowsDirectory(), "C:\\WINDOWS");
    EXPECT_EQ(GetSystemDirectory(), "C:\\WINDOWS\\SYSTEM32");
    // The temporary folder comes with a trailing backslash, unlike the other folders here; callers
    // can append a file name directly.
    EXPECT_EQ(GetTempPath(), "C:\\WINDOWS\\TEMP\\");
    EXPECT_EQ(GetProgramFilesDirectory(), "C:\\Program Files");
    EXPECT_EQ(GetCommonFilesDirectory(), "C:\\Program Files\\Common Files");
    EXPECT_EQ(GetModuleFileName(), "C:\\Program Files\\Morvik\\Rules.exe");
    EXPECT_EQ(GetModuleFolder(), "C:\\Program Files\\Morvik");
    std::string user = GetProfileUserName();
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA, false),
              "C:\\Documents and Settings\\" + user + "\\Application Data");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_COMMON_STARTUP, false),
              "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_FONTS, false), "C:\\WINDOWS\\Fonts");
    // An unknown id gives an empty string, not an error value, so callers have to test for it.
    EXPECT_EQ(GetSpecialFolderPath(999, false), "");
    // With false as second argument the lookups above only work out a path; nothing has been
    // created on the drive. The startup lookup further down passes true and must leave a real
    // folder.
    EXPECT_FALSE(fs::exists(C() / "Documents and Settings"));

    // Every id of the folder-token table has a folder.
    for (int id : {36, 37, 20, 40, 7, 2, 11, 5, 26, 28, 16, 21, 24, 23, 22, 46, 35, 25, 45})
        EXPECT_FALSE(GetSpecialFolderPath(id, false).empty()) << id;

    std::string startup = GetSpecialFolderPath(CSIDL_STARTUP, true);
    EXPECT_EQ(GetFileAttributes(startup) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

    // No ReloadMachineFacts follows, so the folder calls have to notice the rewritten file by
    // themselves. Major 6 moves the profiles from "Documents and Settings" to "Users", and the Exe
    // entry moves the module folder.
    root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=6\n[Paths]\nExe=D:\\Agent\\Rules.exe\n");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA, false), "C:\\Users\\" + user + "\\AppData\\Roaming");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_COMMON_APPDATA, false), "C:\\ProgramData");
    EXPECT_EQ(GetModuleFolder(), "D:\\Agent");

    root.WriteFile("machine.ini", "[System]\nFamily=9x\nMajor=4\n");
    EXPECT_EQ(GetSystemDirectory(), "C:\\WINDOWS\\SYSTEM");
    EXPECT_EQ(GetSpecialFolderPath(CSIDL_STARTMENU, false), "C:\\WINDOWS\\Start Menu");

    // Creates the folders of the family now in force, which is why SYSTEM is expected below and
    // not SYSTEM32.
    EXPECT_EQ(CreateMachineFolders(), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(C() / "WINDOWS/SYSTEM"));
    EXPECT_TRUE(fs::is_directory(C() / "WINDOWS/TEMP"));
    EXPECT_TRUE(fs::is_directory(C() / "Program Files/Common Files"));
}

TEST_F(FilesTest, EnvironmentNamesTheMachinesFoldersNotTheHosts) {
    // The host's value differs from the machine's on purpose, so a lookup that fell through to the
    // host would show in the result.
    setenv("TEMP", "/tmp/host-temp", 1);
    setenv("MORVIK_TEST_VALUE", "42", 1);
    // The variable holds no trailing backslash, unlike the result of GetTempPath, so the text's
    // own backslash is the only one before "x".
    EXPECT_EQ(ExpandEnvironmentStrings("%TEMP%\\x"), "C:\\WINDOWS\\TEMP\\x");
    EXPECT_EQ(ExpandEnvironmentStrings("%windir%\\%SystemRoot%"), "C:\\WINDOWS\\C:\\WINDOWS");
    EXPECT_EQ(ExpandEnvironmentStrings("%ProgramFiles%"), "C:\\Program Files");
    EXPECT_EQ(ExpandEnvironmentStrings("%ComSpec%"), "C:\\WINDOWS\\SYSTEM32\\cmd.exe");
    // Other variables do come from the host, found without regard to case; an unknown name stays
    // as written, percent signs included.
    EXPECT_EQ(ExpandEnvironmentStrings("%morvik_test_value%|%NO_SUCH_VAR%"), "42|%NO_SUCH_VAR%");
    // Both variables were set for the whole process and would otherwise reach later tests.
    unsetenv("TEMP");
    unsetenv("MORVIK_TEST_VALUE");
}

} // namespace
