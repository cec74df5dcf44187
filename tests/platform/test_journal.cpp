// Whether the process writes to the journal: only where its standard error is
// the stream systemd names in JOURNAL_STREAM, not where it merely inherited
// the variable.
#include "platform/base/journal.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Journal, OnlyAStandardErrorThatIsTheNamedStreamCounts) {
    TestSupport::TempRoot root;
    const std::string file = (root / "stderr").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    const char* before = std::getenv("JOURNAL_STREAM");
    const std::string kept = before != nullptr ? before : "";

    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    struct Case {
        const char* value; // null: unset
        bool journal;
    };
    for (const Case& c : {Case{nullptr, false}, Case{named.c_str(), true}, Case{other.c_str(), false},
                          Case{"garbage", false}}) {
        if (c.value == nullptr)
            ::unsetenv("JOURNAL_STREAM");
        else
            ::setenv("JOURNAL_STREAM", c.value, 1);
        const bool journal = Platform::RunsUnderSystemd();
        ::dup2(saved, STDERR_FILENO); // so that a failure is seen
        EXPECT_EQ(journal, c.journal) << (c.value != nullptr ? c.value : "(unset)");
        ::dup2(fd, STDERR_FILENO);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    if (before != nullptr)
        ::setenv("JOURNAL_STREAM", kept.c_str(), 1);
    else
        ::unsetenv("JOURNAL_STREAM");
}

} // namespace
