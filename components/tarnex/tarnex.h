// The file-protection library of the NT family, loaded as "TARNEX.DLL"
// (libtarnex.so). A session holds a table of entries; each entry names the
// accesses it stops (an access mask), the files it covers (a pattern list), the
// files it never stops (an exclusion list), the programs it applies to, and the
// callback it reports through. Lists are UTF-16, not terminated, with "|"
// between items (empty items dropped), passed with their lengths in bytes;
// patterns are Windows paths in which "*" matches any run and "?" one character,
// compared without regard to case.
//
// What enforces the table is chosen per machine root by machine.ini [Drivers]
// Files= (read when a session is registered):
//   sim       (also when the setting is missing) the simulated driver: accesses
//             are presented through the control socket filesim/tarnex-<pid> of the
//             machine root (components/tarnex/file_access.h); all four kinds
//             (opening, creation, deletion, setup) are enforced.
//   fanotify  the host's fanotify: opening, starting and truncating files on the
//             machine's drives are really refused; a creation or a deletion that
//             an entry names is undone as soon as it is seen (the file removed,
//             or put back), and reported through the entry's callback.
//   none      the table alone; nothing is enforced.
#pragma once

#include <cstdint>

extern "C" {

typedef struct TNX_SESSION_OBJECT* TNX_SESSION;

// The name of the file an access is about: its length in bytes, then that many
// bytes of UTF-16 (not terminated). A full Windows path ("C:\DATA\FILE.TXT").
typedef struct TNX_NAME {
    uint32_t Length;
    const char16_t* Buffer;
} TNX_NAME;

// Access bits, as entries and accesses carry them.
#define TNX_ACCESS_OPEN 0x4u      // opening, and starting a program (which opens it)
#define TNX_ACCESS_DELETE 0x20u   // deletion
#define TNX_ACCESS_CREATE 0x1800u // creation (either bit)
#define TNX_ACCESS_EXEC 0x10000u  // set beside TNX_ACCESS_OPEN when a program is being started

// The verdict word the callback receives: TNX_VERDICT_REFUSE when it is called;
// setting it to TNX_VERDICT_ALLOW lets the access through.
#define TNX_VERDICT_ALLOW 0u
#define TNX_VERDICT_REFUSE 1u

// The callback of an entry, called when an access matches it: the name; the
// access requested (TNX_ACCESS_* bits); the entry's index in the table; the
// process id (0 when unknown); 1 when the verdict decides the access, 0 when it
// has already been decided and the call only reports it (the fanotify backend
// answers the kernel from its own table before it calls back, so that no open()
// of the machine waits for the caller); a reserved 0; the verdict word; the
// entry's context.
typedef void (*TNX_CALLBACK)(const TNX_NAME* name, uint32_t access, uint32_t entryIndex, uint32_t processId,
                             uint32_t verdictDecides, uint32_t reserved, uint32_t* verdict, void* context);

// Results of TNX_AddEntry and TNX_EnumEntry.
#define TNX_ERROR_SESSION (-1) // the session is not valid, or the entry's data is not valid
#define TNX_ERROR_MEMORY (-2)  // the entry's data is larger than the library takes (16 MiB per list)

// A new session with an empty table; null when the backend of the machine
// cannot start (the reason goes to standard error).
TNX_SESSION TNX_RegisterSession(void);

// Ends the session: its entries, its control socket and every fanotify mark it
// made are gone when this returns. Returns 0, or TNX_ERROR_SESSION.
int32_t TNX_CloseSession(TNX_SESSION session);

// The number of entries (0 when none), or TNX_ERROR_SESSION.
int32_t TNX_EnumEntry(TNX_SESSION session);

// Removes the entry at a 0-based index; the later ones move down. Returns 0, or
// TNX_ERROR_SESSION for a bad session or index.
int32_t TNX_DeleteEntry(TNX_SESSION session, uint32_t index);

// Appends an entry. The processes list names the programs (Windows paths of
// their executables, patterns allowed) the entry applies to; "*" is every
// program. The eight reserved words, `mode` (1), `queue` (8) and `timeout`
// (5000) are kept as given and change nothing here; `deniedStatus` (0xC0000022)
// is the status a refused access gets in the simulated driver's answer. Returns the entry's index, or
// TNX_ERROR_SESSION / TNX_ERROR_MEMORY.
int32_t TNX_AddEntry(TNX_SESSION session, uint32_t access, const char16_t* patterns, uint32_t patternsLength,
                     const char16_t* exclusions, uint32_t exclusionsLength, const char16_t* processes,
                     uint32_t processesLength, uint32_t reserved0, uint32_t reserved1, uint32_t reserved2,
                     uint32_t reserved3, uint32_t reserved4, uint32_t reserved5, uint32_t reserved6,
                     uint32_t reserved7, uint32_t mode, uint32_t queue, uint32_t timeout,
                     uint32_t deniedStatus, TNX_CALLBACK callback, void* context);

// Optional: the next notice the library has for the caller's log (for example
// that the backend does not enforce creation entries), each given once, copied
// with its NUL into buffer. Returns the notice's length (0 when there is none
// left; a notice longer than the buffer is cut), or TNX_ERROR_SESSION.
int32_t TNX_TakeNotice(TNX_SESSION session, char* buffer, uint32_t size);

typedef TNX_SESSION (*TNX_RegisterSession_t)(void);
typedef int32_t (*TNX_CloseSession_t)(TNX_SESSION);
typedef int32_t (*TNX_EnumEntry_t)(TNX_SESSION);
typedef int32_t (*TNX_DeleteEntry_t)(TNX_SESSION, uint32_t);
typedef int32_t (*TNX_AddEntry_t)(TNX_SESSION, uint32_t, const char16_t*, uint32_t, const char16_t*, uint32_t,
                                  const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  TNX_CALLBACK, void*);
typedef int32_t (*TNX_TakeNotice_t)(TNX_SESSION, char*, uint32_t);
}
