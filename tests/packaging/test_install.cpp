// The installation: `cmake --install` of this build into a staging folder puts
// every file where the loader, rulesctl and the systemd unit look for it, the
// installed rulesctl lays out a root and its engine takes a package with the
// installed components alone, and systemd-analyze accepts the unit (its
// security review is printed).
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = TestSupport::ProcessResult;

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class InstallTest : public ::testing::Test {
protected:
    // One installation for the suite, below /usr of a staging folder.
    static void SetUpTestSuite() {
        scratch_ = new TestSupport::TempRoot();
        stage_ = scratch_->Path() / "stage";
        const std::string command = "DESTDIR='" + stage_.string() + "' '" MORVIK_TEST_CMAKE "' --install '" +
                                    MORVIK_TEST_BUILDDIR + "' --prefix /usr > '" +
                                    (scratch_->Path() / "install.out").string() + "' 2>&1";
        installed_ = TestSupport::Shell(command);
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(installed_, 0) << ReadText(scratch_->Path() / "install.out"); }

    // The installed rulesctl, with nothing pointing it at the build's components.
    Result InstalledRulesctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "-u", "MORVIK_LIBDIR", (stage_ / "usr/bin/rulesctl").string()});
        return TestSupport::RunProgram(scratch_->Path(), std::move(args), "installed");
    }

    static TestSupport::TempRoot* scratch_;
    static fs::path stage_;
    static int installed_;
};

TestSupport::TempRoot* InstallTest::scratch_ = nullptr;
fs::path InstallTest::stage_;
int InstallTest::installed_ = -1;

TEST_F(InstallTest, EveryFileIsWhereTheLoaderAndTheUnitLookForIt) {
    const fs::path programs = stage_ / "usr/lib/morvik";
    for (const char* file :
         {"Rules", "rulesctl", "haltapp", "libsealkit.so", "libpackkit.so", "libdunzip32.so",
          "libinetmib1.so", "libtarnex.so", "libgellum.so", "libctlzip.so"})
        EXPECT_TRUE(fs::is_regular_file(programs / file)) << file;
    EXPECT_FALSE(fs::exists(programs / "libtestlib.so")) << "the tests' own library was installed";
    EXPECT_EQ(fs::read_symlink(stage_ / "usr/bin/rulesctl"), "../lib/morvik/rulesctl");
    EXPECT_TRUE(fs::is_regular_file(stage_ / "usr/share/morvik/Policies.rls"));
    for (const char* doc :
         {"README.md", "installing.md", "examples/Rules.rls", "examples/policies/Policies.ini"})
        EXPECT_TRUE(fs::is_regular_file(stage_ / "usr/share/doc/morvik-rules" / doc)) << doc;
    const std::string unit = ReadText(stage_ / "usr/lib/systemd/system/morvik-rules.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/lib/morvik/Rules\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nLimitCORE=0\n"), std::string::npos) << unit;

    // The installed rulesctl lays out a root with the installed program closer
    // and definitions, and its engine takes a package with the installed
    // components (cipher, unzip, MIB agent, file protection) alone.
    const fs::path root = scratch_->Path() / "machine";
    Result init = InstalledRulesctl({"--root", root.string(), "init", "--computer", "WS01"});
    ASSERT_EQ(init.code, 0) << init.err;
    EXPECT_NE(init.out.find("program closer    C:\\WINDOWS\\Haltapp.exe"), std::string::npos) << init.out;
    EXPECT_NE(init.out.find("policy definitions C:\\Program Files\\Morvik\\Policies.rls"), std::string::npos)
        << init.out;
    scratch_->WriteFile("Rules.rls", "[PARAMETERS]\r\nVERSION=1.0\r\n[POL_REG]\r\n*_PC=8119\r\n");
    const std::string zip = (scratch_->Path() / "rules.zip").string();
    Result packaged = InstalledRulesctl({"package", (scratch_->Path() / "Rules.rls").string(), "-o", zip});
    ASSERT_EQ(packaged.code, 0) << packaged.err;
    Result taken = InstalledRulesctl({"--root", root.string(), "take", zip});
    EXPECT_EQ(taken.code, 0) << taken.err;
    EXPECT_NE(taken.out.find("Policies written 1"), std::string::npos) << taken.out;
    EXPECT_EQ(taken.out.find("Can not load library"), std::string::npos) << taken.out;
}

TEST_F(InstallTest, SystemdAcceptsTheUnitAndItsSecurityReviewIsPrinted) {
    if (TestSupport::Shell("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    const std::string unit = (stage_ / "usr/lib/systemd/system/morvik-rules.service").string();
    // verify checks that ExecStart is a program: a copy of the unit names the
    // staged one.
    const fs::path copy = scratch_->Path() / "verify/morvik-rules.service";
    fs::create_directories(copy.parent_path());
    ASSERT_EQ(TestSupport::Shell("sed 's|=/usr/lib/morvik/|=" + stage_.string() + "/usr/lib/morvik/|' '" +
                                 unit + "' > '" + copy.string() + "'"),
              0);
    const std::string verify = (scratch_->Path() / "verify.out").string();
    EXPECT_EQ(TestSupport::Shell("systemd-analyze verify '" + copy.string() + "' > '" + verify + "' 2>&1"), 0)
        << ReadText(verify);

    const std::string security = (scratch_->Path() / "security.out").string();
    ASSERT_EQ(TestSupport::Shell("systemd-analyze security --offline=true --no-pager '" + unit + "' > '" +
                                 security + "' 2>&1"),
              0)
        << ReadText(security);
    const std::string review = ReadText(security);
    std::cout << review;
    // The review ends "-> Overall exposure level for morvik-rules.service: 2.6 OK";
    // the figure may not grow past what the backends' capabilities cost.
    std::smatch level;
    ASSERT_TRUE(
        std::regex_search(review, level, std::regex(R"(Overall exposure level for [^:]*: ([0-9.]+))")))
        << review;
    EXPECT_LE(std::stod(level[1].str()), 2.6) << review;
}

} // namespace
