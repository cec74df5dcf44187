// The six INI functions over the profile reader and writer.
#include "common/directory.h"
#include "common/exception.h"
#include "common/ini.h"
#include "platform/files/files.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace Common;

namespace {

// Each test gets a new fixture and so its own temporary root, where drives/c stands for the C:
// drive. The Windows path in file and drives/c/Agent/DIDazu.ini therefore name the same file.
class IniTest : public ::testing::Test {
protected:
    // Makes only the folder. The writer creates none itself: a write into a missing folder raises
    // code 3.
    void SetUp() override { fs::create_directories(root / "drives/c/Agent"); }
    TestSupport::TempRoot root;
    const CAnsiString file = "C:\\Agent\\DIDazu.ini";
};

TEST_F(IniTest, ReadingAMissingFileGivesTheDefaultAndCreatesNothing) {
    CMyList<CAnsiString> sections;
    CMyList<CIniSectionData> entries;
    EXPECT_TRUE(ReadIniValue(file, "SUITE", "Path", "dflt").Same("dflt"));
    EXPECT_EQ(ListIniSections(file, sections), 0u);
    EXPECT_EQ(ReadIniSection(file, "SUITE", entries), 0u);
    EXPECT_TRUE(ReadIniValue("C:\\No\\Where.ini", "S", "k", "d").Same("d"));
    // Checked after the reads, so a reader that opened the file in a creating mode would show
    // here.
    EXPECT_TRUE(fs::is_empty(root / "drives/c/Agent"));
    EXPECT_FALSE(fs::exists(root / "drives/c/No"));
}

TEST_F(IniTest, LongValuesComeBackWholeAndEmptyOnesGiveTheDefault) {
    for (std::size_t length : {62u, 63u, 64u, 126u, 127u, 250u, 5000u}) {
        std::string value(length, 'v');
        // A different last character shows a value whose end was overwritten. Each pass replaces
        // the same key, so the read must give the new length, and reading with "s" and "K" checks
        // that names ignore case.
        value.back() = 'z';
        WriteIniValue(file, "S", "k", value);
        EXPECT_TRUE(ReadIniValue(file, "s", "K", "").Same(value)) << length;
    }
    // Blanks alone, or a pair of quotes with nothing between, count as empty, so these three keys
    // act like a missing one.
    root.WriteFile("drives/c/Agent/DIDazu.ini", "[S]\nempty=\nblank=   \nquoted=\"\"\n");
    for (const char* key : {"empty", "blank", "quoted", "missing"})
        EXPECT_TRUE(ReadIniValue(file, "S", key, "dflt").Same("dflt")) << key;
    EXPECT_TRUE(ReadIniValue(file, "None", "empty", "dflt").Same("dflt"));
}

TEST_F(IniTest, SectionsAreListedUpperCaseInFileOrder) {
    // Setup and setup are one section: it keeps the place of the first, and the count is 2, not 3.
    root.WriteFile("drives/c/Agent/DIDazu.ini", "[Setup]\na=1\n[rules]\nb=2\n[setup]\nc=3\n");
    CMyList<CAnsiString> sections;
    sections.Add("stale");
    ASSERT_EQ(ListIniSections(file, sections), 2u);
    EXPECT_TRUE(sections.GetAt(0)->Same("SETUP"));
    EXPECT_TRUE(sections.GetAt(1)->Same("RULES"));
}

TEST_F(IniTest, ReadIniSection) {
    root.WriteFile("drives/c/Agent/DIDazu.ini",
                   "[Net]\r\nHost=a\r\nport = 80\r\nHOST=b\r\n[Other]\r\nx=1\r\n");
    CMyList<CIniSectionData> entries;
    EXPECT_EQ(ReadIniSection(file, "", entries), 0u); // an empty name, though the file exists
    // Repeated keys are not merged: Host, port and HOST give 3 entries, each with its own
    // spelling.
    ASSERT_EQ(ReadIniSection(file, "NET", entries), 3u);
    EXPECT_TRUE(entries.GetAt(0)->key.Same("Host"));
    EXPECT_TRUE(entries.GetAt(0)->value.Same("a"));
    EXPECT_TRUE(entries.GetAt(1)->key.Same("port"));
    EXPECT_TRUE(entries.GetAt(1)->value.Same("80"));
    EXPECT_TRUE(entries.GetAt(2)->key.Same("HOST"));
    EXPECT_TRUE(entries.GetAt(2)->value.Same("a")); // the value a lookup of that name gives
    // The list still holds 3 entries here, so the count of 0 below shows that a missing section
    // empties it.
    EXPECT_EQ(ReadIniSection(file, "None", entries), 0u);
    EXPECT_EQ(entries.Count(), 0u);
}

TEST_F(IniTest, WritesCreateHiddenFilesAndDeleteKeys) {
    WriteIniValue(file, "RULES", "Version", "7.2");
    EXPECT_EQ(Platform::GetFileAttributes(file.str()), Platform::FILE_ATTRIBUTE_HIDDEN);
    WriteIniValue(file, "RULES", "Other", "x");
    DeleteIniKey(file, "rules", "VERSION");
    EXPECT_TRUE(ReadIniValue(file, "RULES", "Version", "none").Same("none"));
    EXPECT_TRUE(ReadIniValue(file, "RULES", "Other", "").Same("x"));
    // A bare name is the file of that name in the Windows folder, for reads and writes alike.
    fs::create_directories(root / "drives/c/WINDOWS");
    WriteIniValue("CONTROL.INI", "don't load", "desk.cpl", "no");
    EXPECT_EQ(Platform::GetFileAttributes("C:\\WINDOWS\\CONTROL.INI"), Platform::FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(ReadIniValue("control.ini", "DON'T LOAD", "desk.cpl", "").Same("no"));
    try {
        WriteIniValue("C:\\Missing\\x.ini", "S", "k", "v");
        // FAIL records the failure and returns from the test without throwing, so the catch below
        // cannot take it for the expected error.
        FAIL();
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Code(), 3u);
    }
}

// Tests run as root, and root ignores permission bits; the read-only case is the
// DOS read-only attribute, which the platform's writer honours for every process.
TEST_F(IniTest, WritingIntoAReadOnlyFileRaisesAccessDenied) {
    root.WriteFile("drives/c/Agent/DIDazu.ini", "[S]\nk=1\n");
    ASSERT_TRUE(Platform::SetFileAttributes(file.str(), Platform::FILE_ATTRIBUTE_READONLY));
    try {
        WriteIniValue(file, "S", "k", "2");
        FAIL() << "the file is read-only";
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Code(), 5u);
        EXPECT_TRUE(e.Context().Same("Initialization file:: Writing key data..\n"));
        EXPECT_NE(std::string(e.Report().c_str()).find("Code: 5 (0x00000005)"), std::string::npos);
    }
    try {
        DeleteIniKey(file, "S", "k");
        FAIL();
    } catch (const CStructException& e) {
        EXPECT_TRUE(e.Context().Same("Initialization file:: Deleting key..\n"));
    }
    // Both refused calls must leave every byte as it was.
    EXPECT_EQ(root.ReadFile("drives/c/Agent/DIDazu.ini"), "[S]\nk=1\n");
}

TEST_F(IniTest, DeleteTaskSectionTouchesOnlyTaskIni) {
    const std::string text = "[RULES]\r\nFile=C:\\x.zip\r\n[OTHER]\r\nk=v\r\n";
    root.WriteFile("drives/c/Agent/Task.ini", text);
    // The same text in both files makes a deletion in the wrong one visible.
    root.WriteFile("drives/c/Agent/DIDazu.ini", text);
    // The task path outlives a call and belongs to no fixture, so it is cleared here and again at
    // the end; otherwise it would carry over between tests.
    SetTaskFilePath("");
    try {
        DeleteTaskSection("RULES");
        FAIL() << "no task file known yet";
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Code(), 3u);
        EXPECT_TRUE(e.Context().Same("Initialization file:: Deleting Section..\n"));
    }
    SetTaskFilePath("C:\\Agent\\Task.ini");
    DeleteTaskSection("rules");
    // The header and its keys go together, "rules" matching [RULES], and the rest keeps its CRLF
    // line ends.
    EXPECT_EQ(root.ReadFile("drives/c/Agent/Task.ini"), "[OTHER]\r\nk=v\r\n");
    EXPECT_EQ(root.ReadFile("drives/c/Agent/DIDazu.ini"), text);
    SetTaskFilePath("");
}

} // namespace
