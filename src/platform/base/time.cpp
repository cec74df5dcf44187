#include "platform/base/time.h"

#include "platform/base/errors.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace Platform {

namespace {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;
constexpr std::int64_t kUnitsPerSecond = 10000000LL;
constexpr std::int64_t kUnitsPerMs = 10000LL;
constexpr std::int64_t kSecondsPerDay = 86400LL;
// The last FILETIME that still converts: 30827-12-31 23:59:59.999.
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

std::mutex clockLock;
std::shared_ptr<const ClockFunction> testClock;
std::atomic<long> utcOffset{0};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// 0 = Sunday, as SYSTEMTIME counts.
WORD DayOfWeek(std::int64_t daysSince1970) {
    // 1970-01-01 was a Thursday.
    std::int64_t weekday = (daysSince1970 + 4) % 7;
    return static_cast<WORD>(weekday < 0 ? weekday + 7 : weekday);
}

// Seconds since 1970 (UTC) of a valid SYSTEMTIME read as UTC.
std::int64_t SecondsSince1970(const SYSTEMTIME& time) {
    return DaysFromCivil(time.wYear, time.wMonth, time.wDay) * kSecondsPerDay + time.wHour * 3600LL +
           time.wMinute * 60LL + time.wSecond;
}

void FillFromTm(const std::tm& tm, unsigned milliseconds, SYSTEMTIME& time) {
    time.wYear = static_cast<WORD>(tm.tm_year + 1900);
    time.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time.wDay = static_cast<WORD>(tm.tm_mday);
    time.wHour = static_cast<WORD>(tm.tm_hour);
    time.wMinute = static_cast<WORD>(tm.tm_min);
    time.wSecond = static_cast<WORD>(tm.tm_sec);
    time.wMilliseconds = static_cast<WORD>(milliseconds);
}

// Splits a time point into whole seconds (rounded down) and milliseconds.
void Split(ClockTime time, std::time_t& seconds, unsigned& milliseconds) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    seconds = static_cast<std::time_t>(whole);
    milliseconds = static_cast<unsigned>(ms - whole * 1000);
}

} // namespace

void SetClockForTesting(ClockFunction clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    testClock = clock ? std::make_shared<const ClockFunction>(std::move(clock)) : nullptr;
}

ClockTime CurrentTime() {
    std::shared_ptr<const ClockFunction> clock;
    {
        std::lock_guard<std::mutex> guard(clockLock);
        clock = testClock;
    }
    return clock ? (*clock)() : std::chrono::system_clock::now();
}

std::uint64_t GetTickCount64() {
    {
        std::lock_guard<std::mutex> guard(clockLock);
        if (!testClock)
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
    }
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::milliseconds>(CurrentTime().time_since_epoch()).count());
}

DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

void GetLocalTime(SYSTEMTIME& local) {
    std::time_t seconds = 0;
    unsigned milliseconds = 0;
    Split(CurrentTime(), seconds, milliseconds);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) {
        local = SYSTEMTIME{};
        return;
    }
    utcOffset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    FillFromTm(tm, milliseconds, local);
}

void GetSystemTime(SYSTEMTIME& utc) {
    std::time_t seconds = 0;
    unsigned milliseconds = 0;
    Split(CurrentTime(), seconds, milliseconds);
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr) {
        utc = SYSTEMTIME{};
        return;
    }
    FillFromTm(tm, milliseconds, utc);
}

void GetSystemTimeAsFileTime(FILETIME& utc) {
    utc = TimePointToFileTime(CurrentTime());
}

bool IsValidSystemTime(const SYSTEMTIME& time) {
    return time.wYear >= 1601 && time.wYear <= 30827 && time.wMonth >= 1 && time.wMonth <= 12 &&
           time.wDay >= 1 && time.wDay <= DaysInMonth(time.wYear, time.wMonth) && time.wHour < 24 &&
           time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

bool SystemTimeToFileTime(const SYSTEMTIME& time, FILETIME& file) {
    if (!IsValidSystemTime(time)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::int64_t units =
        SecondsSince1970(time) * kUnitsPerSecond + time.wMilliseconds * kUnitsPerMs + kEpochDifference;
    file = UInt64ToFileTime(static_cast<std::uint64_t>(units));
    return true;
}

bool FileTimeToSystemTime(const FILETIME& file, SYSTEMTIME& time) {
    std::uint64_t value = FileTimeToUInt64(file);
    if (value > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::int64_t units = static_cast<std::int64_t>(value) - kEpochDifference;
    std::int64_t ms = units >= 0 ? units / kUnitsPerMs : -((-units + kUnitsPerMs - 1) / kUnitsPerMs);
    std::int64_t days = ms >= 0 ? ms / (kSecondsPerDay * 1000)
                                : -((-ms + kSecondsPerDay * 1000 - 1) / (kSecondsPerDay * 1000));
    std::int64_t msOfDay = ms - days * kSecondsPerDay * 1000;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wDayOfWeek = DayOfWeek(days);
    time.wHour = static_cast<WORD>(msOfDay / 3600000);
    time.wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    time.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    time.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return true;
}

bool TzSpecificLocalTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc) {
    if (!IsValidSystemTime(local)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::tm tm{};
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_hour = local.wHour;
    tm.tm_min = local.wMinute;
    tm.tm_sec = local.wSecond;
    tm.tm_isdst = -1;
    std::time_t seconds = std::mktime(&tm);
    std::int64_t units = static_cast<std::int64_t>(seconds) * kUnitsPerSecond +
                         local.wMilliseconds * kUnitsPerMs + kEpochDifference;
    if (units < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return FileTimeToSystemTime(UInt64ToFileTime(static_cast<std::uint64_t>(units)), utc);
}

bool SystemTimeToTzSpecificLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local) {
    if (!IsValidSystemTime(utc)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::time_t seconds = static_cast<std::time_t>(SecondsSince1970(utc));
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FillFromTm(tm, utc.wMilliseconds, local);
    return true;
}

std::uint64_t FileTimeToUInt64(const FILETIME& file) {
    return (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

FILETIME UInt64ToFileTime(std::uint64_t value) {
    FILETIME file;
    file.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    file.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return file;
}

FILETIME TimePointToFileTime(ClockTime time) {
    using Units = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    std::int64_t units = std::chrono::floor<Units>(time.time_since_epoch()).count() + kEpochDifference;
    return UInt64ToFileTime(units < 0 ? 0 : static_cast<std::uint64_t>(units));
}

long LastUtcOffsetSeconds() {
    return utcOffset.load(std::memory_order_relaxed);
}

} // namespace Platform
