// Windows paths at the platform boundary: drives, shares, case, "..", links.
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// Checks how Windows paths become host paths below a temporary root, and how host paths turn back.
// Tests lay out folders, links and a machine.ini on the host side, then ask ResolvePath and
// compare its code, its host path and its Windows spelling. Drive C: lives in drives/c and network
// shares in unc, each a border that neither ".." nor a link may cross. File operations, searches,
// drive queries and the current folder are held to the same rules.
class PathsTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    fs::path C() const { return root / "drives/c"; }
};

TEST_F(PathsTest, ExistingComponentsAreFoundWithoutRegardToCaseNewOnesKeepTheirs) {
    fs::create_directories(C() / "WINDOWS/System32");
    ResolvedPath r;
    // The last two components do not exist, yet the call succeeds, so that a path can be resolved
    // before its file is created. On the host side existing folders take the spelling on disk,
    // while the Windows side keeps the caller's and changes just the drive letter to a capital.
    ASSERT_EQ(ResolvePath("c:\\windows\\SYSTEM32\\New\\File.TXT", r), ERROR_SUCCESS);
    // The expectation is made canonical because the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(r.host, fs::canonical(C()) / "WINDOWS/System32/New/File.TXT");
    EXPECT_EQ(r.windows, "C:\\windows\\SYSTEM32\\New\\File.TXT");
    EXPECT_EQ(r.drive, 'C');

    // Forward slashes and doubled separators are the same path.
    ASSERT_EQ(ResolvePath("C:/Windows//system32", r), ERROR_SUCCESS);
    EXPECT_EQ(r.host, fs::canonical(C()) / "WINDOWS/System32");
}

// Listings of one go resolve as a read of the folder each time does: the exact
// name first, else the smallest name equal without regard to case; links out
// of the drive refused.
TEST_F(PathsTest, ListingsResolveAsReadingTheFolderEachTime) {
    fs::create_directories(C() / "Data/project1");
    fs::create_directories(C() / "Data/Project2");
    fs::create_directories(C() / "Data/PROJECT2");
    fs::create_directories(C() / "Data/\xc3\x84rger"); // "Ärger"
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", C() / "Data/out");
    FolderListings listings;
    for (const char* path : {"C:\\DATA\\PROJECT1\\x.doc", "C:\\data\\project2\\x.doc", "C:\\DATA\\PROJECT2",
                             "C:\\DATA\\\xc3\xa4RGER\\x", "C:\\DATA\\MISSING\\x.doc", "C:\\DATA\\OUT\\x"}) {
        ResolvedPath plain, listed;
        const DWORD code = ResolvePath(path, plain);
        EXPECT_EQ(ResolvePath(path, listed, false, &listings), code) << path;
        EXPECT_EQ(listed.host, plain.host) << path;
    }
    ResolvedPath r;
    ASSERT_EQ(ResolvePath("C:\\data\\project2", r, false, &listings), ERROR_SUCCESS);
    EXPECT_EQ(r.host.filename(), "PROJECT2"); // the smallest of the two
    EXPECT_EQ(ResolvePath("C:\\DATA\\OUT\\x", r, false, &listings), ERROR_ACCESS_DENIED);
}

// Dots are folded by name: "C:\a\..\b" works although no folder "a" exists. In
// "C:\a\..\..\etc\passwd" the first ".." returns to the root and the second would climb above it,
// which is refused rather than ignored. For a network path the share is the root, and ".." in the
// server's place is no server name.
TEST_F(PathsTest, DotDotStaysInsideItsDriveOrShare) {
    fs::create_directories(root / "unc/srv/share");
    struct Case {
        const char* path;
        DWORD code;
        const char* full;
    } cases[] = {
        {"C:\\a\\..\\b", ERROR_SUCCESS, "C:\\b"},
        {"C:\\a\\.\\b\\..\\c.txt", ERROR_SUCCESS, "C:\\a\\c.txt"},
        {"C:\\..\\x", ERROR_ACCESS_DENIED, ""},
        {"C:\\a\\..\\..\\etc\\passwd", ERROR_ACCESS_DENIED, ""},
        {"\\\\srv\\share\\..\\..\\x", ERROR_ACCESS_DENIED, ""},
        {"\\\\srv\\share\\a\\..\\b", ERROR_SUCCESS, "\\\\srv\\share\\b"},
        {"\\\\..\\drives\\c\\x", ERROR_BAD_NETPATH, ""},
        {"\\\\srv\\..\\x", ERROR_ACCESS_DENIED, ""},
    };
    for (const auto& c : cases) {
        ResolvedPath r;
        EXPECT_EQ(ResolvePath(c.path, r), c.code) << c.path;
        // Refused cases carry an empty placeholder, so the full path is compared on success alone.
        if (c.code == ERROR_SUCCESS) {
            EXPECT_EQ(r.windows, c.full) << c.path;
        }
    }
    // A refused path is refused by every operation, not only by the resolver.
    EXPECT_EQ(CreateFile("C:\\..\\escape.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // This is where the file would land if ".." were passed to the host, since C: is the folder
    // drives/c.
    EXPECT_FALSE(fs::exists(root / "drives/escape.txt"));
}

TEST_F(PathsTest, LinksOutOfTheDriveAreRefusedLinksInsideAreFollowed) {
    fs::path outside = root / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "secret.txt") << "secret"; }
    fs::create_directories(C() / "inside/dir");
    fs::create_symlink(outside, C() / "out");
    fs::create_symlink(outside / "secret.txt", C() / "secret.lnk");
    // The target of this link lies on the drive by its text, so checking a single step would
    // accept it. Links have to be followed to their end.
    fs::create_symlink(C() / "out", C() / "chain"); // inside, but leads to a link out
    fs::create_symlink(C() / "inside/dir", C() / "in");
    // Dangling: creating a file through it would make its target outside.
    fs::create_symlink(outside / "new.txt", C() / "new.lnk");

    ResolvedPath r;
    EXPECT_EQ(ResolvePath("C:\\out\\secret.txt", r), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ResolvePath("C:\\secret.lnk", r), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ResolvePath("C:\\chain\\secret.txt", r), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ResolvePath("C:\\OUT\\new.txt", r), ERROR_ACCESS_DENIED); // found without regard to case too
    // The link ends inside the drive, so a new file name below it resolves like one in a plain
    // folder.
    EXPECT_EQ(ResolvePath("C:\\in\\file.txt", r), ERROR_SUCCESS);
    // The target does not exist yet. Treating the name as merely missing would let a later create
    // follow the link and write outside.
    EXPECT_EQ(ResolvePath("C:\\NEW.LNK", r), ERROR_ACCESS_DENIED);

    EXPECT_EQ(CreateFile("C:\\out\\secret.txt", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFile("C:\\out\\secret.txt"));
    // The refused delete must leave the target in place, not just report a failure.
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    EXPECT_EQ(CreateFile("C:\\new.lnk", GENERIC_WRITE, 0, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // A search lists neither link that leads out.
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFile("C:\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    // FindFirstFile already delivers the first entry, so the body runs before FindNextFile is
    // asked.
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFile(search, &data));
    FindClose(search);
    // All four links that end outside are missing, the chained and the dangling one included,
    // while "in" is listed because it stays on the drive. The comparison also fixes the order.
    EXPECT_EQ(names, (std::vector<std::string>{"in", "inside"}));
}

TEST_F(PathsTest, DrivesComeFromMachineIniAndCIsAlwaysFixed) {
    EXPECT_EQ(GetDriveType("C:\\"), DRIVE_FIXED); // no machine.ini at all
    EXPECT_EQ(GetDriveType("D:\\"), DRIVE_NO_ROOT_DIR);
    // Bit 0 is A:, so C: is bit 2.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);

    fs::path stick = root / "host-stick";
    fs::create_directories(stick);
    // An entry is a kind, with a host folder after the colon if there is one; E: has one here, F:,
    // G:, R: and X: do not. C: is left out and must still be fixed.
    root.WriteFile("machine.ini", "[Drives]\r\nE=removable:" + stick.string() +
                                      "\r\nF=cdrom\r\nG=remote\r\nR=ramdisk\r\nX=tape\r\n");
    struct Case {
        const char* root;
        DWORD type;
    } cases[] = {
        {"C:\\", DRIVE_FIXED},
        {"c:", DRIVE_FIXED},
        {"E:\\", DRIVE_REMOVABLE},
        {"F:\\", DRIVE_CDROM},
        {"G:\\", DRIVE_REMOTE},
        {"R:\\", DRIVE_RAMDISK},
        {"X:\\", DRIVE_UNKNOWN},
        {"Q:\\", DRIVE_NO_ROOT_DIR},
        {"C:\\WINDOWS\\", DRIVE_NO_ROOT_DIR},
        {"\\\\srv\\share\\", DRIVE_NO_ROOT_DIR},
    };
    // Just the root of a drive or share has a type, so "C:\WINDOWS\" gets the no-root answer, and
    // the share gets it too while its folder is missing. The unknown kind "tape" still makes X: a
    // drive, of unknown type.
    for (const auto& c : cases)
        EXPECT_EQ(GetDriveType(c.root), c.type) << c.root;
    // Bits 2, 4, 5, 6, 17 and 23 are C, E, F, G, R and X; a drive counts even without a folder
    // behind it.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 17) | (1u << 23));

    fs::create_directories(root / "unc/srv/share");
    // The same kind of query succeeds once the share's folder exists, and is matched without
    // regard to case.
    EXPECT_EQ(GetDriveType("\\\\SRV\\Share\\"), DRIVE_REMOTE);

    // E: is the host folder; F: has no media; a fixed drive of the root is made on first use.
    ResolvedPath r;
    ASSERT_EQ(ResolvePath("E:\\data.txt", r), ERROR_SUCCESS);
    EXPECT_EQ(r.host, fs::canonical(stick) / "data.txt");
    // A configured drive with nothing behind it is "not ready", whereas a letter nobody configured
    // is "path not found".
    EXPECT_EQ(ResolvePath("F:\\x", r), ERROR_NOT_READY);
    EXPECT_EQ(ResolvePath("Q:\\x", r), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathsTest, NetworkPathsLiveBelowUnc) {
    fs::create_directories(root / "unc/Server/Share/Dir");
    ResolvedPath r;
    ASSERT_EQ(ResolvePath("\\\\server\\share\\dir\\f.txt", r), ERROR_SUCCESS);
    EXPECT_EQ(r.host, fs::canonical(root / "unc/Server/Share") / "Dir/f.txt");
    // Zero means that the path has no drive letter.
    EXPECT_EQ(r.drive, 0);
    ASSERT_EQ(ResolvePath("\\\\server\\share", r), ERROR_SUCCESS);
    EXPECT_TRUE(r.isShareLevel);
    // An unknown server and an unknown share below a known server give different codes, so a
    // caller can tell which part was wrong.
    EXPECT_EQ(ResolvePath("\\\\nobody\\share\\x", r), ERROR_BAD_NETPATH);
    EXPECT_EQ(ResolvePath("\\\\server\\noshare\\x", r), ERROR_BAD_NET_NAME);
}

TEST_F(PathsTest, BadNamesAreRefused) {
    ResolvedPath r;
    EXPECT_EQ(ResolvePath("", r), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(ResolvePath("C:\\a<b", r), ERROR_INVALID_NAME);
    EXPECT_EQ(ResolvePath("C:\\a|b\\c", r), ERROR_INVALID_NAME);
    // A colon is accepted after the drive letter but not in a later component.
    EXPECT_EQ(ResolvePath("C:\\file.txt:stream", r), ERROR_INVALID_NAME);
    EXPECT_EQ(ResolvePath("C:\\*.txt", r), ERROR_INVALID_NAME);
    // The third argument admits wildcards, as a search needs them; by default they are refused.
    EXPECT_EQ(ResolvePath("C:\\*.txt", r, true), ERROR_SUCCESS);
    EXPECT_EQ(ResolvePath("C:\\*\\x.txt", r, true), ERROR_INVALID_NAME); // only the last component
    // The explicit length of 6 keeps the NUL and the "b" in the view; from a bare literal the path
    // would end at "C:\a" and pass.
    EXPECT_EQ(ResolvePath(std::string_view("C:\\a\0b", 6), r), ERROR_INVALID_NAME);
}

TEST_F(PathsTest, RelativePathsStartAtTheCurrentFolder) {
    fs::create_directories(C() / "Work/Sub");
    // The current folder outlives the fixture, so the starting one is kept and put back at the
    // end.
    std::string before = GetCurrentDirectory();
    EXPECT_EQ(before, "C:\\");
    ASSERT_EQ(SetCurrentDirectory("c:\\work\\"), ERROR_SUCCESS);
    // The trailing backslash is dropped and the caller's spelling stays, although the folder on
    // disk is "Work".
    EXPECT_EQ(GetCurrentDirectory(), "C:\\work");

    std::string full;
    std::size_t filePart = 0;
    struct Case {
        const char* path;
        const char* full;
    } cases[] = {
        {"sub\\a.txt", "C:\\work\\sub\\a.txt"}, {"..\\b.txt", "C:\\b.txt"},   {"\\top.txt", "C:\\top.txt"},
        {"C:rel.txt", "C:\\work\\rel.txt"},     {"D:rel.txt", "D:\\rel.txt"},
    };
    for (const auto& c : cases) {
        // A leading backslash means the root of the current drive, and "C:rel.txt" starts at the
        // current folder of C:. D: is not configured here and still gives "D:\rel.txt": the call
        // works on the text and needs no existing file.
        ASSERT_EQ(GetFullPathName(c.path, full, &filePart), ERROR_SUCCESS) << c.path;
        EXPECT_EQ(full, c.full) << c.path;
    }
    ASSERT_EQ(GetFullPathName("sub\\a.txt", full, &filePart), ERROR_SUCCESS);
    // filePart is an index into the full path: in "C:\work\sub\a.txt" the last component starts at
    // 12.
    EXPECT_EQ(full.substr(filePart), "a.txt");

    EXPECT_EQ(SetCurrentDirectory("C:\\missing"), ERROR_FILE_NOT_FOUND);
    // A failed change must leave the current folder as it was.
    EXPECT_EQ(GetCurrentDirectory(), "C:\\work");
    ASSERT_EQ(SetCurrentDirectory(before), ERROR_SUCCESS);
}

TEST_F(PathsTest, ShortFormIsTheFullPathOfAnExistingFile) {
    fs::create_directories(C() / "Program Files");
    std::string shortPath;
    ASSERT_EQ(GetShortPathName("C:\\PROGRAM FILES", shortPath), ERROR_SUCCESS);
    // No shortened name is made up; the path comes back as the caller spelled it, provided the
    // file exists.
    EXPECT_EQ(shortPath, "C:\\PROGRAM FILES");
    EXPECT_EQ(GetShortPathName("C:\\nothing", shortPath), ERROR_FILE_NOT_FOUND);
}

} // namespace

TEST_F(PathsTest, HostPathsTurnBackIntoWindowsPaths) {
    fs::create_directories(root / "host/data/inner");
    fs::create_directories(root / "unc/Srv/Share");
    // Y: lies inside the folder of X:, so a host path below "inner" belongs to two drives at once.
    root.WriteFile("machine.ini", "[Drives]\r\nX=fixed:" + (root / "host/data").string() +
                                      "\r\nY=fixed:" + (root / "host/data/inner").string() + "\r\n");
    auto drives = ListDrives();
    ASSERT_EQ(drives.size(), 3u); // C:, X:, Y:
    std::string data = fs::canonical(root / "host/data").string();
    // The folder of C: may not exist yet, and canonical would fail on a missing path where
    // weakly_canonical does not.
    std::string c = fs::weakly_canonical(C()).string();
    std::string unc = fs::canonical(root / "unc").string();
    struct Case {
        std::string host;
        const char* windows; // nullptr: on no drive
    } cases[] = {
        {data + "/Dir/File.TXT", "X:\\Dir\\File.TXT"},
        {data, "X:\\"},
        {data + "/", "X:\\"},
        {data + "/inner/a.txt", "Y:\\a.txt"}, // the deepest drive folder wins
        {data + "x/a.txt", nullptr},          // a sibling whose name begins alike
        {c + "/WINDOWS/notepad.exe", "C:\\WINDOWS\\notepad.exe"},
        {unc + "/Srv/Share/d/f", "\\\\Srv\\Share\\d\\f"},
        {unc + "/Srv", nullptr},
        {"/etc/passwd", nullptr},
    };
    // A path is matched by whole components, so "datax" is not below "data". A server folder
    // without a share has no Windows form, since a network path needs both.
    for (const auto& k : cases) {
        auto windows = WindowsPathOfHost(k.host);
        if (k.windows == nullptr) {
            EXPECT_FALSE(windows) << k.host << " -> " << windows.value_or("");
        } else {
            EXPECT_EQ(windows.value_or("(none)"), k.windows) << k.host;
        }
    }
    // And the way there leads back to the same host file.
    ResolvedPath r;
    ASSERT_EQ(ResolvePath("x:\\DIR\\file.txt", r), ERROR_SUCCESS);
    // The file does not exist, so the host path kept the caller's spelling and the way back
    // returns it, with the drive letter as a capital.
    EXPECT_EQ(WindowsPathOfHost(r.host.string()).value_or(""), "X:\\DIR\\file.txt");
}
