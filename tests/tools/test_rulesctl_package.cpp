// rulesctl package and rulesctl open, run as people run them.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Both sides of the open tests use this value: it goes into secrets.ini for rulesctl to read and
// to the packer that makes the archive, so the two must agree for an archive to open.
constexpr const char* kPassword = "m3r3n1l9n1u7m3o8g2x5m0h0x1m6g4m7i4d4v9i3m6q0p8";

using Result = TestSupport::ProcessResult;
using TestSupport::ReadBytes;
using TestSupport::Shell;

class PackageCommandTest : public ::testing::Test {
protected:
    Result Ctl(std::vector<std::string> args) {
        return TestSupport::RunRulesctl(root_.Path(), std::move(args));
    }

    // The member names and sizes of a zip as Python's zipfile reads them, one per line.
    std::string Listing(const fs::path& zip) {
        // The listing travels through a file because RunPython is used here for its exit code. If
        // Python cannot read the archive, the text returned instead equals no expected listing,
        // and the comparison fails with a readable message.
        fs::path out = root_ / "listing.txt";
        std::string script = "import sys, zipfile\n"
                             "with open(sys.argv[2], 'w') as listing:\n"
                             "    for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                             "        print(i.filename, i.file_size, file=listing)\n";
        if (TestSupport::RunPython(script, {zip.string(), out.string()}) != 0)
            return "(not a zip)";
        return ReadBytes(out);
    }

    TestSupport::TempRoot root_;
};

// Takes one rules file under another name, one extra file and one folder tree, and checks the
// package with two independent readers: Python's zipfile for names and sizes, unzip for content.
TEST_F(PackageCommandTest, PackageHoldsRulesAtTheTopAndTheOtherFiles) {
    root_.WriteFile("site/site-rules.txt", "[PARAMETERS]\r\nVERSION=1.0\r\n");
    root_.WriteFile("site/Policies.rls", "policies");
    root_.WriteFile("site/Extra/Sub/a.pol", "aa");
    std::string zip = (root_ / "Rules.zip").string();
    // Something that is not even a zip already sits at the output path. The run must replace it,
    // not add to it or refuse.
    root_.WriteFile("Rules.zip", "an older package");

    Result made = Ctl({"package", (root_ / "site/site-rules.txt").string(),
                       (root_ / "site/Policies.rls").string(), (root_ / "site/Extra").string(), "-o", zip});
    ASSERT_EQ(made.code, 0) << made.err;
    // The first input is stored as Rules.rls whatever its own name. Its 27 bytes are 14 for the
    // section line and 13 for the version line, line ends included. A folder keeps its own name,
    // and it and its subfolders get entries of size 0 ending in a slash.
    EXPECT_EQ(Listing(zip), "Rules.rls 27\nPolicies.rls 8\nExtra/ 0\nExtra/Sub/ 0\nExtra/Sub/a.pol 2\n");
    ASSERT_EQ(Shell("cd " + root_.Path().string() + " && unzip -q -d unzipped Rules.zip"), 0);
    // Compares the exact bytes, which shows that the carriage returns were not converted on the
    // way in.
    EXPECT_EQ(ReadBytes(root_ / "unzipped/Rules.rls"), "[PARAMETERS]\r\nVERSION=1.0\r\n");

    // The policy definitions: the first file goes in as Policies.rls instead.
    root_.WriteFile("site/defs.ini", "[8200]\n");
    std::string definitions = (root_ / "Policies.rls").string();
    made = Ctl({"package", "--definitions", (root_ / "site/defs.ini").string(), "-o", definitions});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(Listing(definitions), "Policies.rls 7\n");
}

TEST_F(PackageCommandTest, BadPackagesAreRefusedAndLeaveNothing) {
    root_.WriteFile("site/Rules.rls", "[PARAMETERS]\n");
    root_.WriteFile("site/linked/target.txt", "t");
    // The link points out of the folder being packed. The whole package must be refused, not made
    // with the link's target or without the link.
    fs::create_symlink("/etc/passwd", root_ / "site/linked/passwd");
    std::string rules = (root_ / "site/Rules.rls").string();
    std::string zip = (root_ / "out.zip").string();

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
    };
    // Code 2 marks a command line that is wrong in itself, code 1 one whose inputs turn out to be
    // unusable. In the "two Rules.rls" case the first file is stored under that name anyway, and
    // the second already bears it, so the names collide.
    const Case cases[] = {
        {"no output", {"package", rules}, 2},
        {"no rules file", {"package", "-o", zip}, 2},
        {"missing rules file", {"package", (root_ / "site/none.rls").string(), "-o", zip}, 1},
        {"missing extra file", {"package", rules, (root_ / "site/none").string(), "-o", zip}, 1},
        {"a link in a folder", {"package", rules, (root_ / "site/linked").string(), "-o", zip}, 1},
        {"two Rules.rls", {"package", rules, (root_ / "site/Rules.rls").string(), "-o", zip}, 1},
        {"unknown option", {"package", rules, "-x", "-o", zip}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result result = Ctl(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_NE(result.err.find("rulesctl: "), std::string::npos);
        // Every case that names an output uses this same path, so a failed run may not leave even
        // a partial archive there.
        EXPECT_FALSE(fs::exists(zip));
    }
}

class OpenCommandTest : public PackageCommandTest {
protected:
    // Runs before each test with a fresh root, so a test may overwrite secrets.ini without
    // affecting the others.
    void SetUp() override {
        root_.WriteFile("secrets.ini", std::string("[Secrets]\nArchivePassword=") + kPassword + "\n");
        root_.WriteFile("Audit0.arl", report_);
    }

    // An archive made by the agent's packer library.
    bool Pack(const fs::path& source, const fs::path& archive, const char* password) {
        // RTLD_NOW resolves every symbol at load time, so a library with something missing gives
        // null here rather than failing in the middle of the call.
        void* library =
            dlopen((TestSupport::ComponentDir() / "libpackkit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        using Function = int (*)(const char*, const char*, const char*);
        auto pack = reinterpret_cast<Function>(dlsym(library, "comprima_arch"));
        // The packer returns non-zero for success. The null check comes first, so a symbol that
        // was not found counts as a failure and is never called.
        bool ok = pack != nullptr && pack(source.c_str(), archive.c_str(), password) != 0;
        // Only after the call, because the function pointer is of no use once the library is
        // unloaded.
        dlclose(library);
        return ok;
    }

    // 3009 bytes in all: 9 for the header line with its line end and 3000 for the filler. The
    // limit test below depends on this size.
    const std::string report_ = "[Audit]\r\n" + std::string(3000, 'r');
};

TEST_F(OpenCommandTest, OpensAnArchiveWithTheMachinesPassword) {
    ASSERT_TRUE(Pack(root_ / "Audit0.arl", root_ / "AGENT7000.arl", kPassword));
    Result opened = Ctl({"open", (root_ / "AGENT7000.arl").string(), "-o", (root_ / "report").string()});
    ASSERT_EQ(opened.code, 0) << opened.err;
    EXPECT_EQ(ReadBytes(root_ / "report/Audit0.arl"), report_);

    // The same report packed with a different password. The run must fail and must not leave a
    // garbled Audit0.arl behind.
    ASSERT_TRUE(Pack(root_ / "Audit0.arl", root_ / "other.arl", "another machine's password"));
    Result wrong = Ctl({"open", (root_ / "other.arl").string(), "-o", (root_ / "wrong").string()});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_FALSE(fs::exists(root_ / "wrong/Audit0.arl"));

    // Rewrites the file without its password entry. The archive that opened a moment ago now
    // fails, and the message must name the missing entry.
    root_.WriteFile("secrets.ini", "[Secrets]\n");
    Result none = Ctl({"open", (root_ / "AGENT7000.arl").string(), "-o", (root_ / "none").string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("ArchivePassword"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "none/Audit0.arl"));
}

// In both archives the harmless fine.txt comes first. If members were checked only as they were
// written, it would already be on disk when the bad one turned up, so its absence shows that the
// whole list is checked beforehand.
TEST_F(OpenCommandTest, HostileMembersAreRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(TestSupport::MakeZip(root_ / "escape.zip", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('fine.txt', 'fine')
    z.writestr('../../escaped.txt', 'x')
)"),
              0);
    // The value 3 marks the entry as made on Unix, where the upper 16 bits of external_attr hold
    // the file mode. 0o120777 is a symbolic link with full permissions, and the member's content
    // is the link's target.
    ASSERT_EQ(TestSupport::MakeZip(root_ / "link.zip", R"(
with zipfile.ZipFile(path, 'w') as z:
    z.writestr('fine.txt', 'fine')
    info = zipfile.ZipInfo('link')
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, '/etc/passwd')
)"),
              0);
    for (const char* name : {"escape.zip", "link.zip"}) {
        SCOPED_TRACE(name);
        // The output lies two folders deep so that the name ../../escaped.txt would land at the
        // test root itself, where the check below looks for it.
        Result result = Ctl({"open", (root_ / name).string(), "-o", (root_ / "out/deep").string()});
        EXPECT_EQ(result.code, 1);
        EXPECT_NE(result.err.find("refused"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(root_ / "out/deep/fine.txt"));
        EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
        EXPECT_FALSE(fs::exists(root_ / "out/deep/link"));
    }
}

} // namespace

namespace {

// The second script patches the uncompressed size in both places a zip keeps it: 22 bytes into the
// local header, which starts the file, and 24 bytes into the central directory record, found by
// its signature. With both saying 100, the two headers agree and only the unpacked data
// contradicts them.
TEST_F(OpenCommandTest, BombsAndLyingSizesAreRefusedByTheUnzipComponent) {
    // 8 MiB of zeros in a few KB: past the component's ratio limit.
    ASSERT_EQ(TestSupport::MakeZip(root_ / "bomb.zip", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('fine.txt', 'fine')
    z.writestr('zeros.bin', bytes(8 << 20))
)"),
              0);
    // 16 MiB of zeros whose headers claim 100 bytes.
    ASSERT_EQ(TestSupport::MakeZip(root_ / "lying.zip", R"(
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros.bin', bytes(16 << 20))
data = bytearray(open(path, 'rb').read())
struct.pack_into('<I', data, 22, 100)
central = data.rfind(b'PK\x01\x02')
struct.pack_into('<I', data, central + 24, 100)
open(path, 'wb').write(data)
)"),
              0);
    for (const char* name : {"bomb.zip", "lying.zip"}) {
        SCOPED_TRACE(name);
        // Each archive gets an output folder of its own name, so leftovers from the first cannot
        // be mistaken for those of the second.
        fs::path out = root_ / "out" / name;
        Result result = Ctl({"open", (root_ / name).string(), "-o", out.string()});
        EXPECT_EQ(result.code, 1);
        // Both archives must end in the same message, one stopped by its ratio and the other by
        // data running past its claimed size.
        EXPECT_NE(result.err.find("refused " + (root_ / name).string()), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Disk full"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
        // Nothing is left behind, not even the working folder.
        EXPECT_TRUE(fs::is_empty(root_ / "out"));
    }
}

TEST_F(OpenCommandTest, DecipheredMembersMeetTheSameLimits) {
    ASSERT_TRUE(Pack(root_ / "Audit0.arl", root_ / "AGENT7001.arl", kPassword));
    // The member (3009 bytes) is over a limit lowered to 1000 bytes.
    setenv("MORVIK_DUNZIP_MAX_ENTRY", "1000", 1);
    // The child process inherits the lowered limit. It is unset straight after the run, before any
    // check, so that the runs below work with the usual limit.
    Result limited = Ctl({"open", (root_ / "AGENT7001.arl").string(), "-o", (root_ / "limited").string()});
    unsetenv("MORVIK_DUNZIP_MAX_ENTRY");
    EXPECT_EQ(limited.code, 1);
    EXPECT_NE(limited.err.find("Disk full"), std::string::npos) << limited.err;
    EXPECT_FALSE(fs::exists(root_ / "limited"));

    // Into a folder that exists: its other files stay, a name already there is refused.
    root_.WriteFile("existing/other.txt", "other");
    // The same archive as above now opens, which shows that the lowered limit alone caused the
    // refusal.
    Result into =
        Ctl({"open", (root_ / "AGENT7001.arl").string(), "--output=" + (root_ / "existing").string()});
    ASSERT_EQ(into.code, 0) << into.err;
    EXPECT_EQ(ReadBytes(root_ / "existing/Audit0.arl"), report_);
    EXPECT_EQ(ReadBytes(root_ / "existing/other.txt"), "other");
    // The name in the way is the Audit0.arl that the previous run wrote, so opening the same
    // archive twice into one folder is refused rather than overwriting the first result.
    Result again = Ctl({"open", (root_ / "AGENT7001.arl").string(), "-o", (root_ / "existing").string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find((root_ / "existing/Audit0.arl").string() + " exists"), std::string::npos)
        << again.err;
}

} // namespace
