// The machine's clock and calendar: the current time as local and UTC
// SYSTEMTIME, conversions between SYSTEMTIME and FILETIME (100-nanosecond
// units since 1 January 1601, UTC), and local time to UTC by the time zone
// of the process (TZ).
//
// Every "current time" of the system comes from one clock, which a test may
// replace with SetClockForTesting; the tick count follows it too, so that
// rules like "not again within 10 seconds" can be tested without sleeping.
#pragma once

#include "platform/base/types.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace Platform {

using ClockTime = std::chrono::system_clock::time_point;
using ClockFunction = std::function<ClockTime()>;

// Replaces the clock of the process; an empty function restores the real one.
void SetClockForTesting(ClockFunction clock);

// The current time of the clock in use.
ClockTime CurrentTime();

// Milliseconds since an arbitrary start, wrapping at 2^32 (the real clock:
// since boot, monotonic; a test clock: its own time since 1970).
DWORD GetTickCount();
std::uint64_t GetTickCount64();

// The current time as local time and as UTC, day of week filled in.
void GetLocalTime(SYSTEMTIME& local);
void GetSystemTime(SYSTEMTIME& utc);
void GetSystemTimeAsFileTime(FILETIME& utc);

// True when every field is in range (1601 to 30827, the day within its month,
// 24-hour clock); the day of week is not checked.
bool IsValidSystemTime(const SYSTEMTIME& time);

// Fails with ERROR_INVALID_PARAMETER (last error) on a field out of range.
bool SystemTimeToFileTime(const SYSTEMTIME& time, FILETIME& file);
// Fails with ERROR_INVALID_PARAMETER when the value is beyond the year 30827.
bool FileTimeToSystemTime(const FILETIME& file, SYSTEMTIME& time);

// A local time of the process's time zone to UTC and back, with the rules
// (daylight saving) in force at that date.
bool TzSpecificLocalTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc);
bool SystemTimeToTzSpecificLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local);

// FILETIME <-> 64-bit count and time point.
std::uint64_t FileTimeToUInt64(const FILETIME& file);
FILETIME UInt64ToFileTime(std::uint64_t value);
FILETIME TimePointToFileTime(ClockTime time);

// The offset of local time from UTC in seconds as last seen by GetLocalTime;
// read by the crash handler, which cannot ask the time zone itself.
long LastUtcOffsetSeconds();

} // namespace Platform
