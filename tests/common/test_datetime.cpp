#include "common/datetime.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace Common;
using Platform::SYSTEMTIME;
using Platform::WORD;

namespace {

// The day of the week is not set. The formatter must work it out from the date, as the "Tuesday"
// cases show.
SYSTEMTIME Make(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                WORD ms = 0) {
    SYSTEMTIME t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

struct PatternCase {
    SYSTEMTIME time;
    const char* pattern;
    const char* expected;
};

TEST(DateTime, DatePictures) {
    const SYSTEMTIME tuesday = Make(2011, 10, 4, 17, 3, 9, 250);
    // More than four letters count as four. Quoted text is copied, a quote without its partner
    // runs to the end and a doubled quote gives one quote. Hour and minute letters mean nothing in
    // a date picture and are copied as they stand.
    const PatternCase cases[] = {
        {tuesday, "MM/dd/yyyy", "10/04/2011"},
        {tuesday, "M/d/yy", "10/4/11"},
        {tuesday, "ddd, dddd MMM MMMM", "Tue, Tuesday Oct October"},
        {tuesday, "dddddd MMMMMM", "Tuesday October"},
        {Make(2005, 3, 1), "y yy yyyy yyyyy", "5 05 2005 2005"},
        {tuesday, "'dd MM' dd", "dd MM 04"},
        {tuesday, "''dd''", "'04'"},
        {tuesday, "yyyy-MM-dd HH:mm gg", "2011-10-04 HH:mm A.D."},
        {tuesday, "'unterminated dd", "unterminated dd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDate(c.time, c.pattern).str(), c.expected) << c.pattern;
}

TEST(DateTime, TimePictures) {
    // Midnight and noon are the edges of the 12-hour clock: hour 0 is 12 AM with hh but 00 with
    // HH, and hour 12 is 12 PM. Here it is the date letters that are copied.
    const PatternCase cases[] = {
        {Make(2011, 10, 4, 17, 3, 9), "HH:mm:ss", "17:03:09"},
        {Make(2011, 10, 4, 17, 3, 9), "h:m:s t tt", "5:3:9 P PM"},
        {Make(2011, 10, 4, 0, 5, 0), "hh:mm tt H HH", "12:05 AM 0 00"},
        {Make(2011, 10, 4, 12, 0, 0), "h tt", "12 PM"},
        {Make(2011, 10, 4, 9, 0, 0), "HH 'h' dd/MM", "09 h dd/MM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatTime(c.time, c.pattern).str(), c.expected) << c.pattern;
}

TEST(DateTime, FailuresRaiseWithTheDateTimeContext) {
    try {
        // 2011 is not a leap year, so February 29 is refused; below, hour 24 is one past the last.
        FormatDate(Make(2011, 2, 29), "MM/dd/yyyy");
        FAIL() << "no exception";
    } catch (const CSystemException& e) {
        EXPECT_EQ(e.Code(), Platform::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(e.Context().str(), "DateTime: %s: Getting date.\n");
    }
    try {
        FormatTime(Make(2011, 2, 28, 24), "HH:mm:ss");
        FAIL() << "no exception";
    } catch (const CStructException& e) {
        EXPECT_EQ(e.Context().str(), "DateTime: %s: Getting time.\n");
    }
}

TEST(DateTime, FormatterAsksForTheLengthFirst) {
    const SYSTEMTIME t = Make(2011, 10, 4);
    char buffer[11];
    // The length includes the terminator: "10/04/2011" has 10 characters, so 11 is asked for. A
    // buffer of 10 is refused outright, not filled with a cut text.
    EXPECT_EQ(GetDateFormat(LCID_ENGLISH_US, 0, &t, "MM/dd/yyyy", nullptr, 0), 11);
    EXPECT_EQ(GetDateFormat(LCID_ENGLISH_US, 0, &t, "MM/dd/yyyy", buffer, 10), 0);
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetDateFormat(LCID_ENGLISH_US, 0, &t, "MM/dd/yyyy", buffer, 11), 11);
    EXPECT_STREQ(buffer, "10/04/2011");
    // Without a picture the short form with no leading zeros is used, 9 characters and the
    // terminator.
    EXPECT_EQ(GetDateFormat(LCID_ENGLISH_US, 0, &t, nullptr, buffer, 11), 10);
    EXPECT_STREQ(buffer, "10/4/2011");
    EXPECT_EQ(GetDateFormat(LCID_ENGLISH_US, 1, &t, "d", buffer, 11), 0);
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_FLAGS);
    EXPECT_EQ(GetTimeFormat(1031, 0, &t, "H", buffer, 11), 0);
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_PARAMETER);
}

TEST(TimeStamp, NormalisesFieldsAndStepsBackToAValidDay) {
    // Each field is reduced on its own, with no carry into the next: month 14 becomes 2 with the
    // year unchanged, hour 25 becomes 1 and 1250 ms become 250. February has no day 31, so the day
    // steps down to 28.
    CTimeStamp stamp = CTimeStamp::FromLocal(Make(2011, 14, 31, 25, 61, 62, 1250));
    EXPECT_EQ(stamp.local.wYear, 2011);
    EXPECT_EQ(stamp.local.wMonth, 2);
    EXPECT_EQ(stamp.local.wDay, 28);
    EXPECT_EQ(stamp.local.wDayOfWeek, 1); // a Monday
    EXPECT_EQ(stamp.local.wHour, 1);
    EXPECT_EQ(stamp.local.wMinute, 1);
    EXPECT_EQ(stamp.local.wSecond, 2);
    EXPECT_EQ(stamp.local.wMilliseconds, 250);
    EXPECT_NE(Platform::FileTimeToUInt64(stamp.utc), 0u);

    // Month 12 must stay 12; a plain remainder by 12 would make it 0.
    EXPECT_EQ(CTimeStamp::FromLocal(Make(2011, 12, 1)).local.wMonth, 12);

    // Before 1601 nothing converts: the day runs down to 0 and utc stays empty.
    CTimeStamp old = CTimeStamp::FromLocal(Make(1600, 5, 3));
    EXPECT_EQ(old.local.wDay, 0);
    EXPECT_EQ(Platform::FileTimeToUInt64(old.utc), 0u);
    EXPECT_THROW(FormatDate(old.local, "MM/dd/yyyy"), CSystemException);
}

// A time zone five hours west of UTC, four in summer, given by rule so that no
// zone database is needed.
class NewYorkTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied at once, since the pointer from getenv may no longer hold after
        // setenv.
        if (const char* tz = std::getenv("TZ")) {
            saved = tz;
            hadTz = true;
        }
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // The clock function of a test refers to one of its local variables, so it must not
        // outlive the test.
        Platform::SetClockForTesting(nullptr);
    }
    std::string saved;
    // Tells a TZ that was not set from one that was set but empty, as saved is empty in both
    // cases.
    bool hadTz = false;
};

TEST_F(NewYorkTime, UtcPartUsesTheRulesOfTheDate) {
    struct Case {
        SYSTEMTIME local;
        WORD utcHour;
    };
    // Noon on July 1 is 16:00 UTC with four hours' difference, noon on January 15 is 17:00 with
    // five. The offset must follow the date given and not today's.
    for (const Case& c : {Case{Make(2011, 7, 1, 12), 16}, Case{Make(2011, 1, 15, 12), 17}}) {
        CTimeStamp stamp = CTimeStamp::FromLocal(c.local);
        SYSTEMTIME utc;
        ASSERT_TRUE(Platform::FileTimeToSystemTime(stamp.utc, utc));
        EXPECT_EQ(utc.wHour, c.utcHour);
        EXPECT_EQ(utc.wDay, c.local.wDay);
    }
}

TEST_F(NewYorkTime, CurrentTimeComesFromTheClockInUse) {
    // 2011-10-04 21:03:09.250 UTC is 17:03:09.250 in New York (summer time).
    SYSTEMTIME utc = Make(2011, 10, 4, 21, 3, 9, 250);
    Platform::FILETIME file;
    ASSERT_TRUE(Platform::SystemTimeToFileTime(utc, file));
    auto when = std::chrono::system_clock::from_time_t(1317762189) + std::chrono::milliseconds(250);
    // Captured by reference, so adding to when below moves the clock that is already installed.
    Platform::SetClockForTesting([&when] { return when; });

    CTimeStamp stamp = CTimeStamp::Now();
    EXPECT_EQ(stamp.local.wHour, 17);
    EXPECT_EQ(stamp.local.wMilliseconds, 250);
    EXPECT_EQ(Platform::FileTimeToUInt64(stamp.utc), Platform::FileTimeToUInt64(file));

    DWORD before = Platform::GetTickCount();
    when += std::chrono::seconds(10);
    // The tick count follows the same clock, in milliseconds. The unsigned difference is right
    // even if the count wraps in between.
    EXPECT_EQ(Platform::GetTickCount() - before, 10000u);
}

TEST(FileTime, CountsFrom1601) {
    Platform::FILETIME file;
    ASSERT_TRUE(Platform::SystemTimeToFileTime(Make(1601, 1, 1), file));
    EXPECT_EQ(Platform::FileTimeToUInt64(file), 0u);
    ASSERT_TRUE(Platform::SystemTimeToFileTime(Make(1970, 1, 1), file));
    // The units are 100 ns: the 134774 days from 1601 to 1970, times 86400 seconds, times
    // 10000000.
    EXPECT_EQ(Platform::FileTimeToUInt64(file), 116444736000000000u);
    // The last millisecond of a leap day has to survive the way there and back; February 29 of
    // 2011 is refused.
    ASSERT_TRUE(Platform::SystemTimeToFileTime(Make(2012, 2, 29, 23, 59, 59, 999), file));
    SYSTEMTIME back;
    ASSERT_TRUE(Platform::FileTimeToSystemTime(file, back));
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wDayOfWeek, 3); // a Wednesday
    EXPECT_EQ(back.wMilliseconds, 999);
    EXPECT_FALSE(Platform::SystemTimeToFileTime(Make(2011, 2, 29), file));
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_PARAMETER);
    // The largest 64-bit value lies beyond the dates that can be converted, so the call returns
    // false.
    EXPECT_FALSE(Platform::FileTimeToSystemTime(Platform::UInt64ToFileTime(~0ull), back));
}

} // namespace
