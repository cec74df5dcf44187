#include "policies/entry_text.h"

#include <gtest/gtest.h>

using namespace Rules;

namespace {

constexpr std::uint32_t Hours(unsigned first, unsigned end) {
    return ((1u << end) - 1) & ~((1u << first) - 1);
}

} // namespace

TEST(EntryText, InternetWindowsReadDayFirstAndEndHour) {
    struct Case {
        const char* text;
        int weekday, first, end;
        std::uint32_t closed;
    } cases[] = {
        {"0108-17", 1, 8, 17, Hours(8, 17)}, // Monday 08:00 to 16:59
        {"0708-10", 0, 8, 10, Hours(8, 10)}, // day 07 is Sunday
        {"1400-24", 0, 0, 24, kWholeDay},    // 14 modulo 7, the whole day
        {"0617-08", 6, 17, 8, 0},            // first not below end: nothing
        {"0312-12", 3, 12, 12, 0},
        {"0120-30", 1, 20, 30, Hours(20, 24)}, // hours above 23 close nothing
        {"0130-40", 1, 30, 40, 0},
        {"0199-300", 1, 99, 255, 0}, // beyond 8 bits counts as 255, never wraps
        {"01-5", 1, 0, 5, Hours(0, 5)},
        {"0-58", 0, 0, 58, kWholeDay}, // the "-" within the day leaves no first hour
        {"01X8-Y", 1, 0, 0, 0},
        {"02", 2, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const InternetWindow window = ParseInternetWindow(c.text);
        EXPECT_EQ(window.Weekday(), c.weekday);
        EXPECT_EQ(window.first, c.first);
        EXPECT_EQ(window.end, c.end);
        EXPECT_EQ(window.ClosedHours(), c.closed);
    }
}

TEST(EntryText, PortsKeepTheLow16BitsOfTheirNumber) {
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {{"443", 443}, {"8080x", 8080}, {"abc", 0}, {"", 0}, {"65536", 0}, {"65537", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(PortOfText(c.text), c.port) << c.text;
}
