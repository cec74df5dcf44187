// The file-protection library of the 9x family, loaded as "Gellum.dll"
// (libgellum.so). One table of entries per process, usable once AIInit and
// AIActivate (with the driver-library password, secrets.ini [Secrets]
// DriverPassword of the machine root) have succeeded; every later call gives
// the password again and fails without it.
//
// Lists are 8-bit texts (UTF-8) with ";" (or "|") between items, empty items
// dropped. Each pattern item may end in a suffix "?" and a number (cut off: "?"
// is no wildcard here) and may begin with a folder token such as "(WIN)" or
// "(S_PROG)" (replaced by the machine's folder); "*" matches any run, without
// regard to case. "No exclusion" is an empty exclusion list.
//
// With machine.ini [Drivers] Files=sim (or no setting) the simulated driver
// enforces the table: accesses presented on the control socket
// filesim/gellum-<pid> (components/tarnex/file_access.h) that match an entry's
// access mask and patterns and none of its exclusions are refused. There are no
// callbacks. With Files=fanotify the table is enforced on the host as TARNEX.DLL's
// fanotify backend does it (components/tarnex/fanotify_backend.h); with none the
// table is kept and nothing is enforced.
#pragma once

#include <cstdint>

extern "C" {

// Non-zero on success.
int32_t AIInit(void);
// Non-zero when the password is the machine's driver-library password.
int32_t AIActivate(const char* password);
// Forgets the table and stops the simulated driver.
void AIDeInit(void);
// Non-zero on success, with the number of entries in *count.
int32_t AIGetNumEntries(uint32_t* count, const char* password);
// Non-zero on success.
int32_t AIRemoveEntry(uint32_t index, const char* password);
// The new entry's index, or -1. The programs list ("*": every program) and its
// exclusions ("No exclusion") name the executables the entry applies to;
// `access` is the access mask (4 opening, 0x1800 creation, 0x20 deletion); the
// other words are kept as given and change nothing here.
int32_t AIAddEntry(const char* patterns, const char* exclusions, const char* programs,
                   const char* programExclusions, const char* password, int32_t reserved0, uint32_t access,
                   int32_t reserved1, int32_t reserved2, int32_t reserved3, int32_t reserved4,
                   int32_t enabled, int32_t reserved5);

// Optional: the next notice the library has for the caller's log (a limit
// reached, an access a backend cannot refuse somewhere), each given once, copied
// with its NUL into buffer. Its length, or 0 when there is none left.
int32_t AITakeNotice(char* buffer, uint32_t size, const char* password);

typedef int32_t (*AIInit_t)(void);
typedef int32_t (*AIActivate_t)(const char*);
typedef void (*AIDeInit_t)(void);
typedef int32_t (*AIGetNumEntries_t)(uint32_t*, const char*);
typedef int32_t (*AIRemoveEntry_t)(uint32_t, const char*);
typedef int32_t (*AIAddEntry_t)(const char*, const char*, const char*, const char*, const char*, int32_t,
                                uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
typedef int32_t (*AITakeNotice_t)(char*, uint32_t, const char*);
}
