// rulesctl check --machine on a laid-out root: quiet when every setting is
// known, one line each otherwise, and exit 1.
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(CheckMachine, NamesEachUnknownSettingOfBothFilesWithItsLine) {
    TestSupport::TempRoot scratch;
    const std::string root = (scratch / "machine").string();
    auto ctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root});
        return TestSupport::RunRulesctl(scratch.Path(), std::move(args));
    };
    EXPECT_EQ(ctl({"check", "--machine"}).code, 1);
    ASSERT_EQ(ctl({"init", "--computer", "WS01"}).code, 0);
    auto clean = ctl({"check", "--machine"});
    EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
    EXPECT_EQ(clean.out, "machine.ini and secrets.ini: every setting is one the system reads.\n");
    std::ofstream(root + "/machine.ini", std::ios::app)
        << "[Removable]\nDevices=loop3, /dev/sdb\nFollow=declared\n";
    auto removable = ctl({"check", "--machine"});
    EXPECT_EQ(removable.code, 0) << removable.out << removable.err;

    std::ofstream(root + "/machine.ini", std::ios::app) << "[Drivers]\nFiles=simm\n";
    std::ofstream(root + "/secrets.ini", std::ios::app) << "Cipherkey2=abc\n";
    auto bad = ctl({"check", "--machine"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("] Files=simm: not sim, fanotify or none\n"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("machine.ini line "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("[Secrets] Cipherkey2: not a setting the system reads\n"), std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find("2 problem(s)"), std::string::npos) << bad.out;
    // A file and --machine at once is bad usage.
    EXPECT_EQ(ctl({"check", "--machine", "Rules.rls"}).code, 2);
}

// Laid out again, the root keeps its include and gets none of the included
// file's settings: they stay in that file.
TEST(CheckMachine, InitForceKeepsTheIncludeAndCopiesNothingOfTheIncludedFile) {
    TestSupport::TempRoot scratch;
    const std::string root = (scratch / "machine").string();
    auto ctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root});
        return TestSupport::RunRulesctl(scratch.Path(), std::move(args));
    };
    ASSERT_EQ(ctl({"init", "--computer", "WS01"}).code, 0);
    scratch.WriteFile("etc.ini", "[Drivers]\nFiles=none\n[System]\nComputerName=FROMETC\n");
    std::ofstream(root + "/machine.ini", std::ios::app)
        << "[Include]\nFile=" << (scratch / "etc.ini").string() << "\n";
    auto again = ctl({"init", "--force"});
    ASSERT_EQ(again.code, 0) << again.err;
    std::ifstream in(root + "/machine.ini");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("File=" + (scratch / "etc.ini").string()), std::string::npos) << text;
    EXPECT_EQ(text.find("FROMETC"), std::string::npos) << text;
    EXPECT_EQ(text.find("Files=none"), std::string::npos) << text;
    EXPECT_NE(text.find("ComputerName=WS01"), std::string::npos) << text;
}

} // namespace
