// Threads of the machine behind handles. A thread handle can be waited on with the
// waits of platform/threads/sync.h and is signalled once the thread has ended; closing the
// handle does not end the thread.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/types.h"

#include <functional>

namespace Platform {

// The exit code of a thread that is still running.
constexpr DWORD STILL_ACTIVE = 259;

// The work of a thread; its result becomes the thread's exit code.
using ThreadStart = std::function<DWORD()>;

// Starts a thread running start (or, with suspended, holds it until ResumeThread).
// Stores the thread's identifier in *threadId when threadId is not null. Null with
// the last error on failure. A thread still held when its handle is closed ends
// without running start.
HANDLE CreateThread(ThreadStart start, bool suspended, DWORD* threadId);

// Lets a thread created suspended run. Returns the previous suspend count (1 when
// it was held, 0 otherwise), or 0xFFFFFFFF with the last error.
DWORD ResumeThread(HANDLE thread);

// The thread's exit code, or STILL_ACTIVE while it runs.
bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// The identifier of the thread in this process.
DWORD GetThreadId(HANDLE thread);

// The calling thread's identifier (the kernel's thread id; unique among the
// threads running on the machine).
DWORD GetCurrentThreadId();

// The calling process's identifier.
DWORD GetCurrentProcessId();

// Suspends the calling thread for ms milliseconds (INFINITE: for ever; 0: gives
// up the rest of its time slice).
void Sleep(DWORD ms);

} // namespace Platform
