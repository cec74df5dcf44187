// The profile reader and writer: a table of INI texts that pins the reader, the
// writer's byte-for-byte care for the rest of a file, atomic replacement and the
// cache of parsed files.
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/private_profile.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// An empty optional and an empty string are different answers: the "quotes" case expects the key
// empty to be found with "", while ";k" in "comments" must not be found at all.
struct Lookup {
    const char* section;
    const char* key;
    std::optional<std::string> value; // nothing: not found
};

// The lookups are checked on the text as given and again after two entries have been added, so a
// new case must not expect anything about key 2 in S or key 1 in Added.
struct IniCase {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

// Names match without regard to case, and the first match answers. In "duplicates", [A] and [a]
// are one name, so k gives 1, and j is not found because it stands only under the second header.
// In "no equals", [bad lacks its closing bracket and opens no section, so after still belongs to
// S.
std::vector<IniCase> Cases() {
    // The value of 100000 characters must come back whole and the entry behind it must still be
    // found, so the reader may not cut or split a line at a fixed length.
    std::string longValue(100000, 'v');
    // Quotes come off once and only as a matching pair: "a"b" gives a"b, while "open and a lone "
    // stay as they are. The explicit lengths in "binary bytes" keep its zero bytes: 12 takes in
    // the first literal's terminator after its 11 bytes, and the value is expected to end at that
    // zero, three bytes long.
    return {
        {"quotes",
         "[S]\nd=\"a b\"\ns='x'\nhalf=\"open\nmixed=\"a'\nempty=\"\"\ninner=\"a\"b\"\none=\"\n",
         {{"S", "d", "a b"},
          {"S", "s", "x"},
          {"S", "half", "\"open"},
          {"S", "mixed", "\"a'"},
          {"S", "empty", ""},
          {"S", "inner", "a\"b"},
          {"S", "one", "\""}}},
        {"blanks",
         "  [ Sec ]  \n  key one  =  v  v  \n\tk2\t=\tx\t\n",
         {{"sec", "KEY ONE", "v  v"}, {"SEC", "k2", "x"}}},
        {"comments",
         "; top\n[S]\n;k=hidden\n  ; also=hidden\nk=v ;kept\n",
         {{"S", "k", "v ;kept"}, {"S", ";k", std::nullopt}}},
        {"duplicates",
         "[A]\nk=1\nk=2\n[B]\nx=b\n[a]\nk=3\nj=4\n",
         {{"a", "K", "1"}, {"A", "j", std::nullopt}, {"b", "x", "b"}}},
        {"crlf",
         "[S]\r\nk=v\r\nq=\"w\"\r\n\r\n[T]\r\nz=1",
         {{"S", "k", "v"}, {"S", "q", "w"}, {"T", "z", "1"}}},
        {"no equals",
         "[S]\njunk line\n=novalue\nk=v\n[bad\nafter=1\n",
         {{"S", "junk line", std::nullopt},
          {"S", "k", "v"},
          {"S", "after", "1"},
          {"bad", "after", std::nullopt}}},
        {"before any section", "orphan=1\n[S]\nk=v\n", {{"S", "orphan", std::nullopt}, {"S", "k", "v"}}},
        {"equals in value",
         "[S]\nk=a=b\nurl=http://h/?q=1\n",
         {{"S", "k", "a=b"}, {"S", "url", "http://h/?q=1"}}},
        {"very long line",
         "[S]\nlong=" + longValue + "\nafter=1\n",
         {{"S", "long", longValue}, {"S", "after", "1"}}},
        {"binary bytes",
         std::string("[S]\nbin=\x01\xff\xfe", 12) + std::string("\0tail\nk=v\n[\x80\x81]\nz=\x7f\n", 19),
         {{"S", "bin", "\x01\xff\xfe"}, {"S", "k", "v"}, {"\x80\x81", "z", "\x7f"}}},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", {{"S", "k", "v"}}},
        {"no final line end", "[S]\nk=v", {{"S", "k", "v"}}},
        {"empty file", "", {{"S", "k", std::nullopt}}},
    };
}

class ProfileTest : public ::testing::Test {
protected:
    // The fixture's root is already built here. The folder has to exist first, because Put does
    // not create it and UpdateProfile answers ERROR_PATH_NOT_FOUND for a missing one.
    void SetUp() override { fs::create_directories(root / "drives/c/Data"); }
    // The window outlives a single test, so the default (-1) is put back for tests that rely on it
    // after one has set it to 0.
    void TearDown() override { SetProfileCacheWindow(-1); }

    // Gives the host side of C:\Data, so a test can prepare or inspect a file without going
    // through the code under test.
    fs::path Host(const char* name) const { return root / "drives/c/Data" / name; }
    // Binary mode keeps CR and LF as written. The stream is a temporary that closes at the end of
    // the statement, so the whole text is on disk before the next call reads it.
    void Put(const char* name, const std::string& text) const {
        std::ofstream(Host(name), std::ios::binary) << text;
    }
    std::string Get(const char* name) const { return root.ReadFile(fs::path("drives/c/Data") / name); }

    // Shared by the reads before and after a write, so both are held to the same table.
    static void Check(const ProfileView& view, const IniCase& c) {
        for (const auto& l : c.lookups) {
            std::string value;
            bool found = view.Value(l.section, l.key, value);
            EXPECT_EQ(found, l.value.has_value()) << c.name << ": " << l.section << "/" << l.key;
            // The value is compared only when it was both found and expected; a mismatch in that
            // has been reported just above, and an empty optional must not be dereferenced.
            if (found && l.value) {
                EXPECT_EQ(value, *l.value) << c.name << ": " << l.section << "/" << l.key;
            }
        }
    }

    TestSupport::TempRoot root;
};

// Each text is read, changed twice and read again against the same lookups. Cases without an [S],
// such as "blanks" and "empty file", make the first write add that section as well.
TEST_F(ProfileTest, ReaderTableAndNoEntryLostOnALaterWrite) {
    for (const IniCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Put("t.ini", c.text);
        auto view = LoadProfile("C:\\Data\\t.ini");
        ASSERT_TRUE(view);
        Check(*view, c);

        // Writes into an existing and a new section keep every other entry.
        std::string one = "1", two = "2";
        // The key is the third argument and the value the fourth, so this writes 2=1 into S; the
        // next call writes 1=2 into Added. The differing pairs would show up a swap of key and
        // value.
        ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &two, &one), ERROR_SUCCESS);
        ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "Added", &one, &two), ERROR_SUCCESS);
        view = LoadProfile("C:\\Data\\t.ini");
        ASSERT_TRUE(view);
        Check(*view, c);
        std::string value;
        EXPECT_TRUE(view->Value("S", "2", value) && value == "1");
        // Asked for in lower case although the section was written as Added, so a section made by
        // the writer is matched like one that was there before.
        EXPECT_TRUE(view->Value("added", "1", value) && value == "2");
    }
}

// The second [ONE] is neither listed again nor merged: its key c is absent from the keys of "one".
// The unnamed section [] is left out too, while the repeated key B is still listed beside b.
TEST_F(ProfileTest, ListsKeepFileOrder) {
    Put("t.ini", "[One]\nb=1\na=2\nB=3\n[two]\n[ONE]\nc=4\n[]\nq=1\n");
    // The file was stored as t.ini, so the path has to be matched without regard to case on the
    // host as well.
    auto view = LoadProfile("C:\\Data\\T.INI");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Sections(), (std::vector<std::string>{"One", "two"}));
    EXPECT_EQ(view->Keys("one"), (std::vector<std::string>{"b", "a", "B"}));
    auto entries = view->Entries("ONE");
    // A shorter list must end the test here, as entries[2] below would read past its end.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].key, "B");
    EXPECT_EQ(entries[2].value, "1"); // the first "b" answers for both
    EXPECT_TRUE(view->Keys("two").empty());
}

// The steps build on one another: every expected text is the previous one with a single change, so
// a new step has to start from the bytes the last one left.
TEST_F(ProfileTest, WriterChangesOnlyWhatItMust) {
    const std::string text = "; head\r\n[S]\r\n  a = 1 \r\nb=2\r\n\r\n[T]\r\nc=3\r\n[s]\r\na=dup\r\n";
    Put("t.ini", text);
    std::string a = "a", nine = "9", n = "new", v = "v", c = "c";
    // Only the matched line is rewritten: its indent stays, while the blanks around the equals
    // sign and at its end go. The a=dup under the later [s] is left alone, as the first copy of a
    // section is the one that answers.
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "s", &a, &nine), ERROR_SUCCESS);
    EXPECT_EQ(Get("t.ini"), "; head\r\n[S]\r\n  a=9\r\nb=2\r\n\r\n[T]\r\nc=3\r\n[s]\r\na=dup\r\n");
    // A new key goes behind the last entry of its section and before the blank line that sets off
    // [T], not directly in front of the next header.
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &n, &v), ERROR_SUCCESS);
    EXPECT_EQ(Get("t.ini"), "; head\r\n[S]\r\n  a=9\r\nb=2\r\nnew=v\r\n\r\n[T]\r\nc=3\r\n[s]\r\na=dup\r\n");
    // A null value removes the key's line. The header stays even though T has no entry left.
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "t", &c, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Get("t.ini"), "; head\r\n[S]\r\n  a=9\r\nb=2\r\nnew=v\r\n\r\n[T]\r\n[s]\r\na=dup\r\n");
    // A null key removes the section itself. Removing only the first copy would bring the later
    // [s] to light, with a=dup as its answer.
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", nullptr, nullptr), ERROR_SUCCESS); // both copies
    EXPECT_EQ(Get("t.ini"), "; head\r\n[T]\r\n");
    // A section added behind other text gets a blank line in front of it; the new.ini check in the
    // replacement test shows that a file starting empty gets none.
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "U", &v, &n), ERROR_SUCCESS);
    EXPECT_EQ(Get("t.ini"), "; head\r\n[T]\r\n\r\n[U]\r\nv=new\r\n");

    // An LF file gets LF lines; a file without a final line end gets one first.
    Put("lf.ini", "[S]\nk=1");
    ASSERT_EQ(UpdateProfile("C:\\Data\\lf.ini", "S", &n, &v), ERROR_SUCCESS);
    EXPECT_EQ(Get("lf.ini"), "[S]\nk=1\nnew=v\n");
    // A final CR without its LF was the line end, not part of the value: the LF completes it.
    for (const char* section : {"S", "T"}) {
        // With S the new key goes into the section that ends in the lone CR; with T a new section
        // is appended behind it. Both ways have to finish the open line first.
        Put("cr.ini", "[S]\r\nk=1\r");
        ASSERT_EQ(UpdateProfile("C:\\Data\\cr.ini", section, &n, &v), ERROR_SUCCESS);
        std::string value;
        // Parsing the bytes directly leaves the path lookup and the cache of LoadProfile out of
        // the check.
        EXPECT_TRUE(ProfileView::Parse(Get("cr.ini"))->Value("S", "k", value));
        EXPECT_EQ(value, "1") << "new key in " << section;
    }

    // Removing what is not there changes nothing and creates nothing.
    auto before = fs::last_write_time(Host("lf.ini"));
    // The key c is not in this section, so there is nothing to remove. The call still succeeds,
    // and the unchanged time below shows that the file was not rewritten with equal content.
    ASSERT_EQ(UpdateProfile("C:\\Data\\lf.ini", "S", &c, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(UpdateProfile("C:\\Data\\lf.ini", "none", nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(fs::last_write_time(Host("lf.ini")), before);
    ASSERT_EQ(UpdateProfile("C:\\Data\\missing.ini", "S", &c, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(Host("missing.ini")));
}

// A value with line breaks could open a section of its own, a key holding = would be read back as
// the shorter key a, and a name with ] or no text does not make a usable header. All are refused
// before the file is touched.
TEST_F(ProfileTest, NoTextCanAddLinesOfItsOwn) {
    Put("t.ini", "[S]\nk=1\n");
    std::string k = "k", evil = "x\r\n[Evil]\r\ny=1", eq = "a=b", sec = "S]x";
    EXPECT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &k, &evil), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &eq, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UpdateProfile("C:\\Data\\t.ini", sec, &k, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UpdateProfile("C:\\Data\\t.ini", "", &k, &k), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Get("t.ini"), "[S]\nk=1\n");
}

// Replacing a file by a new one would lose whatever belongs to the old file rather than to its
// text, so mode and attributes are set before the write and compared after it.
TEST_F(ProfileTest, ReplacementIsAtomicAndKeepsModeAndAttributes) {
    Put("t.ini", "[S]\nk=1\n");
    fs::permissions(Host("t.ini"), fs::perms(0640));
    ASSERT_TRUE(SetFileAttributes("C:\\Data\\t.ini", FILE_ATTRIBUTE_HIDDEN));
    struct stat before;
    ASSERT_EQ(::stat(Host("t.ini").c_str(), &before), 0);

    std::string k = "k", two = "2";
    ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &k, &two), ERROR_SUCCESS);
    struct stat after;
    ASSERT_EQ(::stat(Host("t.ini").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file took the old one's place
    // The mask drops the file type from st_mode and leaves the permission bits, with set-id and
    // sticky, to compare with 0640.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(GetFileAttributes("C:\\Data\\t.ini"), FILE_ATTRIBUTE_HIDDEN);
    std::size_t count = 0;
    // Hidden files are counted as well, since the iterator skips only the . and .. entries. A
    // count of one therefore also rules out a companion file for the attribute in this folder.
    for (const auto& entry : fs::directory_iterator(root / "drives/c/Data")) {
        (void)entry;
        ++count;
    }
    EXPECT_EQ(count, 1u); // no temporary file left behind

    // Read-only (the DOS attribute; this also binds root) refuses and keeps the file.
    ASSERT_TRUE(SetFileAttributes("C:\\Data\\t.ini", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &k, &k), ERROR_ACCESS_DENIED);
    // The refused call would have written k=k, so the 2 from the earlier write proves that the
    // content was kept.
    EXPECT_EQ(Get("t.ini"), "[S]\nk=2\n");

    // A missing folder is "path not found"; a new file is made.
    EXPECT_EQ(UpdateProfile("C:\\Nope\\t.ini", "S", &k, &k), ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(UpdateProfile("C:\\Data\\new.ini", "S", &k, &k), ERROR_SUCCESS);
    // With no existing line to follow, a new file gets CRLF.
    EXPECT_EQ(Get("new.ini"), "[S]\r\nk=k\r\n");
}

TEST_F(ProfileTest, CacheServesUnchangedFilesAndNeverAStaleOne) {
    SetProfileCacheWindow(0); // trust time stamps at once, to see the cache at work
    Put("t.ini", "[S]\nk=aaaa\n");
    auto first = LoadProfile("C:\\Data\\t.ini");
    auto second = LoadProfile("C:\\Data\\t.ini");
    ASSERT_TRUE(first);
    // Both views are still held here, so equal addresses mean one shared object and not memory
    // used again after the first was freed.
    EXPECT_EQ(first.get(), second.get());

    // Two writes of the same size, close together: each read sees the last one.
    std::string k = "k";
    // All the values are four characters long, so the size of the file cannot give a change away.
    for (const char* value : {"bbbb", "cccc", "dddd"}) {
        std::string v = value;
        ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &k, &v), ERROR_SUCCESS);
        std::string read;
        ASSERT_TRUE(LoadProfile("C:\\Data\\t.ini")->Value("S", "k", read));
        EXPECT_EQ(read, value);
    }

    // Another writer rewrites the file in place, same size, and puts the old
    // modification time back. With the default window a file this fresh is read again.
    SetProfileCacheWindow(-1);
    Put("u.ini", "[S]\nk=1111\n");
    std::string read;
    ASSERT_TRUE(LoadProfile("C:\\Data\\u.ini")->Value("S", "k", read));
    EXPECT_EQ(read, "1111");
    struct stat st;
    ASSERT_EQ(::stat(Host("u.ini").c_str(), &st), 0);
    {
        // Opening for both reading and writing does not truncate, so the same file stays in place
        // with its length. The block closes the stream before the times are set; a later flush
        // would move the modification time again.
        std::fstream f(Host("u.ini"), std::ios::in | std::ios::out | std::ios::binary);
        // The header line takes bytes 0 to 3 and k= takes 4 and 5, so offset 6 is the first digit
        // of 1111.
        f.seekp(6);
        f << "2222";
    }
    // The order is fixed by utimensat: access time first, then modification time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("u.ini").c_str(), times, 0), 0);
    ASSERT_TRUE(LoadProfile("C:\\Data\\u.ini")->Value("S", "k", read));
    EXPECT_EQ(read, "2222");
}

TEST_F(ProfileTest, ReadersAndAWriterAtOnce) {
    SetProfileCacheWindow(0);
    Put("t.ini", "[S]\nk=0\nother=keep\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto view = LoadProfile("C:\\Data\\t.ini");
                std::string value;
                // The writer changes k alone, so other must read keep in any complete version of
                // the file. A null view is tested first and counts as a failure too.
                if (!view || !view->Value("S", "other", value) || value != "keep")
                    ++bad;
            }
        });
    std::string k = "k";
    for (int i = 0; i < 200; ++i) {
        std::string v = std::to_string(i);
        ASSERT_EQ(UpdateProfile("C:\\Data\\t.ini", "S", &k, &v), ERROR_SUCCESS);
    }
    stop = true;
    // The readers use view-independent locals but share stop and bad by reference, so they must
    // have ended before bad is judged and the test's frame goes away.
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad, 0); // never half a file, never a missing one
    std::string value;
    ASSERT_TRUE(LoadProfile("C:\\Data\\t.ini")->Value("S", "k", value));
    EXPECT_EQ(value, "199");
}

// The returned length leaves out the final zero. A value of 63 characters just fills a buffer of
// 64, and with a size of 10 nine characters are left.
TEST_F(ProfileTest, BufferFunctionsCutAsTheMachineDoes) {
    Put("t.ini", "[S]\nk=" + std::string(63, 'x') + "\nk2=v\n[T]\n");
    char buffer[64];
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", buffer, 64, "C:\\Data\\t.ini"), 63u);
    EXPECT_EQ(std::string(buffer), std::string(63, 'x'));
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", buffer, 10, "C:\\Data\\t.ini"), 9u);
    EXPECT_EQ(GetPrivateProfileString("S", "none", "dflt", buffer, 64, "C:\\Data\\t.ini"), 4u);
    EXPECT_STREQ(buffer, "dflt");
    // A null section lists the section names, each with its zero: S, zero, T, zero make 4, and the
    // closing zero is not counted. The comparison takes five bytes by length, as a plain C string
    // would stop after S.
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "", buffer, 64, "C:\\Data\\t.ini"), 4u);
    EXPECT_EQ(std::string(buffer, 5), std::string("S\0T\0\0", 5));
    // The keys k and k2 need six bytes with all their zeros. Four are too few, and a cut list
    // reports size - 2 to leave room for two zeros.
    EXPECT_EQ(GetPrivateProfileString("S", nullptr, "", buffer, 4, "C:\\Data\\t.ini"), 2u); // cut: size - 2

    // A bare file name means the Windows folder.
    fs::create_directories(root / "drives/c/WINDOWS");
    ASSERT_TRUE(WritePrivateProfileString("don't load", "desk.cpl", "no", "CONTROL.INI"));
    EXPECT_EQ(root.ReadFile("drives/c/WINDOWS/CONTROL.INI"), "[don't load]\r\ndesk.cpl=no\r\n");
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", "C:\\Missing\\x.ini"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A path read once is not walked again while its file is unchanged; every other
// way to put another file at that path, also within the same second and with
// the same size and modification time, is seen at the next read.
TEST_F(ProfileTest, ARememberedPathNeverLeadsToAReplacedFile) {
    SetProfileCacheWindow(0); // trust time stamps at once, so that the first read is cached
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/t.ini", std::ios::binary) << "[S]\nk=2222\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> replace;
        std::optional<std::string> expected; // nothing: the path is refused
    };
    // ASSERT_EQ returns from the function it stands in, so the lambda must return void, and a
    // failure here ends the lambda but not the test around it.
    auto putBackTime = [](const fs::path& file, const struct stat& old) {
        timespec times[2] = {old.st_atim, old.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"file renamed over it, same size and time",
         [&](const fs::path& folder) {
             struct stat old;
             ASSERT_EQ(::stat((folder / "t.ini").c_str(), &old), 0);
             // Same length as the first text with 1111, and the old times are put back before the
             // rename. What still differs is that another file now stands at the path.
             std::ofstream(folder / "new.ini", std::ios::binary) << "[S]\nk=2222\n";
             putBackTime(folder / "new.ini", old);
             fs::rename(folder / "new.ini", folder / "t.ini");
         },
         "2222"},
        {"folder replaced by another",
         [&](const fs::path& folder) {
             // Moving the folder aside keeps the old t.ini in existence, so the new one cannot be
             // given its inode number.
             fs::rename(folder, folder.string() + ".old");
             fs::create_directories(folder);
             std::ofstream(folder / "t.ini", std::ios::binary) << "[S]\nk=2222\n";
         },
         "2222"},
        {"folder replaced by a link out of the drive",
         [&](const fs::path& folder) {
             fs::rename(folder, folder.string() + ".old");
             // The link leads to a readable t.ini with k=2222. Refusing it therefore has to come
             // from where the path ends, not from a missing file.
             fs::create_directory_symlink(root / "outside", folder);
         },
         std::nullopt},
    };
    int number = 0;
    for (const Case& c : cases) {
        // A folder for each case keeps what one case left in the cache from answering for the
        // next.
        std::string name = "Case" + std::to_string(++number);
        fs::path folder = root / "drives/c" / name;
        fs::create_directories(folder);
        std::ofstream(folder / "t.ini", std::ios::binary) << "[S]\nk=1111\n";
        std::string windows = "C:\\" + name + "\\T.INI";
        std::string value;
        ASSERT_TRUE(LoadProfile(windows)) << c.name;
        // The load above has already put the path and the file in the cache, so this one goes
        // through the remembered state that the replacement must then defeat.
        ASSERT_TRUE(LoadProfile(windows)->Value("S", "k", value)) << c.name;
        EXPECT_EQ(value, "1111") << c.name;
        c.replace(folder);
        DWORD error = 0;
        auto view = LoadProfile(windows, &error);
        if (!c.expected) {
            EXPECT_FALSE(view) << c.name;
            EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.name;
            continue;
        }
        ASSERT_TRUE(view) << c.name;
        ASSERT_TRUE(view->Value("S", "k", value)) << c.name;
        EXPECT_EQ(value, *c.expected) << c.name;
    }

    // A drive mapped to another folder: the same Windows path leads there at once.
    for (const char* folder : {"one", "second"}) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "t.ini", std::ios::binary) << "[S]\nk=" << folder << "\n";
    }
    // Going back to one after second also catches an answer kept from the first round. Each file
    // holds its folder's name as k, so the value tells which folder was read.
    for (const char* folder : {"one", "second", "one"}) {
        std::ofstream(root / "machine.ini", std::ios::binary)
            << "[Drives]\nE=fixed:" << (root / folder).string() << "\n";
        std::string value;
        auto view = LoadProfile("E:\\t.ini");
        ASSERT_TRUE(view) << folder;
        ASSERT_TRUE(view->Value("S", "k", value));
        EXPECT_EQ(value, folder);
    }
}

} // namespace
