#include "common/datetime.h"

#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace Common {

namespace {

using Platform::WORD;

// Indexed by wDayOfWeek, so Sunday must stay at 0; the abbreviations follow the same order.
const char* const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kDayAbbreviations[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by wMonth - 1, so a month of 0 or above 12 must be refused before a lookup.
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthAbbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Pictures { Date, Time };

bool IsSupportedLocale(DWORD lcid) {
    return lcid == LCID_ENGLISH_US || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT;
}

// Copies only the date fields, so an out-of-range hour in the record cannot make a good date fail.
bool IsValidDate(const SYSTEMTIME& time) {
    SYSTEMTIME dateOnly{};
    dateOnly.wYear = time.wYear;
    dateOnly.wMonth = time.wMonth;
    dateOnly.wDay = time.wDay;
    return Platform::IsValidSystemTime(dateOnly);
}

// The date is not looked at: a time text can be made from a record whose day and month are zero.
bool IsValidTime(const SYSTEMTIME& time) {
    return time.wHour < 24 && time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

// The day of week of a valid date (0 = Sunday), whatever the record says.
WORD DayOfWeek(const SYSTEMTIME& time) {
    // The weekday comes from a round trip through FILETIME, because the conversion back computes
    // it from the date.
    SYSTEMTIME dateOnly{};
    dateOnly.wYear = time.wYear;
    dateOnly.wMonth = time.wMonth;
    dateOnly.wDay = time.wDay;
    FILETIME file;
    SYSTEMTIME full;
    // Falling back to 0 keeps the result a valid index into the day name tables.
    if (!Platform::SystemTimeToFileTime(dateOnly, file) || !Platform::FileTimeToSystemTime(file, full))
        return 0;
    return full.wDayOfWeek;
}

void AppendNumber(std::string& out, unsigned value, bool twoDigits) {
    if (twoDigits && value < 10)
        out += '0';
    out += std::to_string(value);
}

// The run length picks the form: for 5 March, "M" gives 3, "MM" 03, "MMM" Mar and four or more
// letters March. The table lookups rely on FormatInto having validated the date.
void AppendDatePicture(std::string& out, char letter, std::size_t count, const SYSTEMTIME& time) {
    switch (letter) {
    case 'd':
        if (count <= 2)
            AppendNumber(out, time.wDay, count == 2);
        else
            out += count == 3 ? kDayAbbreviations[DayOfWeek(time)] : kDayNames[DayOfWeek(time)];
        break;
    case 'M':
        if (count <= 2)
            AppendNumber(out, time.wMonth, count == 2);
        else
            out += count == 3 ? kMonthAbbreviations[time.wMonth - 1] : kMonthNames[time.wMonth - 1];
        break;
    // For 2005, "y" gives 5, "yy" gives 05 and "yyy" gives 2005.
    case 'y':
        // y: the last two digits without a leading zero; yy: with it; more: the whole year.
        if (count <= 2)
            AppendNumber(out, time.wYear % 100, count == 2);
        else
            out += std::to_string(time.wYear);
        break;
    case 'g':
        out += "A.D.";
        break;
    }
}

void AppendTimePicture(std::string& out, char letter, std::size_t count, const SYSTEMTIME& time) {
    bool twoDigits = count >= 2;
    switch (letter) {
    case 'h': {
        // Hour 0 and hour 12 both leave 0 here and are shown as 12; hour 13 is shown as 1.
        unsigned hour = time.wHour % 12;
        AppendNumber(out, hour == 0 ? 12 : hour, twoDigits);
        break;
    }
    case 'H':
        AppendNumber(out, time.wHour, twoDigits);
        break;
    case 'm':
        AppendNumber(out, time.wMinute, twoDigits);
        break;
    case 's':
        AppendNumber(out, time.wSecond, twoDigits);
        break;
    case 't':
        out += time.wHour < 12 ? (count == 1 ? "A" : "AM") : (count == 1 ? "P" : "PM");
        break;
    }
}

// Case matters: M is the month and m the minute. A letter of the other kind is plain text, so "HH"
// in a date pattern is copied as it stands.
bool IsPicture(char c, Pictures kind) {
    if (kind == Pictures::Date)
        return c == 'd' || c == 'M' || c == 'y' || c == 'g';
    return c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't';
}

std::string Expand(const SYSTEMTIME& time, std::string_view pattern, Pictures kind) {
    std::string out;
    bool quoted = false;
    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '\'') {
            // A doubled quote is tested before a single one and leaves the quoted state alone,
            // inside or outside quotes. At three o'clock "h 'o''clock'" becomes "3 o'clock". An
            // unclosed quote makes the rest of the pattern literal.
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        if (quoted || !IsPicture(c, kind)) {
            out += c;
            ++i;
            continue;
        }
        // A run of one letter is a single picture, so "ddMM" is split where the letter changes.
        std::size_t count = 1;
        while (i + count < pattern.size() && pattern[i + count] == c)
            ++count;
        if (kind == Pictures::Date)
            AppendDatePicture(out, c, count, time);
        else
            AppendTimePicture(out, c, count, time);
        i += count;
    }
    return out;
}

int FormatInto(Pictures kind, DWORD lcid, DWORD flags, const SYSTEMTIME* time, const char* format,
               char* buffer, int size) {
    if (flags != 0) {
        Platform::SetLastError(Platform::ERROR_INVALID_FLAGS);
        return 0;
    }
    // A null buffer is accepted only with size 0, the measuring call.
    if (!IsSupportedLocale(lcid) || size < 0 || (size > 0 && buffer == nullptr)) {
        Platform::SetLastError(Platform::ERROR_INVALID_PARAMETER);
        return 0;
    }
    SYSTEMTIME value;
    if (time != nullptr)
        value = *time;
    else
        Platform::GetLocalTime(value);
    // Only the fields of the requested kind are checked; the table lookups during expansion depend
    // on this.
    if (kind == Pictures::Date ? !IsValidDate(value) : !IsValidTime(value)) {
        Platform::SetLastError(Platform::ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* pattern = format != nullptr ? format : (kind == Pictures::Date ? "M/d/yyyy" : "h:mm:ss tt");
    std::string text = Expand(value, pattern, kind);
    // The count includes the terminator: "12:05" needs 6.
    int needed = static_cast<int>(text.size()) + 1;
    if (size == 0)
        return needed;
    if (size < needed) {
        Platform::SetLastError(Platform::ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return needed;
}

CAnsiString Format(Pictures kind, const SYSTEMTIME& time, const char* pattern) {
    const char* action = kind == Pictures::Date ? "Getting date" : "Getting time";
    auto call = kind == Pictures::Date ? &GetDateFormat : &GetTimeFormat;
    // Even an empty text measures 1, so 0 can only mean failure.
    int length = call(LCID_ENGLISH_US, 0, &time, pattern, nullptr, 0);
    if (length == 0)
        RaiseSystemError(Platform::GetLastError(), "DateTime: %s", action);
    // The non-throwing allocation lets a lack of memory be raised as a system error like the other
    // failures.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(length)]);
    if (!buffer)
        RaiseSystemError(Platform::ERROR_NOT_ENOUGH_MEMORY, "DateTime: %s", action);
    if (call(LCID_ENGLISH_US, 0, &time, pattern, buffer.get(), length) == 0)
        RaiseSystemError(Platform::GetLastError(), "DateTime: %s", action);
    return CAnsiString(buffer.get());
}

} // namespace

CTimeStamp CTimeStamp::Now() {
    SYSTEMTIME local;
    Platform::GetLocalTime(local);
    return FromLocal(local);
}

CTimeStamp CTimeStamp::FromLocal(SYSTEMTIME local) {
    // A record with an unset day or month, or a year up to 1600, skips the wrapping and goes to
    // the conversion as given.
    if (local.wYear > 1600 && local.wDay != 0 && local.wMonth != 0) {
        // Wrapping does not carry: hour 24 becomes 0 on the same day, and month 13 becomes 1 of
        // the same year.
        local.wHour %= 24;
        local.wMinute %= 60;
        local.wSecond %= 60;
        local.wMilliseconds %= 1000;
        local.wMonth %= 12;
        if (local.wMonth == 0)
            local.wMonth = 12;
    }
    FILETIME localFile;
    // Steps back to the last day the month has: 31 February 2023 fails three times and ends as the
    // 28th. The test for day 0 stops the unsigned day from wrapping round.
    bool converts = false;
    while (!(converts = Platform::SystemTimeToFileTime(local, localFile)) && local.wDay != 0)
        --local.wDay;

    // Zeroed first, so that utc stays zero when either conversion below fails.
    CTimeStamp stamp{};
    stamp.local = local;
    if (converts) {
        // Read back so that the day of week is the date's own.
        Platform::FileTimeToSystemTime(localFile, stamp.local);
        SYSTEMTIME utc;
        if (Platform::TzSpecificLocalTimeToSystemTime(stamp.local, utc))
            Platform::SystemTimeToFileTime(utc, stamp.utc);
    }
    return stamp;
}

int GetDateFormat(DWORD lcid, DWORD flags, const SYSTEMTIME* time, const char* format, char* buffer,
                  int size) {
    return FormatInto(Pictures::Date, lcid, flags, time, format, buffer, size);
}

int GetTimeFormat(DWORD lcid, DWORD flags, const SYSTEMTIME* time, const char* format, char* buffer,
                  int size) {
    return FormatInto(Pictures::Time, lcid, flags, time, format, buffer, size);
}

CAnsiString FormatDate(const SYSTEMTIME& time, const char* pattern) {
    return Format(Pictures::Date, time, pattern);
}

CAnsiString FormatTime(const SYSTEMTIME& time, const char* pattern) {
    return Format(Pictures::Time, time, pattern);
}

} // namespace Common
