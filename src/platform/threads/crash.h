// The crash handler: processor faults (bad memory access, division by zero,
// invalid instruction, breakpoint, stack overflow) are not turned into
// exceptions here. The handler writes one report line for the fault's code to
// the registered log file and lets the process die of the signal, so that the
// service manager restarts it.
//
// The handler runs on an alternate signal stack (stack overflows are reported
// too) and does only async-signal-safe work: the report lines are formatted
// beforehand, one per code (SetCrashReport), and the line is appended with
// open, write and close, the timestamp made by hand from the realtime clock
// and the last known offset of local time.
#pragma once

#include "platform/base/types.h"

#include <span>
#include <string>
#include <string_view>

namespace Platform {

// Every code the handler maps a fault to.
std::span<const DWORD> CrashCodes();

// The code of a fault: SIGSEGV 0xC0000005, or 0xC00000FD when the faulting
// address lies at the stack pointer's guard region; SIGBUS 0x80000002
// (misaligned), 0xC0000006 (page that cannot be loaded) or 0xC0000005;
// SIGFPE by its kind (0xC0000094 integer divide, 0xC0000095 integer overflow,
// the float codes 0xC000008C to 0xC0000093); SIGILL 0xC000001D or 0xC0000096
// (privileged); SIGTRAP 0x80000003 or 0x80000004 (trace). 0 for other signals.
DWORD CrashCodeForSignal(int signal, int signalCode, bool atStackGuard);

// The report line written for a code, without the timestamp and line end.
void SetCrashReport(DWORD code, std::string_view line);

// The log file the report goes to (a host path); empty for none.
void SetCrashLogPath(std::string_view path);
std::string CrashLogPath();

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP, taking
// precedence over any earlier handler, and prepares the calling thread. May be
// called again at any time.
void InstallCrashHandler();

// Gives the calling thread an alternate signal stack (unless it has a large
// enough one), so that its stack overflow can be reported. Threads of the
// system call this when they start; the stack is released when they end.
void PrepareThreadForCrashReports();

} // namespace Platform
