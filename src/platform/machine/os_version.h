// The operating system the agent believes it runs on, and the machine's name.
//
// Both come from the [System] section of machine.ini in the machine root:
//   Family=NT or 9x      the platform id, 2 (NT family) or 1 (9x family); NT when
//                        missing or not understood
//   Major=, Minor=       the version; 10.0 on the NT family and 4.0 on the 9x
//                        family when missing or not a number in range
//   Build=               the build number; 0 when missing
//   ServicePack=         the service-pack text ("Service Pack 6"); empty when missing
//   ComputerName=        the machine's name; the host name upper-cased when missing
// A machine without machine.ini is NT 10.0.
#pragma once

#include "platform/base/types.h"

namespace Platform {

constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1; // the 9x family
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// The plain version record. The caller sets dwOSVersionInfoSize to the size of
// the record it passes.
struct OSVERSIONINFO {
    DWORD dwOSVersionInfoSize = 0;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    char szCSDVersion[128] = {};
};

// The extended version record, which only the NT family knows.
struct OSVERSIONINFOEX {
    DWORD dwOSVersionInfoSize = 0;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    char szCSDVersion[128] = {};
    WORD wServicePackMajor = 0;
    WORD wServicePackMinor = 0;
    WORD wSuiteMask = 0;
    BYTE wProductType = 0;
    BYTE wReserved = 0;
};

// Fills the record from machine.ini as it is now. False with last error 87 when
// dwOSVersionInfoSize is not the size of the record, and for the extended record
// on the 9x family, which refuses it.
bool GetVersionEx(OSVERSIONINFO& info);
bool GetVersionEx(OSVERSIONINFOEX& info);

// The facts the system tests, computed once per process from the version query
// (the extended record first, the plain one when that is refused):
// ((platform id << 8) | major) << 16 | minor. NT 4.0 is 0x02040000.
DWORD OsPackedVersion();
// Platform id 2.
bool IsNtFamily();
// Bits 16 to 23 of the packed version: above 4 for the systems with timer
// queues, 4 or lower for the older ones.
DWORD OsMajorVersion();
// Bits 0 to 15 of the packed version.
DWORD OsMinorVersion();

// Computes the facts again from machine.ini as it is now. For tests that write a
// new machine.ini; the running system never changes its version.
void ReloadMachineFacts();

// Copies the machine's name, with a terminating NUL, into the buffer of *size
// characters; on success *size is the name's length without the NUL. When the
// buffer is too small it fails with last error 111 (ERROR_BUFFER_OVERFLOW) and
// *size is the size needed, NUL included. Null arguments fail with 87. The name
// is read afresh on every call.
bool GetComputerName(char* buffer, DWORD* size);

} // namespace Platform
