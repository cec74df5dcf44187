// The archive wrapper: numbered archives in the Caps folder that 7z opens with the
// machine's archive password, the unpacked fallback, and unzipping through the
// command record with the library's codes as COMPRESSION errors.
#include "agent/archive.h"
#include "agent/layout.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using Common::CAnsiString;
using Common::CCompressionException;
using Platform::DWORD;

constexpr const char* kPassword = "q8w1e5r7t2y9u4i6o3p0a8s2d7f1g5h9j3k6l0z4x2c8v1";

using TestSupport::ReadBytes;
using TestSupport::Shell;

// Turns a Windows path into the host path through the resolver. EXPECT_EQ inside a helper does not
// stop the test: after a failed resolve the caller goes on with whatever resolved.host holds.
fs::path Host(const CAnsiString& windows) {
    Platform::ResolvedPath resolved;
    EXPECT_EQ(Platform::ResolvePath(windows.str(), resolved), 0u) << windows.str();
    return resolved.host;
}

// Gives each test a fresh machine root with a password, a layout derived from it and one report
// file to archive.
class ArchiveTest : public ::testing::Test {
protected:
    // The order matters: secrets.ini is in place before the facts and the layout are read again,
    // and the Caps path is taken only after DeriveFolders has set it.
    void SetUp() override {
        root_.WriteFile("secrets.ini", std::string("[Secrets]\nArchivePassword=") + kPassword + "\n");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        Rules::InitAgentFolder();
        Rules::DeriveFolders();
        caps_ = Rules::CapsFolder().Path();
        root_.WriteFile("drives/c/Agent/Audit/Rules.arl", source_);
    }
    // The layout outlives the fixture, so it is reset here to keep this root's folders out of the
    // next test.
    void TearDown() override { Rules::ReloadInstallationLayout(); }

    // The members of an archive, unpacked by 7z with the password into out/.
    std::string SevenZip(const CAnsiString& archive, const std::string& password, const std::string& member) {
        // Emptied first, so that a member left by an earlier archive can't be read as the result
        // of this one.
        fs::path out = root_ / "out";
        fs::remove_all(out);
        // A failing 7z becomes a text of its own, which lets a test expect the failure with a
        // plain EXPECT_EQ.
        if (Shell("7z x -y '-p" + password + "' '-o" + out.string() + "' '" + Host(archive).string() +
                  "' > /dev/null 2>&1") != 0)
            return "(7z failed)";
        return ReadBytes(out / member);
    }

    TestSupport::TempRoot root_;
    CAnsiString caps_;
    const CAnsiString report_ = "C:\\Agent\\Audit\\Rules.arl";
    // 14 + 17 + 300 = 331 bytes, with CR LF line ends that must come back unchanged from the
    // archive.
    const std::string source_ = std::string("[BLOCKEDIPS]\r\n1=host|10.0.0.1\r\n") + std::string(300, 'x');
};

// Codes with a text of their own give it; 43 and 1000 have none and fall back to "Unknown
// exception.", while Code() still returns the number passed in.
TEST(CompressionException, TitleCodeAndMessages) {
    const std::pair<DWORD, const char*> cases[] = {
        {0, "Success."},
        {2, "Unexpected end of zip file."},
        {9, "File not found error."},
        {12, "Same volume for SRC and DEST not allowed for multi-volume."},
        {50, "Disk full."},
        {100, "Compression fail."},
        {101, "Decompression fail."},
        {43, "Unknown exception."},
        {1000, "Unknown exception."},
    };
    for (const auto& [code, message] : cases) {
        CCompressionException error(code);
        EXPECT_STREQ(error.Title(), "COMPRESSION");
        EXPECT_EQ(error.Code(), code);
        EXPECT_EQ(error.Message(), message);
    }
}

TEST_F(ArchiveTest, NumberedArchiveOpensWithThePasswordAndHoldsTheSource) {
    // WriteFile gets a path below the root, so the host path of the Caps folder is made relative
    // first. The two files occupy the numbers 000 and 001.
    root_.WriteFile(Host(caps_).lexically_relative(root_.Path()) / "AGENT7000.arl", "a");
    root_.WriteFile(Host(caps_).lexically_relative(root_.Path()) / "AGENT7001.arl", "b");
    // An older working copy is replaced.
    root_.WriteFile("drives/c/Agent/Audit/$AGENT7.arl", "stale");

    CAnsiString made = Rules::Archive(report_, "AGENT7", ".arl", "", false);
    // 000 and 001 are taken, so the archive gets the next number, 002.
    EXPECT_EQ(made, CAnsiString(caps_ + "\\AGENT7002.arl"));
    // Without keep, the packed member bears the name of the working copy, "$AGENT7.arl", and not
    // that of the source.
    EXPECT_EQ(SevenZip(made, kPassword, "$AGENT7.arl"), source_);
    // The same archive must fail with another password; otherwise the check above would also pass
    // for an archive without encryption.
    EXPECT_EQ(SevenZip(made, "wrong", "$AGENT7.arl"), "(7z failed)");
    EXPECT_FALSE(fs::exists(root_ / "drives/c/Agent/Audit/$AGENT7.arl")) << "working copy deleted";
    EXPECT_EQ(ReadBytes(Host(report_)), source_) << "source untouched";

    // With keep, the source is packed under its own name, so the member is "Rules.arl". The number
    // moves on to 003.
    CAnsiString kept = Rules::Archive(report_, "AGENT7", ".arl", "", true);
    EXPECT_EQ(kept, CAnsiString(caps_ + "\\AGENT7003.arl"));
    EXPECT_EQ(SevenZip(kept, kPassword, "Rules.arl"), source_);
}

// When packing can't be done, Archive raises nothing: it returns the path of an unpacked file in
// the Caps folder, marked by a "$" before the name.
TEST_F(ArchiveTest, FailedPackingDeliversTheFileUnpacked) {
    struct Case {
        const char* what;
        std::string secrets;       // secrets.ini content
        CAnsiString libraryFolder; // where Packkit.dll is looked for
    };
    root_.WriteFile("drives/c/NoLibs/readme.txt", "");
    const Case cases[] = {
        {"no archive password", "[Secrets]\nCipherKey=00\n", ""},
        {"no packer library", std::string("[Secrets]\nArchivePassword=") + kPassword + "\n", "C:\\NoLibs"},
    };
    // Runs on through both cases, because the file of the first stays in the Caps folder: the
    // cases give $AGENT7000.arl and $AGENT7001.arl, and the kept copy after the loop gets 002.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.WriteFile("secrets.ini", c.secrets);
        CAnsiString made = Rules::Archive(report_, "AGENT7", ".arl", c.libraryFolder, false);
        EXPECT_EQ(made, CAnsiString::Formatted("%s\\$AGENT7%03d.arl", caps_.c_str(), number++));
        EXPECT_EQ(ReadBytes(Host(made)), source_);
        EXPECT_FALSE(fs::exists(root_ / "drives/c/Agent/Audit/$AGENT7.arl")) << "copy moved, not left";
        // No packed archive, whole or partial, may remain under the unmarked name.
        EXPECT_FALSE(fs::exists(Host(caps_) / "AGENT7000.arl"));
    }
    // With keep, the source itself stays and a copy goes to the Caps folder.
    root_.WriteFile("secrets.ini", "");
    CAnsiString kept = Rules::Archive(report_, "AGENT7", ".arl", "", true);
    EXPECT_EQ(kept, CAnsiString(caps_ + "\\$AGENT7002.arl"));
    EXPECT_EQ(ReadBytes(Host(kept)), source_);
    EXPECT_EQ(ReadBytes(Host(report_)), source_);
}

// A missing source is an error and not a case for the unpacked fallback. Code 2 is the Windows
// "file not found", and the Caps folder, which SetUp only named, must not have been made.
TEST_F(ArchiveTest, MissingSourceRaisesAndMakesNothing) {
    try {
        Rules::Archive("C:\\Agent\\Audit\\Missing.arl", "AGENT7", ".arl", "", false);
        FAIL() << "no exception";
    } catch (const Common::CSystemException& error) {
        EXPECT_EQ(error.Code(), 2u);
    }
    EXPECT_FALSE(fs::exists(Host(caps_)));
}

class UnzipTest : public ::testing::Test {
protected:
    // Builds drives/c/In/<name>.zip by running the Python body, which uses the names zipfile and
    // path. The tests then open it as C:\In\<name>.zip.
    fs::path Python(const std::string& name, const std::string& body) {
        fs::path zip = root_ / "drives/c/In" / (name + ".zip");
        EXPECT_EQ(TestSupport::MakeZip(zip, body), 0) << body;
        return zip;
    }

    // The COMPRESSION code that Unzip raised, 0 when it raised nothing.
    DWORD UnzipCode(const CAnsiString& zip) {
        // Only COMPRESSION errors become a code; an exception of another type leaves the helper
        // and fails the test.
        try {
            Rules::Unzip(zip, destination_, "");
            return 0;
        } catch (const CCompressionException& error) {
            EXPECT_EQ(error.Context(), "Dunzip.\n");
            return error.Code();
        }
    }

    TestSupport::TempRoot root_;
    const CAnsiString destination_ = "C:\\Agent\\Temp\\Rules";
    fs::path destinationHost_ = root_ / "drives/c/Agent/Temp/Rules";
};

TEST_F(UnzipTest, ExtractsEveryMemberIntoTheFolder) {
    // The second member's name holds a single backslash, which must be taken as a folder
    // separator: the file is expected as Policies/desk.pol.
    Python("pack", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('Rules.rls', '[PARAMETERS]\r\nVERSION=1.2\r\n')
    z.writestr('Policies\\desk.pol', 'desk')
)");
    EXPECT_EQ(UnzipCode("C:\\In\\pack.zip"), 0u);
    EXPECT_EQ(ReadBytes(destinationHost_ / "Rules.rls"), "[PARAMETERS]\r\nVERSION=1.2\r\n");
    EXPECT_EQ(ReadBytes(destinationHost_ / "Policies/desk.pol"), "desk");

    // An archive without members is valid and gives 0, even though the destination folder has been
    // removed.
    Python("empty", "zipfile.ZipFile(path, 'w').close()\n");
    fs::remove_all(destinationHost_);
    EXPECT_EQ(UnzipCode("C:\\In\\empty.zip"), 0u);
}

TEST_F(UnzipTest, LibraryCodesBecomeCompressionErrors) {
    // After C++ and Python have each taken their escapes, the member is named ..\..\x, which leads
    // out of the destination; the expected code is 3.
    Python("escape", "zipfile.ZipFile(path, 'w').writestr('..\\\\..\\\\x', 'x')\n");
    // 3000 equal bytes without any zip structure, for the code whose text is "Structure error in
    // zip file."
    root_.WriteFile("drives/c/In/noise.zip", std::string(3000, '\x5a'));
    EXPECT_EQ(UnzipCode("C:\\In\\escape.zip"), 3u);
    EXPECT_EQ(UnzipCode("C:\\In\\noise.zip"), 3u);
    EXPECT_EQ(UnzipCode("C:\\In\\missing.zip"), 9u);
    // A path on an unknown drive gives the same code as a missing file, 9.
    EXPECT_EQ(UnzipCode("Q:\\no-such-drive.zip"), 9u);
    EXPECT_FALSE(fs::exists(root_ / "drives/c/x"));
    EXPECT_FALSE(fs::exists(root_ / "x"));

    try {
        Rules::Unzip("C:\\In\\noise.zip", destination_, "");
    } catch (const CCompressionException& error) {
        EXPECT_NE(error.Report().str().find("Structure error in zip file."), std::string::npos);
    }
}

TEST_F(UnzipTest, ArchiveOverTheMemberLimitIsRefusedBeforeExtracting) {
    Python("three", R"(
with zipfile.ZipFile(path, 'w') as z:
    for name in ('a.txt', 'b.txt', 'c.txt'):
        z.writestr(name, name)
)");
    try {
        // Three members against a limit of 2: the count is checked first, so not even the first
        // two members are written.
        Common::Unzip("C:\\In\\three.zip", destination_, "", 2);
        FAIL() << "no exception";
    } catch (const CCompressionException& error) {
        EXPECT_EQ(error.Message(), "The archive holds 3 members, more than the 2 allowed.");
        EXPECT_EQ(error.Context(), "Dunzip.\n");
    }
    EXPECT_FALSE(fs::exists(destinationHost_ / "a.txt"));
    // The limit is inclusive, so 3 lets the three members through, and 0 means no limit.
    for (std::uint32_t limit : {3u, 0u}) {
        fs::remove_all(destinationHost_);
        Rules::Unzip("C:\\In\\three.zip", destination_, "", limit);
        EXPECT_EQ(ReadBytes(destinationHost_ / "c.txt"), "c.txt") << limit;
    }
}

TEST_F(UnzipTest, MissingLibraryRaisesTheLoaderError) {
    Python("one", "zipfile.ZipFile(path, 'w').writestr('a', 'a')\n");
    // Writing this file makes the folder, so the folder exists and only the library is missing
    // from it.
    root_.WriteFile("drives/c/NoLibs/readme.txt", "");
    // Handlers are tried in order. The COMPRESSION one stands first so that an error of that type
    // fails the test instead of reaching a handler for a more general type.
    try {
        Rules::Unzip("C:\\In\\one.zip", destination_, "C:\\NoLibs");
        FAIL() << "no exception";
    } catch (const CCompressionException&) {
        FAIL() << "a loader error was expected";
    } catch (const Common::CStructException& error) {
        EXPECT_NE(error.Context().str().find("Can not load library C:\\NoLibs\\Dunzip32.dll."),
                  std::string::npos)
            << error.Context().str();
    }
    EXPECT_FALSE(fs::exists(destinationHost_ / "a"));
}

} // namespace
