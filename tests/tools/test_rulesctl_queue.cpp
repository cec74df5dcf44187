// rulesctl queue: a queue file that another module left, shown one message a
// line, then drained as its product's module does.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

// Writes a queue file by hand and follows it through rulesctl: show prints it and leaves it in
// place, drain prints it and removes it, and a further show finds no queue. The steps build on
// each other within one test, so their order matters. The machine root is a subfolder of the
// temporary folder, which is the one handed to the process runner.
class QueueCommandTest : public ::testing::Test {
protected:
    // Relies on scratch_ being declared before machine_, since members are initialized in the
    // order of declaration.
    QueueCommandTest() : machine_(scratch_ / "machine") {}
    Result Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args));
    }
    std::filesystem::path Core() const { return machine_ / "drives/c/Program Files/Morvik/CORE.xad"; }

    TestSupport::TempRoot scratch_;
    std::filesystem::path machine_;
};

TEST_F(QueueCommandTest, ShowsEachMessageOnALineAndDrainsTheFile) {
    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    TestSupport::WriteBytes(
        Core(),
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CORE>"
        "<Message><Header><Source>3</Source><Destination>31</Destination></Header><Data>"
        "<Action ID=\"3000\"><Version>1.0.12</Version><Status>1</Status></Action></Data>"
        "<TimeStamp>134000000000000000</TimeStamp><Product>31</Product></Message>"
        "<Message><Header><Source>3</Source><Destination>31</Destination></Header><Data>"
        "<Action ID=\"32002\"><Message>Opening &lt;this&gt; is \"not\" allowed.</Message><Level>3</Level>"
        "</Action></Data><TimeStamp>later</TimeStamp><Product>31</Product></Message></CORE>");

    const Result shown = Ctl({"queue", "show", "core"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    // The time stamp counts units of 100 ns since 1601: 134000000000000000 is 13400000000 s, less
    // the 11644473600 s up to 1970 gives 1755526400, which is 14:13:20 on 2025-08-18. The second
    // stamp, "later", is no number and appears as it stands. Quotes inside a quoted value are
    // escaped.
    EXPECT_EQ(shown.out,
              "2025-08-18 14:13:20 UTC  3 -> 31  3000 policy status  Version=1.0.12 Status=1\n"
              "later  3 -> 31  32002 user message  Message=\"Opening <this> is \\\"not\\\" allowed.\" "
              "Level=3\n"
              "2 message(s) in C:\\Program Files\\Morvik\\CORE.xad\n");
    EXPECT_TRUE(std::filesystem::exists(Core()));

    // The same queue answers to its product number, 31, as well as to the name "core".
    const Result drained = Ctl({"queue", "drain", "31"});
    ASSERT_EQ(drained.code, 0) << drained.err;
    EXPECT_NE(drained.out.find("3000 policy status"), std::string::npos) << drained.out;
    EXPECT_NE(drained.out.find("2 message(s) drained"), std::string::npos) << drained.out;
    EXPECT_FALSE(std::filesystem::exists(Core()));

    const Result empty = Ctl({"queue", "show", "31"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_NE(empty.out.find("no queue"), std::string::npos) << empty.out;

    // A missing queue is a normal answer with code 0, while an unknown name is an error with code
    // 2.
    const Result unknown = Ctl({"queue", "show", "NOSUCH"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("NOSUCH"), std::string::npos) << unknown.err;
}

} // namespace
