// Periodic timers of the machine: timer-queue timers (reached through the
// KERNEL32.DLL table of the loader) and multimedia timers. Every timer runs its
// callbacks on a thread of its own, so a long callback never delays another
// timer, and one timer's callbacks never overlap.
#pragma once

#include "platform/base/types.h"

#include <cstdint>

namespace Platform {

// ---- Timer-queue timers ----------------------------------------------------

// Called on the timer's thread; fired is always true for a timer.
using WaitOrTimerCallback = void (*)(void* parameter, bool fired);

// Timer-queue flags. Every timer already has a thread of its own, so only the
// one-shot flag changes anything.
constexpr DWORD WT_EXECUTEDEFAULT = 0x00u;
constexpr DWORD WT_EXECUTEONLYONCE = 0x08u;
constexpr DWORD WT_EXECUTELONGFUNCTION = 0x10u;

// Starts a timer of the default queue (queue must be null): the first callback
// after dueTime milliseconds, then every period milliseconds (period 0 or
// WT_EXECUTEONLYONCE: once). False with last error 87 for a missing argument,
// 6 for a queue other than the default one, 8 when no thread can be started.
bool CreateTimerQueueTimer(HANDLE* newTimer, HANDLE queue, WaitOrTimerCallback callback, void* parameter,
                           DWORD dueTime, DWORD period, DWORD flags);

// Deletes the timer. Called from any thread but the timer's own, it returns
// only once a running callback has finished, and no callback starts after it.
// Called from inside the timer's own callback it does not wait for itself: it
// returns false with last error 997 (ERROR_IO_PENDING) and the timer ends when
// the callback returns. The completion event is not signalled; deletion from
// outside is always complete when the call returns. False with last error 6 for
// a handle that is not a live timer.
bool DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent);

// The two exports as the KERNEL32.DLL table hands them out.
using PFN_CreateTimerQueueTimer = bool (*)(HANDLE* newTimer, HANDLE queue, WaitOrTimerCallback callback,
                                           void* parameter, DWORD dueTime, DWORD period, DWORD flags);
using PFN_DeleteTimerQueueTimer = bool (*)(HANDLE queue, HANDLE timer, HANDLE completionEvent);

// ---- Multimedia timers -----------------------------------------------------

using UINT = unsigned int;
using DWORD_PTR = std::uintptr_t;

// Called on the timer's thread with the timer id and the user value.
using TimeCallback = void (*)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                              DWORD_PTR reserved2);

constexpr UINT TIME_ONESHOT = 0x0000u;
constexpr UINT TIME_PERIODIC = 0x0001u;
constexpr UINT TIME_KILL_SYNCHRONOUS = 0x0100u;

constexpr UINT TIMERR_NOERROR = 0;
constexpr UINT TIMERR_NOCANDO = 97;

struct TIMECAPS {
    UINT wPeriodMin = 0;
    UINT wPeriodMax = 0;
};

// The supported period range in milliseconds.
UINT timeGetDevCaps(TIMECAPS* caps, UINT size);
// Requests a resolution; TIMERR_NOCANDO outside the supported range. Timers
// here are as fine as the host allows, so the request changes nothing.
UINT timeBeginPeriod(UINT period);
UINT timeEndPeriod(UINT period);

// Starts a multimedia timer firing after delay milliseconds, then every delay
// milliseconds when TIME_PERIODIC is set. Returns the timer id, 0 on failure.
UINT timeSetEvent(UINT delay, UINT resolution, TimeCallback callback, DWORD_PTR user, UINT event);

// Kills the timer. No callback starts after it returns; from outside the
// timer's thread it also waits for a running callback; from inside its own
// callback it does not wait for itself. TIMERR_NOCANDO for an unknown id.
UINT timeKillEvent(UINT timerId);

} // namespace Platform
