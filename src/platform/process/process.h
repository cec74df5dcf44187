// Processes of the machine: the command line, programs started by their Windows
// path, the search for a file along the system's folders, message boxes and the
// 9x family's service registration.
//
// A program is started with its arguments as separate argv entries, never
// through a shell: the command line is split the way the machine's programs
// split theirs (CommandLineToArgv), and the child finds the line itself again
// with GetCommandLine.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// --- Command lines ------------------------------------------------------------

// Splits a command line into arguments: blanks and tabs separate them; "..."
// groups blanks into one; 2n backslashes before a quote give n backslashes and
// the quote opens or closes a group, 2n+1 give n backslashes and a literal
// quote; "" inside a group is a literal quote; other backslashes are kept.
std::vector<std::string> CommandLineToArgv(std::string_view line);

// The argument as a command line writes it: quoted when it is empty or holds a
// blank, a tab or a quote, so that CommandLineToArgv gives it back unchanged.
std::string QuoteArgument(std::string_view argument);

// The part of a command line after the program name and the blanks after it.
std::string CommandLineArguments(std::string_view line);

// The process's command line as it was started: the line given to CreateProcess
// when this process was started by it (and its arguments are still that
// line's); else the program and its arguments joined with blanks, each quoted
// where QuoteArgument would.
std::string GetCommandLine();

// --- Starting programs ------------------------------------------------------------

struct PROCESS_INFORMATION {
    HANDLE hProcess = nullptr; // waitable; signalled when the process has ended
    HANDLE hThread = nullptr;  // none on this machine: a process is waited on by its own handle
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0; // the process id
};

// Accepted for the callers' sake; the programs here have no window to show.
constexpr unsigned SW_HIDE = 0;
constexpr unsigned SW_SHOWNORMAL = 1;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;

// Starts the program. applicationName is its Windows path (an ".exe" is added to
// a name without an extension); without it the program is the command line's
// first argument, and an unquoted one with blanks ("C:\Program Files\a.exe x")
// is tried from the shortest prefix that names a file on. The program's
// arguments are the command line's after the program. currentDirectory (a
// Windows path) is the child's current folder; null keeps this process's. False
// with the last error: 2 no such program, 3 no such folder, 5 not allowed, 87
// neither name nor command line, 193 not a program.
bool CreateProcess(const char* applicationName, const char* commandLine, DWORD creationFlags,
                   const char* currentDirectory, PROCESS_INFORMATION* information);

// The process's exit code (128 plus the signal for one ended by a signal), or
// STILL_ACTIVE (259) while it runs.
bool GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// Ends the process; its exit code becomes exitCode.
bool TerminateProcess(HANDLE process, unsigned exitCode);

// Starts the command line's program (as CreateProcess without an application
// name) and does not wait for it: above 31 on success; else 0 (out of
// resources), 2 (file not found), 3 (path not found) or 11 (not a program).
unsigned WinExec(const char* commandLine, unsigned show);

// --- Finding files ------------------------------------------------------------------

// Looks for the file in the folders of path (Windows folders separated by ";"),
// or without a path in the program's folder, the current folder, the system
// folder, the 16-bit system folder (NT family), the Windows folder. extension
// (".ini") is added to a name whose last component has none. A name with a
// folder part is only tested as it stands. On success found is the file's full
// Windows path; false with last error 2 otherwise.
bool SearchPath(const char* path, const char* fileName, const char* extension, std::string& found);

// --- Message boxes --------------------------------------------------------------------

constexpr unsigned MB_OK = 0x00000000u;
constexpr unsigned MB_ICONERROR = 0x00000010u;
constexpr unsigned MB_ICONWARNING = 0x00000030u;
constexpr unsigned MB_ICONINFORMATION = 0x00000040u;
constexpr unsigned MB_SETFOREGROUND = 0x00010000u;
constexpr unsigned MB_TOPMOST = 0x00040000u;
constexpr unsigned MB_SERVICE_NOTIFICATION = 0x00200000u;
constexpr int IDOK = 1;

// The agent runs without a desktop: the caption and the text go to standard
// error as one "caption: text" line and to the system journal (syslog when
// there is no journal), at error priority with MB_ICONERROR, warning with
// MB_ICONWARNING, else notice. The answer is always IDOK. The window is ignored.
int MessageBox(void* window, const char* text, const char* caption, unsigned type);

// --- Secrets in memory ----------------------------------------------------------------------

// Keeps what the process holds in memory (the cipher key, the passwords) out
// of core files and away from other processes of its user: the process is
// marked not dumpable and its core-file limit (soft and hard) becomes 0, which
// children inherit. Returns 0 or the code of the step that failed (both are
// tried).
DWORD KeepMemoryOutOfDumps();

// --- The 9x family's service processes ----------------------------------------------------

constexpr DWORD RSP_UNREGISTER_SERVICE = 0;
constexpr DWORD RSP_SIMPLE_SERVICE = 1;

// Marks the process (0: this one) as a service process, which survives the
// user's logoff; on this machine nothing ends a process at logoff, so only the
// mark is kept. 1 on success; 0 with last error 87 for another process or an
// unknown type. The KERNEL32.DLL table has it on the 9x family only.
DWORD RegisterServiceProcess(DWORD processId, DWORD type);
// Whether the process is marked so.
bool IsServiceProcess();

using PFN_RegisterServiceProcess = DWORD (*)(DWORD processId, DWORD type);

} // namespace Platform
