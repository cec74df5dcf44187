// CMyFile: opening, line ends of Printf, ReadUntil, AtEnd and the error lines.
#include "common/exception.h"
#include "common/file.h"
#include "platform/files/files.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Common::CAnsiString;
using Common::CMyFile;

namespace {

class FileTest : public ::testing::Test {
protected:
    // The folder is made in advance, because opening a file for writing creates the file and is
    // not relied on to create its folder.
    void SetUp() override { fs::create_directories(root / "drives/c/Data"); }
    void Put(const std::string& text) { root.WriteFile("drives/c/Data/f.txt", text); }
    std::string Get() { return root.ReadFile("drives/c/Data/f.txt"); }
    TestSupport::TempRoot root;
};

TEST_F(FileTest, OpenCreatesAHiddenFileOnceAndRaisesWithThePath) {
    CMyFile file;
    file.Open("C:\\Data\\f.txt", CMyFile::AccessWrite);
    EXPECT_TRUE(file.IsOpen());
    // Equality, not a mask test: hidden must be the sole attribute of the new file.
    EXPECT_EQ(Platform::GetFileAttributes("C:\\Data\\f.txt"), Platform::FILE_ATTRIBUTE_HIDDEN);
    file.Open("C:\\Data\\other.txt", CMyFile::AccessWrite); // already open: nothing happens
    EXPECT_FALSE(fs::exists(root / "drives/c/Data/other.txt"));
    EXPECT_EQ(file.Write("abc", 3), 3u);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Get(), "abc");

    CMyFile missing;
    try {
        missing.Open("C:\\Nope\\f.txt", CMyFile::AccessRead);
        FAIL();
    } catch (const Common::CSystemException& e) {
        // Code 3 rather than 2, because the folder Nope is missing, not merely the file.
        EXPECT_EQ(e.Code(), 3u);
        EXPECT_TRUE(e.Context().Same("File: Opening file. C:\\Nope\\f.txt.\n"));
    }
    EXPECT_FALSE(missing.IsOpen());

    CMyFile reader;
    // The handle is open for reading, so the write must raise access denied, code 5, with the path
    // remembered from Open.
    reader.Open("C:\\Data\\f.txt", CMyFile::AccessRead);
    try {
        reader.Write("x", 1);
        FAIL();
    } catch (const Common::CStructException& e) {
        EXPECT_EQ(e.Code(), 5u);
        EXPECT_TRUE(e.Context().Same("File: Writing in file. C:\\Data\\f.txt.\n"));
    }
}

TEST_F(FileTest, PrintfWritesCrLfLineEnds) {
    CMyFile file;
    file.Open("C:\\Data\\f.txt", CMyFile::AccessWrite);
    EXPECT_EQ(file.Printf("%s", ""), 0u);
    // CR LF stays as it is, while a lone CR or a lone LF becomes CR LF. The closing LF CR is not a
    // pair, so it counts as two line ends.
    file.Printf("a\r\nb\rc\nd%d\n\r", 1);
    file.Close();
    EXPECT_EQ(Get(), "a\r\nb\r\nc\r\nd1\r\n\r\n");
}

TEST_F(FileTest, ReadUntilCrLfAndAtEnd) {
    Put("ab\r\ncd");
    CMyFile file;
    file.Open("C:\\Data\\f.txt", CMyFile::AccessRead);
    EXPECT_FALSE(file.AtEnd());
    EXPECT_TRUE(file.ReadUntil("\r\n").Same("ab"));
    // The delimiter is consumed but not returned: two letters plus CR LF put the position at 4.
    // The last piece has no delimiter and is returned up to the end of the file.
    EXPECT_EQ(file.Position(), 4);
    EXPECT_FALSE(file.AtEnd());
    EXPECT_TRUE(file.ReadUntil("\r\n").Same("cd"));
    EXPECT_TRUE(file.AtEnd());
    EXPECT_TRUE(file.ReadUntil("\r\n").Same(""));
}

TEST_F(FileTest, ReadUntilFindsEveryDelimiter) {
    // A stray CR before the line end, a delimiter in other case, a partial match
    // that overlaps the real one, and a zero byte.
    std::string text = std::string("one\r\r\ntwo|END|three|ENend|four") + std::string("fi\0ve|end|", 10);
    text += std::string(5000, 'x') + "|end|last";
    Put(text);
    CMyFile file;
    file.Open("C:\\Data\\f.txt", CMyFile::AccessRead);
    // The first CR looks like the start of the delimiter but is followed by another CR. The search
    // must begin again at that second CR, and the first stays in the result.
    EXPECT_TRUE(file.ReadUntil("\r\n").Same("one\r"));
    EXPECT_TRUE(file.ReadUntil("|end|").Same("two"));
    EXPECT_TRUE(file.ReadUntil("ENEND").Same("three|"));
    // Only the returned text stops at the zero byte. The position still moves past |end|, as the
    // next read starts with the run of x.
    EXPECT_TRUE(file.ReadUntil("|end|").Same("|fourfi")); // cut at the zero byte
    EXPECT_TRUE(file.ReadUntil("|end|").Same(std::string(5000, 'x')));
    EXPECT_TRUE(file.ReadUntil("|end|").Same("last"));
    EXPECT_TRUE(file.AtEnd());
}

TEST_F(FileTest, AtEndSizeAndSeek) {
    Put("");
    CMyFile file;
    file.Open("C:\\Data\\f.txt", CMyFile::AccessWrite);
    EXPECT_TRUE(file.AtEnd()); // empty
    file.Write("xy", 2);
    EXPECT_EQ(file.Size(), 2);
    // With two bytes in the file, one back from the end is position 1, and Seek returns the new
    // position.
    EXPECT_EQ(file.Seek(-1, CMyFile::FromEnd), 1);
    EXPECT_FALSE(file.AtEnd()); // one byte left
    char c = 0;
    EXPECT_EQ(file.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(file.AtEnd());
    // Seeking past the end is allowed and a read there gives 0 bytes, whereas a target before the
    // start raises code 87, invalid parameter.
    EXPECT_EQ(file.Seek(10, CMyFile::FromBegin), 10);
    EXPECT_TRUE(file.AtEnd()); // beyond the end
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u);
    try {
        file.Seek(-100, CMyFile::FromBegin);
        FAIL();
    } catch (const Common::CStructException& e) {
        EXPECT_EQ(e.Code(), 87u);
    }
}

} // namespace
