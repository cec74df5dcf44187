// Dunzip32.dll: counting and extracting members through the command record, and
// refusing archives that try to write outside the destination, through links, or
// far more than they weigh.
#include "../../components/dunzip/dunzip_record.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using DunzipFunction = int (*)(void*);

using TestSupport::ReadBytes;
using TestSupport::Shell;
using TestSupport::WriteBytes;

// Every name below a folder, relative to it, sorted.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Errors go to ec instead of being thrown, so a missing folder gives an empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        names.push_back(fs::relative(it->path(), folder).string());
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Loads the component anew for each test and gives it a fresh temporary root with an empty
// destination folder. Count and Extract each make one call with a record of their own; Unzip joins
// them into a full extraction.
class DunzipTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen((TestSupport::ComponentDir() / "libdunzip32.so").c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        dunzip_ = reinterpret_cast<DunzipFunction>(dlsym(library_, "dunzip"));
        ASSERT_NE(dunzip_, nullptr);
        fs::create_directories(destination_);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the library may be missing
        // here.
        if (library_ != nullptr)
            dlclose(library_);
        // Keeps the limit set by one test from reaching the next one in the same process.
        unsetenv("MORVIK_DUNZIP_MAX_TOTAL");
    }

    // Runs a Python script with the archive path as its argument; `zipfile` and
    // `struct` are imported, `path` is the archive.
    fs::path Python(const std::string& name, const std::string& body) {
        fs::path zip = root_ / (name + ".zip");
        // A failure here is recorded but does not end the test, which goes on with the path.
        EXPECT_EQ(TestSupport::MakeZip(zip, body), 0) << body;
        return zip;
    }

    int Count(const fs::path& zip, std::uint32_t& count) {
        // The named strings keep their c_str pointers valid until the call has returned;
        // temporaries would be gone by then.
        std::string zipText = zip.string(), destText = destination_.string();
        unsigned char record[Dunzip::RecordSize];
        Dunzip::FillRecord(record, Dunzip::CommandCount, -1, zipText.c_str(), destText.c_str());
        int result = dunzip_(record);
        // The count is read from the record even when the call failed, so it means something only
        // with a result of 0.
        count = Dunzip::GetCount(record);
        return result;
    }

    // The index is signed, so that tests can also pass -1 and see it refused.
    int Extract(const fs::path& zip, std::int32_t index) {
        std::string zipText = zip.string(), destText = destination_.string();
        unsigned char record[Dunzip::RecordSize];
        Dunzip::FillRecord(record, Dunzip::CommandExtract, index, zipText.c_str(), destText.c_str());
        return dunzip_(record);
    }

    // Counts, then extracts every member as the agent does; the first error.
    int Unzip(const fs::path& zip) {
        std::uint32_t count = 0;
        // An archive refused while counting never gets to extraction.
        if (int result = Count(zip, count); result != 0)
            return result;
        // Stops at the first error; members extracted before it stay in the destination.
        for (std::uint32_t i = 0; i < count; ++i)
            if (int result = Extract(zip, static_cast<std::int32_t>(i)); result != 0)
                return result;
        return 0;
    }

    TestSupport::TempRoot root_;
    // Built from root_, so it has to be declared after it.
    fs::path destination_ = root_ / "dest";
    void* library_ = nullptr;
    DunzipFunction dunzip_ = nullptr;
};

TEST_F(DunzipTest, ExtractsAnArchiveOfTheZipTool) {
    root_.WriteFile("src/Rules.rls", "[PARAMETERS]\nVersion=1.2\n");
    root_.WriteFile("src/Policies/deep/a.txt", std::string(100000, 'a'));
    fs::create_directories(root_ / "src/Empty");
    // Changing into the folder first makes the member names relative. With -r the zip tool also
    // stores an entry for each folder, which is why five members are counted below.
    ASSERT_EQ(Shell("cd " + (root_ / "src").string() + " && zip -qr ../pack.zip Rules.rls Policies Empty"),
              0);

    std::uint32_t count = 0;
    ASSERT_EQ(Count(root_ / "pack.zip", count), 0);
    EXPECT_EQ(count, 5u); // Rules.rls, Policies/, Policies/deep/, Policies/deep/a.txt, Empty/
    ASSERT_EQ(Unzip(root_ / "pack.zip"), 0);
    EXPECT_EQ(ReadBytes(destination_ / "Rules.rls"), "[PARAMETERS]\nVersion=1.2\n");
    EXPECT_EQ(ReadBytes(destination_ / "Policies/deep/a.txt"), std::string(100000, 'a'));
    EXPECT_TRUE(fs::is_directory(destination_ / "Empty"));
    // The same five names as in the archive; a temporary file left behind would be a sixth.
    EXPECT_EQ(Listing(destination_).size(), 5u) << "no temporary files left";
}

TEST_F(DunzipTest, BackslashesSeparateFoldersAndMissingFoldersAreMade) {
    // The raw string hands both backslashes to Python, which reads each pair as one. The name that
    // ends in a backslash stands for a folder.
    auto zip = Python("windows", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('Policies\\System\\desk.pol', 'desk')
    z.writestr('Policies\\Empty\\', '')
    z.writestr('top.txt', 'top')
)");
    fs::remove(destination_); // the destination itself is made when missing
    ASSERT_EQ(Unzip(zip), 0);
    EXPECT_EQ(ReadBytes(destination_ / "Policies/System/desk.pol"), "desk");
    EXPECT_TRUE(fs::is_directory(destination_ / "Policies/Empty"));
    EXPECT_EQ(ReadBytes(destination_ / "top.txt"), "top");
}

TEST_F(DunzipTest, ExistingNamesAreReplacedWithoutRegardToCase) {
    root_.WriteFile("dest/Rules.rls", "old");
    root_.WriteFile("dest/Policies/a.pol", "old");
    auto zip = Python("upper", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('RULES.RLS', 'new')
    z.writestr('POLICIES/A.POL', 'new')
)");
    ASSERT_EQ(Unzip(zip), 0);
    // The spelling already on disk wins. On a file system that tells cases apart, a plain create
    // would have put RULES.RLS beside Rules.rls.
    EXPECT_EQ(Listing(destination_), (std::vector<std::string>{"Policies", "Policies/a.pol", "Rules.rls"}));
    EXPECT_EQ(ReadBytes(destination_ / "Rules.rls"), "new");
    EXPECT_EQ(ReadBytes(destination_ / "Policies/a.pol"), "new");
}

TEST_F(DunzipTest, EmptyArchiveCountsNoMembers) {
    auto zip = Python("empty", "zipfile.ZipFile(path, 'w').close()\n");
    // Starts at a wrong value, so the 0 below must come from the call.
    std::uint32_t count = 99;
    EXPECT_EQ(Count(zip, count), 0);
    EXPECT_EQ(count, 0u);
    // Without members even index 0 is out of bounds.
    EXPECT_EQ(Extract(zip, 0), Dunzip::IndexOutOfBounds);
}

TEST_F(DunzipTest, BadRecordsAndIndexes) {
    auto zip = Python("one", "zipfile.ZipFile(path, 'w').writestr('a', 'a')\n");
    std::string zipText = zip.string(), destText = destination_.string();
    unsigned char record[Dunzip::RecordSize];

    EXPECT_EQ(dunzip_(nullptr), Dunzip::BadCommand);
    // The record is filled afresh before each change, so each call has just one thing wrong with
    // it.
    Dunzip::FillRecord(record, Dunzip::CommandCount, -1, zipText.c_str(), destText.c_str());
    // Spoils only the size field, which is checked although command and paths are good.
    Dunzip::PutField(record, Dunzip::SizeOffset, 141, 4);
    EXPECT_EQ(dunzip_(record), Dunzip::BadCommand);
    Dunzip::FillRecord(record, 5, -1, zipText.c_str(), destText.c_str());
    EXPECT_EQ(dunzip_(record), Dunzip::BadCommand);
    Dunzip::FillRecord(record, Dunzip::CommandCount, -1, nullptr, destText.c_str());
    EXPECT_EQ(dunzip_(record), Dunzip::BadCommand);
    Dunzip::FillRecord(record, Dunzip::CommandExtract, 0, zipText.c_str(), nullptr);
    EXPECT_EQ(dunzip_(record), Dunzip::BadCommand);

    EXPECT_EQ(Extract(zip, -1), Dunzip::IndexOutOfBounds);
    EXPECT_EQ(Extract(zip, 1), Dunzip::IndexOutOfBounds);
    // A valid index works on the same archive, so the two refusals above were due to the index
    // alone.
    EXPECT_EQ(Extract(zip, 0), 0);
}

TEST_F(DunzipTest, HostileNamesAndTypesAreRefusedAndLeaveNothing) {
    struct Case {
        std::string name;
        int unixMode; // 0: none recorded
    };
    // The names climb out with either separator, start at a root or a drive, or are reserved
    // device names. The octal modes mark a symbolic link (0120000), a character device (0020000)
    // and a pipe (0010000).
    const Case cases[] = {
        {"..\\..\\x", 0},    {"../x", 0},       {"a/../../x", 0}, {(root_ / "abs-x").string(), 0},
        {"\\abs-x", 0},      {"C:\\x", 0},      {"c:x", 0},       {"CON", 0},
        {"sub\\nul.txt", 0}, {"link", 0120777}, {"dev", 0020644}, {"fifo", 0010644},
    };
    // One archive per case, path.0.zip, path.1.zip, ...
    std::string script = "for i, (name, mode) in enumerate([\n";
    // The r prefix makes Python take the backslashes as they stand, so they reach the archive
    // unchanged.
    for (const Case& c : cases)
        script += "        (r'" + c.name + "', " + std::to_string(c.unixMode) + "),\n";
    // System 3 marks the entry as made on Unix, where the upper 16 bits of the external attributes
    // hold the mode. For the link entry the content is the path it would point to.
    script += R"(]):
    with zipfile.ZipFile('%s.%d.zip' % (path, i), 'w') as z:
        info = zipfile.ZipInfo(name)
        if mode:
            info.create_system = 3
            info.external_attr = mode << 16
        z.writestr(info, '/etc/passwd')
)";
    auto base = Python("hostile", script);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The base path already ends in .zip, so the first archive is hostile.zip.0.zip.
        EXPECT_EQ(Unzip(base.string() + "." + std::to_string(i) + ".zip"), Dunzip::StructureError);
        // Not even a folder may be left: "sub\nul.txt" must be refused before "sub" is made.
        EXPECT_TRUE(Listing(destination_).empty());
    }
    // The destination is the folder dest below the root, so "../x" and "a/../../x" would both land
    // here.
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "abs-x"));
}

TEST_F(DunzipTest, LinksInTheDestinationAreNeverFollowed) {
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", destination_ / "out");
    WriteBytes(root_ / "outside/target", "keep");
    fs::create_symlink(root_ / "outside/target", destination_ / "file.txt");
    auto zip = Python("links", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('file.txt', 'inside')
    z.writestr('out/x.txt', 'escaped')
)");
    // A link in the place of the file itself is replaced by a regular file, and the link's target
    // keeps its content.
    EXPECT_EQ(Extract(zip, 0), 0);
    EXPECT_FALSE(fs::is_symlink(destination_ / "file.txt"));
    EXPECT_EQ(ReadBytes(destination_ / "file.txt"), "inside");
    // A link in the place of a folder is refused instead, because writing through it would create
    // the file outside.
    EXPECT_EQ(Extract(zip, 1), Dunzip::CreateOutputError);
    EXPECT_EQ(Listing(root_ / "outside"), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadBytes(root_ / "outside/target"), "keep");
}

TEST_F(DunzipTest, BombsAreRefusedWithoutLeavingAnything) {
    // 300 MiB of zeros, about 300 KB deflated: past the per-member limit and the ratio.
    auto big = Python("big", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('zeros.bin', 'w', force_zip64=True) as f:
        chunk = bytes(1 << 20)
        for i in range(300):
            f.write(chunk)
)");
    // The archive itself stays below 1 MiB, so its own size gives no hint of what it unpacks to.
    EXPECT_LT(fs::file_size(big), 1u << 20);
    std::uint32_t count = 0;
    // Counting still succeeds; this archive is refused only when the member is extracted.
    EXPECT_EQ(Count(big, count), 0);
    EXPECT_EQ(Extract(big, 0), Dunzip::DiskFull);

    // 8 MiB of zeros: under the size limits, over the ratio.
    auto dense = Python("dense", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.bin', bytes(8 << 20))
)");
    EXPECT_EQ(Unzip(dense), Dunzip::DiskFull);

    // 16 MiB of zeros whose headers claim 1000 bytes: caught while inflating.
    auto lying = Python("lying", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.bin', bytes(16 << 20))
data = bytearray(open(path, 'rb').read())
struct.pack_into('<I', data, 22, 1000)
central = data.rfind(b'PK\x01\x02')
struct.pack_into('<I', data, central + 24, 1000)
open(path, 'wb').write(data)
)");
    // The patches change the uncompressed size, at offset 22 of the local header and 24 of the
    // central one. Both give the same false value, so comparing the headers reveals nothing; only
    // counting the output does.
    EXPECT_EQ(Unzip(lying), Dunzip::DiskFull);
    // Holds for all three archives, since nothing is cleared between them.
    EXPECT_TRUE(Listing(destination_).empty());
}

TEST_F(DunzipTest, TotalOfAllMembersIsLimited) {
    auto zip = Python("total", R"(
import os
with zipfile.ZipFile(path, 'w') as z:
    for name in ('a', 'b', 'c'):
        z.writestr(name, os.urandom(60000))
)");
    // The three members hold 180000 bytes together. Two of them, 120000 bytes, would still fit
    // below this limit.
    setenv("MORVIK_DUNZIP_MAX_TOTAL", "150000", 1);
    std::uint32_t count = 0;
    EXPECT_EQ(Count(zip, count), Dunzip::DiskFull);
    // The first member has only 60000 bytes, yet it is refused too: the limit is applied to the
    // whole archive and not to what was written so far.
    EXPECT_EQ(Extract(zip, 0), Dunzip::DiskFull);
    EXPECT_TRUE(Listing(destination_).empty());
    setenv("MORVIK_DUNZIP_MAX_TOTAL", "999999999999", 1); // raising is ignored; 180000 is still fine
    EXPECT_EQ(Unzip(zip), 0);
}

TEST_F(DunzipTest, DamagedArchivesGiveErrorCodes) {
    auto good = Python("good", R"(
import random
random.seed(7)
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(3):
        z.writestr('member%d.txt' % i, bytes(random.getrandbits(8) for _ in range(20000)))
)");
    std::string bytes = ReadBytes(good);
    // A fixed seed gives the same noise on each run.
    std::mt19937 random(42);
    std::string noise(5000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());

    // A ZIP archive is read from the directory at its end, and the cut takes that away.
    WriteBytes(root_ / "truncated.zip", bytes.substr(0, bytes.size() / 2));
    WriteBytes(root_ / "noise.zip", noise);
    WriteBytes(root_ / "zero.zip", "");
    std::string crc = bytes;
    // The local header takes 30 bytes and the name "member0.txt" 11, so the data begins at 41 and
    // the byte changed is at 141. Random content hardly shrinks, so the data reaches well past it.
    crc[30 + 11 + 100] ^= 0x55; // inside the first member's compressed data
    WriteBytes(root_ / "crc.zip", crc);
    // The data begins at 30 + 9 = 39, and the byte at 42 is the 'i' of "plain", which becomes 'I'.
    // Stored data has no structure to break, so only the checksum can tell.
    auto stored = Python("stored", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('plain.txt', 'plain text that is stored as it is')
data = bytearray(open(path, 'rb').read())
data[30 + 9 + 3] ^= 0x20
open(path, 'wb').write(data)
)");
    // The compression method is at offset 8 of the local header and 10 of the central one; both
    // are set to the same value, so the headers still agree.
    auto method = Python("method", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('m.txt', 'text')
data = bytearray(open(path, 'rb').read())
struct.pack_into('<H', data, 8, 18)
struct.pack_into('<H', data, data.rfind(b'PK\x01\x02') + 10, 18)
open(path, 'wb').write(data)
)");
    root_.WriteFile("secret.txt", "secret");
    ASSERT_EQ(Shell("cd " + root_.Path().string() + " && zip -q -P pw encrypted.zip secret.txt"), 0);

    const struct {
        fs::path zip;
        int expected;
    } cases[] = {
        {root_ / "missing.zip", Dunzip::FileNotFound},
        {root_ / "truncated.zip", Dunzip::UnexpectedEnd},
        {root_ / "noise.zip", Dunzip::StructureError},
        {root_ / "zero.zip", Dunzip::UnexpectedEnd},
        {root_ / "crc.zip",
         Dunzip::StructureError}, // deflate data damaged: inflating fails or the CRC differs
        {stored, Dunzip::CrcError},
        {method, Dunzip::UnknownMethod},
        {root_ / "encrypted.zip", Dunzip::Encrypted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip.filename().string());
        int result = Unzip(c.zip);
        // Changed bits may break the deflate stream or merely yield other bytes, so either code is
        // right.
        if (c.zip.filename() == "crc.zip")
            EXPECT_TRUE(result == Dunzip::StructureError || result == Dunzip::CrcError) << result;
        else
            EXPECT_EQ(result, c.expected);
        // The destination is shared by all rows and has to stay empty throughout. In the archives
        // with several members that can be counted, the first one is the damaged one, so no good
        // member comes out before the error.
        EXPECT_TRUE(Listing(destination_).empty());
    }
}

// The archive stays open between the calls of one extraction; a member refused
// in the middle still leaves nothing of itself, and the members after it extract.
TEST_F(DunzipTest, MemberByMemberRefusesAHostileMemberInTheMiddle) {
    // The middle member inflates to 2 MiB while its headers claim 1000 bytes.
    auto zip = Python("middle", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.txt', 'first')
    z.writestr('sub/lying.bin', bytes(2 << 20))
    z.writestr('sub/c.txt', 'last')
    offset = z.getinfo('sub/lying.bin').header_offset
data = bytearray(open(path, 'rb').read())
struct.pack_into('<I', data, offset + 22, 1000)
central = data.find(b'PK\x01\x02')
central = data.find(b'PK\x01\x02', central + 1)
struct.pack_into('<I', data, central + 24, 1000)
open(path, 'wb').write(data)
)");
    // The second search for the central signature reaches the entry of the middle member, and
    // header_offset its local header, so only that member lies about its size.
    std::uint32_t count = 0;
    ASSERT_EQ(Count(zip, count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Extract(zip, 0), 0);
    EXPECT_EQ(Extract(zip, 1), Dunzip::DiskFull);
    // The folder made for the refused member may stay; the begun file may not.
    EXPECT_EQ(Listing(destination_), (std::vector<std::string>{"a.txt", "sub"})) << "no partial file";
    // The error must not stick to the open archive: the next member extracts as usual.
    EXPECT_EQ(Extract(zip, 2), 0);
    EXPECT_EQ(ReadBytes(destination_ / "sub/c.txt"), "last");
    EXPECT_EQ(Listing(destination_), (std::vector<std::string>{"a.txt", "sub", "sub/c.txt"}));
}

// An archive replaced under the same path between two calls is read anew, whether
// renamed over the old one or rewritten in place.
TEST_F(DunzipTest, ArchiveReplacedBetweenCallsIsReadAnew) {
    // The two archives use the same names with contents of different length. The second member
    // therefore starts at 30 + 7 + 7 = 44 in one and at 30 + 7 + 16 = 53 in the other, so an
    // offset remembered from the old archive misses it.
    auto first = Python("first", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('one.txt', 'first 1')
    z.writestr('two.txt', 'first 2')
)");
    auto second = Python("second", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('one.txt', 'second 1, longer')
    z.writestr('two.txt', 'second 2, longer')
)");
    const std::string firstBytes = ReadBytes(first), secondBytes = ReadBytes(second);
    const fs::path zip = root_ / "incoming.zip";
    const struct {
        const char* how;
        std::string before, after;
        bool inPlace;
    } cases[] = {
        {"renamed over", firstBytes, secondBytes, false},
        {"rewritten in place", secondBytes, firstBytes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Removes the files of the previous row; the extraction makes the folder again.
        fs::remove_all(destination_);
        WriteBytes(zip, c.before);
        std::uint32_t count = 0;
        ASSERT_EQ(Count(zip, count), 0);
        // Lets the component read the old archive, so that it has something outdated to hold on to
        // when the file changes.
        ASSERT_EQ(Extract(zip, 0), 0);
        if (c.inPlace) {
            WriteBytes(zip, c.after);
        } else {
            WriteBytes(root_ / "replacement.zip", c.after);
            // The rename puts a different file under the same path, while the other branch writes
            // to the path itself.
            fs::rename(root_ / "replacement.zip", zip);
        }
        ASSERT_EQ(Extract(zip, 1), 0);
        bool firstAfter = c.after == firstBytes;
        // The first member was extracted before the change and the second after it. In the first
        // row, one.txt therefore holds "first 1" and two.txt "second 2, longer"; in the second row
        // it is the other way round.
        EXPECT_EQ(ReadBytes(destination_ / "one.txt"), firstAfter ? "second 1, longer" : "first 1");
        EXPECT_EQ(ReadBytes(destination_ / "two.txt"), firstAfter ? "first 2" : "second 2, longer");
    }
}

} // namespace
