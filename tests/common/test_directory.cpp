// CDirectory: folder ids, Combine, tokens, CreateTree, searches, unique names.
#include "common/directory.h"
#include "common/exception.h"
#include "common/registry.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using Common::CAnsiString;
using Common::CDirectory;

namespace {

class DirectoryTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    fs::path C() const { return root / "drives/c"; }
    // The parent folders come first because std::ofstream creates a file but no folders.
    void Touch(const fs::path& relative) {
        fs::create_directories((C() / relative).parent_path());
        std::ofstream(C() / relative) << "x";
    }
    // The failure value is ruled out first. In Win32 it has all bits set, so the mask alone would
    // report a missing path as hidden.
    static bool Hidden(const CAnsiString& path) {
        Platform::DWORD a = Platform::GetFileAttributes(path.str());
        return a != Platform::INVALID_FILE_ATTRIBUTES && (a & Platform::FILE_ATTRIBUTE_HIDDEN);
    }
};

// A plain TEST without a root is enough, since the cases compare path text. One backslash is put
// between the parts when the path does not end in one, and an empty part on either side adds no
// separator.
TEST(DirectoryCombine, Forms) {
    struct Case {
        const char* path;
        const char* name;
        const char* result;
    } cases[] = {
        {"C:\\", "x", "C:\\x"}, {"C:\\a", "x", "C:\\a\\x"},
        {"", "x", "x"},         {"C:\\a", "", "C:\\a"},
        {"", "", ""},           {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(CDirectory(c.path).Combine(c.name).Same(c.result)) << c.path << " + " << c.name;
}

TEST_F(DirectoryTest, ExpandTokens) {
    root.WriteProgramFolders();
    std::string user = Platform::GetProfileUserName();
    struct Case {
        const char* path;
        std::string result;
    } cases[] = {
        {"(win)\\system32", "C:\\WINDOWS\\SYSTEM32"},
        {"(S_PROG)\\App", "C:\\Program Files\\APP"}, // no 8.3 names: the short form is the path
        {"(SYS)", "C:\\WINDOWS\\SYSTEM32"},
        {"%TEMP%\\x", "C:\\WINDOWS\\TEMP\\X"},
        {"%windir%\\(WIN)", "C:\\WINDOWS\\(WIN)"},   // no token at the start: only %NAME% is expanded
        {"C:\\(WIN)\\a", "C:\\(WIN)\\A"},            // a token not at the start is left
        {"(TEMPORAL)LOG", "C:\\WINDOWS\\TEMP\\LOG"}, // the temporary folder keeps its backslash
        {"(COMMONFILES)\\Morvik", "C:\\Program Files\\Common Files\\MORVIK"},
        {"(APPDATA)\\x", "C:\\Documents and Settings\\" + user + "\\Application Data\\X"},
        {"(CSTARTUP)", "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup"},
        {"(PROGRAMS)\\A", "C:\\Documents and Settings\\" + user + "\\Start Menu\\Programs\\A"},
        {"(NOTATOKEN)\\a", "(NOTATOKEN)\\A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        CDirectory dir(c.path);
        dir.ExpandTokens();
        EXPECT_TRUE(dir.Path().Same(c.result)) << c.path << " -> " << dir.Path().str();
    }
    // Every token, its folder ending in a backslash or not, gives a full path
    // with one backslash before the rest.
    for (const char* token :
         {"(WIN)",         "(SYS)",        "(PROG)",        "(FONTS)",      "(PROFILE)",    "(STARTUP)",
          "(PROGRAMS)",    "(STARTMENU)",  "(PERSONAL)",    "(APPDATA)",    "(LAPPDATA)",   "(DESKTOPDIR)",
          "(TEMPLATES)",   "(CSTARTUP)",   "(CPROGRAMS)",   "(CSTARTMENU)", "(CDOCUMENTS)", "(CAPPDATA)",
          "(CDESKTOPDIR)", "(CTEMPLATES)", "(COMMONFILES)", "(TEMPORAL)",   "(S_TEMPORAL)"}) {
        CDirectory dir(std::string(token) + "\\*");
        dir.ExpandTokens();
        const std::string& path = dir.Path().str();
        EXPECT_TRUE(path.starts_with("C:\\") && path.ends_with("\\*") &&
                    path.find("\\\\") == std::string::npos)
            << token << " -> " << path;
    }
}

TEST_F(DirectoryTest, FolderIds) {
    // Ids 257 and 258 both come from this Exe value: 258 is the whole path C:\Agent\Bin\Rules.exe
    // and 257 is its folder, C:\Agent\Bin. The file therefore has to be there before the cases
    // run.
    root.WriteFile("machine.ini", "[Paths]\nExe=C:\\Agent\\Bin\\Rules.exe\n");
    root.WriteProgramFolders();
    struct Case {
        int id;
        const char* path;
    } cases[] = {
        {36, "C:\\WINDOWS"},
        {37, "C:\\WINDOWS\\SYSTEM32"},
        {256, "C:\\"},
        {257, "C:\\Agent\\Bin"},
        {258, "C:\\Agent\\Bin\\Rules.exe"},
        {259, "C:\\Program Files\\Common Files"},
        {260, "C:\\Program Files"},
        {261, "C:\\WINDOWS"},
        {262, "C:\\WINDOWS\\TEMP\\"},
        {20, "C:\\WINDOWS\\Fonts"},
        {999, ""},
    };
    // An unknown id such as 999 leaves a newly built object with an empty path. Id 262 ends in a
    // backslash while the other folders below the drive root do not, so code that appends a name
    // must cope with both forms.
    for (const auto& c : cases)
        EXPECT_TRUE(CDirectory(c.id).Path().Same(c.path)) << c.id << ": " << CDirectory(c.id).Path().str();
}

TEST_F(DirectoryTest, ProgramFoldersComeFromTheRegistryOrLeaveThePath) {
    // Without the values the path stays as it was.
    CDirectory dir("C:\\Before");
    dir.SetFolder(CDirectory::ProgramFilesFolder);
    EXPECT_EQ(dir.Path(), "C:\\Before");
    dir.SetFolder(CDirectory::CommonFilesFolder);
    EXPECT_EQ(dir.Path(), "C:\\Before");
    // A token whose folder is not known gives no path.
    CDirectory unknown("(PROG)\\App");
    unknown.ExpandTokens();
    EXPECT_EQ(unknown.Path(), "");

    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 1,
             Common::KEY_ALL_ACCESS);
    key.WriteString("ProgramFilesDir", "C:\\Programs");
    key.WriteString("CommonFilesDir", "C:\\Programs\\Shared");
    dir.SetFolder(CDirectory::ProgramFilesFolder);
    EXPECT_EQ(dir.Path(), "C:\\Programs");
    dir.SetFolder(CDirectory::CommonFilesFolder);
    EXPECT_EQ(dir.Path(), "C:\\Programs\\Shared");
    CDirectory token("(PROG)\\App");
    token.ExpandTokens();
    EXPECT_EQ(token.Path(), "C:\\Programs\\APP");
}

TEST_F(DirectoryTest, CreateTreeMakesHiddenFoldersAndRaisesWithItsContext) {
    // None of the three levels exists yet, so one call has to make them all. The first and last
    // are then checked for the hidden attribute.
    CDirectory tree("C:\\One\\Two\\Three");
    tree.CreateTree();
    EXPECT_TRUE(fs::is_directory(C() / "One/Two/Three"));
    EXPECT_TRUE(Hidden("C:\\One") && Hidden("C:\\One\\Two\\Three"));
    // The path is spelled in another case, yet Four must land below the existing One/Two and not
    // in a second tree.
    CDirectory("c:\\ONE\\two\\Four").CreateTree(); // existing levels are no error
    EXPECT_TRUE(fs::is_directory(C() / "One/Two/Four"));

    try {
        CDirectory("relative\\path").CreateTree();
        FAIL() << "a relative path has no starting point";
    } catch (const Common::CSystemException& e) {
        EXPECT_EQ(e.Code(), 3u);
        // A context line is built as area, colon, space, text and full stop. The doubled colon and
        // full stop appear when area and text bring their own, so they belong to the expected
        // text.
        EXPECT_TRUE(e.Context().Same("Directory:: Creating directory..\n"));
    }

    // An ordinary file takes the name of the first level, so Sub cannot be made below it. Code 3,
    // path not found, is expected here as well.
    Touch("File");
    try {
        CDirectory("C:\\File\\Sub").CreateTree();
        FAIL() << "a file stands where a folder should be";
    } catch (const Common::CStructException& e) {
        EXPECT_EQ(e.Code(), 3u);
    }
}

TEST_F(DirectoryTest, CreateTreeOnANetworkPathWhoseShareCannotBeMade) {
    // Server and share are prepared by hand because CreateTree cannot make them; for
    // \\server\share\a\b its work starts at a.
    fs::create_directories(root / "unc/server/share");
    CDirectory("\\\\server\\share\\a\\b").CreateTree();
    EXPECT_TRUE(fs::is_directory(root / "unc/server/share/a/b"));
    EXPECT_TRUE(Hidden("\\\\server\\share\\a\\b"));

    try {
        // The share noshare was not prepared, so the call must end with 67, the Win32 code for a
        // network name that cannot be found.
        CDirectory("\\\\server\\noshare\\a").CreateTree();
        FAIL() << "a missing share cannot hold folders";
    } catch (const Common::CSystemException& e) {
        EXPECT_EQ(e.Code(), 67u);
    }
}

TEST_F(DirectoryTest, ExistsFindFilesAndFolderOfFullPath) {
    // The names mix upper and lower case in stem and extension, and the later searches use other
    // spellings again, so matching must ignore case.
    Touch("Audit/Audit0.arl");
    Touch("Audit/audit1.ARL");
    Touch("Audit/notes.txt");
    Touch("Audit/other.bin");
    fs::create_directories(C() / "Audit/Folder.arl");
    CDirectory audit("C:\\audit");
    EXPECT_TRUE(audit.Exists());
    EXPECT_TRUE(audit.Exists("*.arl"));
    EXPECT_FALSE(audit.Exists("*.zip"));
    EXPECT_FALSE(CDirectory("C:\\nowhere").Exists());

    // One call takes several patterns separated by commas, with a space allowed after the comma.
    // The three hits are Audit0.arl, audit1.ARL and notes.txt.
    EXPECT_EQ(audit.FindFiles("*.arl, *.TXT"), 3u); // the folder matching *.arl is left out
    std::set<std::string> names;
    // Hits go into a list shared by the searches, not into the CDirectory object, so they must be
    // read before the next FindFiles. The names come back spelled as on disk.
    Common::FileSearchList().ForEach([&](const Platform::WIN32_FIND_DATAA& d) { names.insert(d.cFileName); });
    EXPECT_EQ(names, (std::set<std::string>{"Audit0.arl", "audit1.ARL", "notes.txt"}));
    EXPECT_EQ(audit.FindFiles("*.none"), 0u); // each search clears the last one's results
    EXPECT_EQ(Common::FileSearchList().Count(), 0u);

    // Dot-dot parts are resolved before the last name is cut off: C:\a\..\c\d.txt becomes
    // C:\c\d.txt and then C:\c. A path that climbs above the drive root gives an empty string, and
    // the root keeps its backslash.
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"C:\\a\\b.txt", "C:\\a"},
        {"C:\\b.txt", "C:\\"},
        {"C:\\a\\..\\c\\d.txt", "C:\\c"},
        {"\\\\srv\\share\\f.txt", "\\\\srv\\share"},
        {"C:\\..\\x", ""},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(CDirectory(c.path).FolderOfFullPath().Same(c.folder)) << c.path;
}

TEST_F(DirectoryTest, UniqueNameTriesAtMostTenToTheDigits) {
    fs::create_directories(C() / "Caps");
    CDirectory caps("C:\\Caps");
    EXPECT_TRUE(caps.UniqueName("%s%03d.zip", "Rules", 3).Same("Rules000.zip"));
    // The loop runs to 1000 on purpose: %03d is a minimum width, so the last file is
    // Rules1000.zip, one beyond what three digits allow.
    for (int i = 0; i <= 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "Rules%03d.zip", i);
        std::ofstream(C() / "Caps" / name) << "";
        // At this point 000 to 041 exist, so 042 is the first free name.
        if (i == 41) {
            EXPECT_TRUE(caps.UniqueName("%s%03d.zip", "Rules", 3).Same("Rules042.zip"));
        }
    }
    // 000 to 999 all exist: the last one tried comes back, never Rules1000.zip.
    EXPECT_TRUE(caps.UniqueName("%s%03d.zip", "Rules", 3).Same("Rules999.zip"));
    // The digits argument sets the number of tries, not the printed width: 2 gives 100 tries, 0 to
    // 99, and %03d prints the last as 099.
    EXPECT_TRUE(caps.UniqueName("%s%03d.zip", "Rules", 2).Same("Rules099.zip"));
    // Zero digits still means one try, since ten to the power of 0 is 1.
    EXPECT_TRUE(caps.UniqueName("%s-%d.zip", "Rules", 0).Same("Rules-0.zip"));
    // Only a text and then a number may be asked for.
    EXPECT_TRUE(caps.UniqueName("%d%s", "Rules", 2).IsEmpty());
    // A second text, a write-back with %n and a length modifier as in %ld are refused with an
    // empty result. The accepted case further down shows that %% and a hexadecimal int are fine.
    EXPECT_TRUE(caps.UniqueName("%s%s%d", "Rules", 2).IsEmpty());
    EXPECT_TRUE(caps.UniqueName("%s%n", "Rules", 2).IsEmpty());
    EXPECT_TRUE(caps.UniqueName("100%% %s%ld", "Rules", 2).IsEmpty());
    EXPECT_TRUE(caps.UniqueName("100%% %s%02x", "R", 2).Same("100% R00"));
}

TEST_F(DirectoryTest, EmptyRulesFolder) {
    Touch("Agent/Temp/Rules/Rules.rls");
    Touch("Agent/Temp/Rules/Policies.rls");
    Touch("Agent/Temp/Rules/Sub/x.txt");
    Touch("Agent/keep.txt");
    // This object has no path of its own; EmptyRulesFolder works on the folder given to
    // SetRulesFolderPath.
    CDirectory any;
    Common::SetRulesFolderPath("");
    // The result is 0 both when nothing is done and when the folder is emptied, so the files
    // themselves have to be checked.
    EXPECT_EQ(any.EmptyRulesFolder(), 0); // not known yet: nothing happens
    EXPECT_TRUE(fs::exists(C() / "Agent/Temp/Rules/Rules.rls"));

    Common::SetRulesFolderPath("C:\\Agent\\Temp\\Rules");
    EXPECT_EQ(any.EmptyRulesFolder(), 0);
    // Sub holds a file, so the removal must go into subfolders. The folder itself must remain:
    // std::filesystem::is_empty throws when the path does not exist.
    EXPECT_TRUE(fs::is_empty(C() / "Agent/Temp/Rules"));
    EXPECT_TRUE(fs::exists(C() / "Agent/keep.txt"));
    // The path is program-wide and outlives the fixture, so it is reset for the tests that follow.
    Common::SetRulesFolderPath("");
}

} // namespace
