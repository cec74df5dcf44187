// Dates and times as the system writes them: the timestamp record (local time
// plus the same instant in UTC), and date and time texts made from picture
// patterns such as "MM/dd/yyyy" and "HH:mm:ss" in English (United States).
#pragma once

#include "common/strings.h"
#include "platform/base/types.h"

namespace Common {

using Platform::DWORD;
using Platform::FILETIME;
using Platform::SYSTEMTIME;

constexpr DWORD LCID_ENGLISH_US = 1033;
constexpr DWORD LOCALE_USER_DEFAULT = 0x0400;
constexpr DWORD LOCALE_SYSTEM_DEFAULT = 0x0800;

// A moment as the system records it: the local time, then the same instant as
// UTC. utc stays zero when the local time does not convert.
struct CTimeStamp {
    SYSTEMTIME local;
    FILETIME utc;

    // The current local time of the clock in use (Platform::CurrentTime).
    static CTimeStamp Now();

    // Normalises a local time and converts it: when the year is after 1600 and
    // day and month are set, hour, minute, second and milliseconds wrap into
    // range and the month is taken modulo 12 (0 becoming 12); then, while the
    // date is invalid and the day not 0, the day goes back by one.
    static CTimeStamp FromLocal(SYSTEMTIME local);
};

// The picture formatters of the machine (English names for every supported
// locale: 1033 and the user and system defaults). Date pictures: d dd ddd dddd,
// M MM MMM MMMM, y yy yyyy, g gg; time pictures: h hh H HH m mm s ss t tt;
// text between single quotes is copied ('' gives one quote), as is every
// other character. A null time means now; a null format the locale's short
// date "M/d/yyyy" or time "h:mm:ss tt". Returns the characters written with
// the terminator, or with size 0 the number needed; 0 on failure with the
// last error set (ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER).
int GetDateFormat(DWORD lcid, DWORD flags, const SYSTEMTIME* time, const char* format, char* buffer,
                  int size);
int GetTimeFormat(DWORD lcid, DWORD flags, const SYSTEMTIME* time, const char* format, char* buffer,
                  int size);

// The date or time text of a pattern in English (United States). Raise a
// CSystemException with the platform's code and the context line
// "DateTime: %s: Getting date." (or "... Getting time.") on failure.
CAnsiString FormatDate(const SYSTEMTIME& time, const char* pattern);
CAnsiString FormatTime(const SYSTEMTIME& time, const char* pattern);

} // namespace Common
