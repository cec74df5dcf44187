// Packkit.dll: `comprima_arch` makes an AES-256 zip of one file that 7z opens with
// the password, and leaves nothing behind when it fails.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using PackFunction = int (*)(const char*, const char*, const char*);

// It holds letters and digits only, which lets SevenZip put it unquoted into a shell command.
constexpr const char* Password = "k3c7m1u1b9u8u2c3f4k6a6r4m2x6q0a0q9l3v0j6o4v9j0k";

using TestSupport::ReadBytes;
using TestSupport::Shell;

class PackkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        library_ = dlopen((TestSupport::ComponentDir() / "libpackkit.so").c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        pack_ = reinterpret_cast<PackFunction>(dlsym(library_, "comprima_arch"));
        ASSERT_NE(pack_, nullptr);
        // The bytes follow a set pattern, so a failure repeats: i = 1 gives 239, i = 2 gives 222.
        // As 7919 is odd, all 256 values, zero included, come up before the pattern starts over.
        // The largest product, 69999 * 7919 = 554322081, still fits an int.
        for (int i = 0; i < 70000; ++i)
            report_ += static_cast<char>((i * 7919) % 256);
        root_.WriteFile("audit/Rules.arl", report_);
        fs::create_directories(root_ / "caps");
    }
    void TearDown() override {
        // gtest calls TearDown even after an ASSERT stopped SetUp, so the handle may still be null
        // here.
        if (library_ != nullptr)
            dlclose(library_);
    }

    int Pack(const fs::path& source, const fs::path& archive, const char* password = Password) {
        return pack_(source.c_str(), archive.c_str(), password);
    }

    // Returns the exit code of 7z, 0 when the file came out whole. Output is dropped and -y
    // answers its questions, so a run cannot stop and wait for input.
    int SevenZip(const fs::path& archive, const std::string& password, const fs::path& out) {
        return Shell("7z x -y -p" + password + " -o" + out.string() + " " + archive.string() +
                     " >/dev/null 2>&1");
    }

    TestSupport::TempRoot root_;
    std::string report_;
    void* library_ = nullptr;
    PackFunction pack_ = nullptr;
};

TEST_F(PackkitTest, ArchiveOpensWithThePasswordOnly) {
    fs::path archive = root_ / "caps/AGENT7000.arl";
    // Both streams are captured around the call alone, and read back before the first ASSERT,
    // since an early return would leave the capture running.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = Pack(root_ / "audit/Rules.arl", archive);
    std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_NE(result, 0);
    EXPECT_EQ(printed.find(Password), std::string::npos);
    EXPECT_EQ(ReadBytes(archive).find(Password), std::string::npos);
    EXPECT_EQ(ReadBytes(archive).find(report_.substr(0, 64)), std::string::npos)
        << "the data is not in the clear";

    ASSERT_EQ(Shell("7z l -slt " + archive.string() + " > " + (root_ / "listing.txt").string() + " 2>&1"), 0);
    std::string listing = ReadBytes(root_ / "listing.txt");
    // The entry has the bare file name without "audit/", which is why the extracted file is looked
    // for directly under out.
    EXPECT_NE(listing.find("Path = Rules.arl\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("AES-256"), std::string::npos) << listing;

    ASSERT_EQ(SevenZip(archive, Password, root_ / "out"), 0);
    EXPECT_EQ(ReadBytes(root_ / "out/Rules.arl"), report_);
    EXPECT_NE(SevenZip(archive, "wrongpassword", root_ / "wrong"), 0);
}

TEST_F(PackkitTest, ReplacesAnOlderArchiveOfTheSameName) {
    fs::path archive = root_ / "caps/AGENT7999.arl";
    // The old content is no zip at all, so a later extraction can only succeed if it was replaced
    // and not added to.
    root_.WriteFile("caps/AGENT7999.arl", "not an archive");
    ASSERT_NE(Pack(root_ / "audit/Rules.arl", archive), 0);
    ASSERT_EQ(SevenZip(archive, Password, root_ / "out"), 0);
    EXPECT_EQ(ReadBytes(root_ / "out/Rules.arl"), report_);
}

TEST_F(PackkitTest, FailuresLeaveNoArchive) {
    // This folder is the one entry that caps may hold during the whole test.
    fs::create_directories(root_ / "caps/folder.arl");
    const struct {
        const char* what;
        fs::path source;
        fs::path archive;
        const char* password;
    } cases[] = {
        {"missing source", root_ / "audit/missing.arl", root_ / "caps/a.arl", Password},
        {"source is a folder", root_ / "audit", root_ / "caps/a.arl", Password},
        {"missing archive folder", root_ / "audit/Rules.arl", root_ / "caps/none/a.arl", Password},
        {"archive is a folder", root_ / "audit/Rules.arl", root_ / "caps/folder.arl", Password},
        {"empty password", root_ / "audit/Rules.arl", root_ / "caps/a.arl", ""},
        {"no password", root_ / "audit/Rules.arl", root_ / "caps/a.arl", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Pack(c.source, c.archive, c.password), 0);
        EXPECT_FALSE(fs::exists(root_ / "caps/a.arl"));
        // Counting the entries also catches a half-written file left under some other name: only
        // folder.arl may remain, so the count is 1.
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "caps"), fs::directory_iterator()), 1);
    }
    // Null paths go to pack_ directly, because Pack takes fs::path and one cannot be built from a
    // null pointer.
    EXPECT_EQ(pack_(nullptr, (root_ / "caps/a.arl").c_str(), Password), 0);
    EXPECT_EQ(pack_((root_ / "audit/Rules.arl").c_str(), nullptr, Password), 0);
}

} // namespace
