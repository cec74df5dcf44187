// rulesctl log: the copy and the file in order, and --follow through the log's
// restart at its limit.
#include "common/log.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogCommandTest : public ::testing::Test {
protected:
    LogCommandTest() : machine_(scratch_ / "machine") {}
    TestSupport::ProcessResult Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args));
    }
    fs::path Log() const { return machine_ / "drives/c/Program Files/Morvik/Agent/Rules.log"; }
    static std::string Read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestSupport::TempRoot scratch_;
    fs::path machine_;
};

TEST_F(LogCommandTest, ShowsTheCopyThenTheFileAndSaysWhenThereIsNothingToRead) {
    EXPECT_EQ(Ctl({"log"}).code, 1); // no root
    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    const auto none = Ctl({"log"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("there is no log yet"), std::string::npos) << none.err;

    TestSupport::WriteBytes(fs::path(Log().string() + ".1"), "older\n");
    TestSupport::WriteBytes(Log(), "newer\n");
    const auto shown = Ctl({"log"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "older\nnewer\n");
}

TEST_F(LogCommandTest, FollowKeepsPrintingThroughTheRestartOfTheLog) {
    ASSERT_EQ(Ctl({"init", "--computer", "WS01"}).code, 0);
    Common::CLogFile log;
    log.Open(Log().string().c_str(), [] { return Common::CAnsiString("B"); });
    const fs::path out = scratch_ / "follow.out";
    const std::string rulesctl = TestSupport::RulesctlPath();
    const std::string root = machine_.string();
    TestSupport::ChildProcess follow([&](TestSupport::ChildProcess&) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::execl(rulesctl.c_str(), rulesctl.c_str(), "--root", root.c_str(), "log", "--follow", nullptr);
        return 127;
    });
    auto waitFor = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && Read(out).find(text) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Read(out).find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("*** LOG STARTED *** B")) << Read(out);
    // Enough lines to pass the limit: the file starts again, and every line is shown once.
    const std::string filler(200, 'x');
    const int lines = static_cast<int>(Common::CLogFile::kSizeLimit / filler.size()) + 20;
    for (int i = 0; i < lines; ++i)
        log.Printf("line %d %s", i, filler.c_str());
    log.Write("the last line");
    ASSERT_TRUE(waitFor("the last line")) << Read(out).size();
    ASSERT_TRUE(fs::exists(Log().string() + ".1"));
    const std::string shown = Read(out);
    for (int i : {0, lines / 2, lines - 1}) {
        const std::string line = "\tline " + std::to_string(i) + " ";
        EXPECT_NE(shown.find(line), std::string::npos) << i;
        EXPECT_EQ(shown.find(line), shown.rfind(line)) << i;
    }
    EXPECT_NE(shown.find("*** LOG TRUNCATED ***"), std::string::npos);
    ::kill(follow.Pid(), SIGTERM);
    follow.Wait(10000);
}

} // namespace
