#include "agent/version.h"
#include "common/exception.h"
#include "common/log.h"
#include "platform/base/journal.h"
#include "platform/base/time.h"
#include "platform/loader/version_resource.h"
#include "platform/threads/crash.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Common;

namespace {

// 2011-10-04 17:03:09.250 in the local time of the process.
Platform::ClockTime FixedTime() {
    std::tm tm{};
    tm.tm_year = 2011 - 1900;
    // Months count from 0, so 9 is October and the stamp reads 10/04.
    tm.tm_mon = 9;
    tm.tm_mday = 4;
    tm.tm_hour = 17;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    // A negative value lets mktime work out daylight saving for that date; a wrong 0 or 1 could
    // shift the hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(250);
}

const char kStamp[] = "[10/04/2011 17:03:09.250]\t";

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetClockForTesting(&FixedTime);
        path = (root / "Rules.log").string();
    }
    // The clock is shared by the whole process, so later tests would see 2011 if it were not put
    // back.
    void TearDown() override { Platform::SetClockForTesting(nullptr); }

    std::string Content() const { return root.ReadFile("Rules.log"); }
    // The stamp goes before the whole text, so a text that starts with line feeds, as the start
    // line does, has them after the stamp.
    std::string Line(const std::string& text) const { return kStamp + text + "\n"; }

    TestSupport::TempRoot root;
    std::string path;
};

TEST_F(LogFile, StartLineEndLineAndLiteralText) {
    {
        CLogFile log;
        log.Open(path.c_str(), []() { return CAnsiString("Rules Rules.exe 7.2.0"); });
        // The argument "100%d" must come out as it is: only the format string is expanded, and
        // once.
        log.Printf("%d%% done: %s", 50, "100%d");
        log.Write("%s %d %n");
    }
    // Read after the inner block, because the end line is written by the destructor.
    EXPECT_EQ(Content(), Line("\n\n*** LOG STARTED *** Rules Rules.exe 7.2.0") + Line("50% done: 100%d") +
                             Line("%s %d %n") + Line("*** LOG END     *** Rules Rules.exe 7.2.0"));
}

TEST_F(LogFile, ProgramWithoutVersionBlockIsNamedByItsPath) {
    const std::string exe = Platform::ExecutablePath();
    ASSERT_FALSE(exe.empty());
    // This test program has no version block.
    CLogFile log;
    log.Open(path.c_str(), &Rules::ProgramBanner);
    EXPECT_EQ(Content(), Line("\n\n*** LOG STARTED *** " + exe));

    // A banner of blanks only, or one that raises, is no banner.
    CLogFile blank;
    blank.Open(path.c_str(), []() { return CAnsiString("   "); });
    EXPECT_EQ(blank.Banner().str(), exe);
    CLogFile raising;
    // Open must swallow this exception and fall back to the path of the program.
    raising.Open(path.c_str(), []() -> CAnsiString { throw CSystemException(5); });
    EXPECT_EQ(raising.Banner().str(), exe);
}

TEST_F(LogFile, RestartedWithTheMarkAtTheLimitKeepingTheFullFileAsOneCopy) {
    for (std::size_t size : {CLogFile::kSizeLimit - 1, CLogFile::kSizeLimit, CLogFile::kSizeLimit + 5000}) {
        CLogFile log;
        log.Open(path.c_str());
        root.WriteFile("Rules.log.1", "the copy before");
        const std::string before(size, 'x');
        root.WriteFile("Rules.log", before);
        log.Write("next");
        if (size >= CLogFile::kSizeLimit) {
            EXPECT_EQ(Content(), "\n\n*** LOG TRUNCATED ***\n" + Line("next")) << size;
            EXPECT_EQ(root.ReadFile("Rules.log.1"), before) << size;
        } else {
            EXPECT_EQ(Content(), before + Line("next")) << size;
            EXPECT_EQ(root.ReadFile("Rules.log.1"), "the copy before") << size;
        }
    }
}

// A flood of refusals (the file driver's line for each, with a long path) still
// leaves the start of the log and the package taken in one of the two files.
TEST_F(LogFile, TheStartAndThePackageLinesOutliveTwoThousandRefusals) {
    CLogFile log;
    log.Open(path.c_str(), []() { return CAnsiString("Rules Rules.exe 7.2.0"); });
    log.Write("Processing file [C:\\In Box\\rules.zip]");
    for (int i = 0; i < 2000; ++i)
        log.Printf("202|*|C:\\Program Files\\Games\\Some Game\\bin\\game%04d.exe", i);
    const std::string both = root.ReadFile("Rules.log.1") + Content();
    EXPECT_NE(both.find("*** LOG STARTED *** Rules Rules.exe 7.2.0"), std::string::npos);
    EXPECT_NE(both.find("Processing file [C:\\In Box\\rules.zip]"), std::string::npos);
    EXPECT_NE(Content().find("game1999.exe"), std::string::npos);
    EXPECT_LE(std::filesystem::file_size(root / "Rules.log.1"), CLogFile::kSizeLimit + 200);
}

// Under systemd every line also goes to the journal, without its time stamp and
// with its priority; a violation goes there alone, with its fields.
TEST_F(LogFile, UnderSystemdEveryLineAndEachViolationAlsoGoToTheJournal) {
    std::vector<std::vector<std::string>> entries;
    {
        CLogFile log;
        log.Open(path.c_str(), []() { return CAnsiString("B"); });
        log.Write("before");
        Platform::SetJournalSink(
            [&entries](const std::vector<std::string>& entry) { entries.push_back(entry); });
        log.Write("Processing file [C:\\rules.zip]");
        log.Printf("WARNING: %s", "The policies file is refused: line 3.");
        EXPECT_EQ(log.LogException(CWin32Exception(5)), 5u);
        log.JournalViolation(6, 1, "alice", "10/04/2011 17:03:09|C:\\GAMES\\X.EXE");
    }
    Platform::SetJournalSink({});
    auto field = [](const std::vector<std::string>& entry, const std::string& name) {
        for (const std::string& f : entry)
            if (f.rfind(name + "=", 0) == 0)
                return f.substr(name.size() + 1);
        return std::string("(none)");
    };
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(field(entries[0], "MESSAGE"), "Processing file [C:\\rules.zip]");
    EXPECT_EQ(field(entries[0], "PRIORITY"), "6");
    EXPECT_EQ(field(entries[1], "PRIORITY"), "4");
    EXPECT_EQ(field(entries[2], "PRIORITY"), "3") << field(entries[2], "MESSAGE");
    EXPECT_EQ(field(entries[3], "MESSAGE"),
              "Violation of category 6, scope 1, user alice: 10/04/2011 17:03:09|C:\\GAMES\\X.EXE");
    EXPECT_EQ(field(entries[3], "MORVIK_CATEGORY"), "6");
    EXPECT_EQ(field(entries[3], "MORVIK_SCOPE"), "1");
    EXPECT_EQ(field(entries[3], "MORVIK_USER"), "alice");
    EXPECT_EQ(field(entries[4], "MESSAGE"), "*** LOG END     *** B");
    // The file is as it was: the violation is not in it.
    EXPECT_EQ(Content().find("Violation"), std::string::npos) << Content();
    EXPECT_EQ(Content().find("MESSAGE"), std::string::npos) << Content();
}

TEST_F(LogFile, NothingIsWrittenBeforeOpenOrWithoutDetail) {
    CLogFile log;
    log.Write("lost");
    log.Printf("%s", "lost");
    // The code is returned even though no file is open to take the report.
    EXPECT_EQ(log.LogException(CSystemException(5)), 5u);
    EXPECT_TRUE(std::filesystem::is_empty(root.Path()));

    log.Open(path.c_str(), []() { return CAnsiString("B"); });
    log.Detail("hidden %d", 1);
    log.SetDetail(true);
    log.Detail("shown %d", 2);
    EXPECT_EQ(Content(), Line("\n\n*** LOG STARTED *** B") + Line("shown 2"));
    // Open turns detail off again.
    log.Open(path.c_str(), []() { return CAnsiString("B"); });
    EXPECT_FALSE(log.IsDetail());
}

// The context ends with a line feed and the report adds one: two spaces before "Code".
TEST_F(LogFile, ExceptionReportIsOneLine) {
    CLogFile log;
    log.Open(path.c_str(), []() { return CAnsiString("B"); });
    // Drops the start line, so that the file holds only the report.
    std::filesystem::remove(path);
    try {
        RaiseSystemError(5, "Registry", "Opening key. ");
    } catch (CStructException& e) {
        // Added context goes in front of the older one, so the outermost step is read first.
        e.AddContext("Processing file. %s", "Copying file.");
        EXPECT_EQ(log.LogException(e), 5u);
    }
    EXPECT_EQ(Content(),
              Line("SYSTEM ERROR: Processing file. Copying file. Registry: Opening key. .  Code: 5 "
                   "(0x00000005) Access is denied."));
}

TEST_F(LogFile, UnwritablePathLosesTheLineQuietly) {
    std::filesystem::create_directories(root / "dir");
    CLogFile log;
    EXPECT_NO_THROW(log.Open((root / "dir").c_str()));
    EXPECT_NO_THROW(log.Write("lost"));
    CLogFile missing;
    EXPECT_NO_THROW(missing.Open((root / "no" / "such" / "Rules.log").c_str()));
    EXPECT_FALSE(std::filesystem::exists(root / "no"));
}

TEST_F(LogFile, LinesOfThreadsNeverInterleave) {
    CLogFile log;
    log.Open(path.c_str(), []() { return CAnsiString("B"); });
    // The start line would not match the pattern below and would raise the count to 801.
    std::filesystem::remove(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.Printf("thread %d line %d with some text to make it longer", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    std::istringstream lines(Content());
    std::string line;
    int count = 0;
    const std::regex form(
        R"(\[10/04/2011 17:03:09\.250\]\tthread \d line \d+ with some text to make it longer)");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        ++count;
    }
    // 4 threads with 200 lines each. Together with the match of each whole line, this shows that
    // no line was lost, split or mixed.
    EXPECT_EQ(count, 800);
}

TEST_F(LogFile, RegistersItsPathWithTheCrashHandler) {
    {
        CLogFile log;
        log.Open(path.c_str());
        EXPECT_EQ(Platform::CrashLogPath(), path);
    }
    // The destructor must withdraw the path, or the crash handler would keep pointing at a log
    // that is no longer in use.
    EXPECT_EQ(Platform::CrashLogPath(), "");
}

} // namespace
