// Waitable kernel objects of the machine: events, named mutexes and the waits on
// them. Everything returns the machine's codes and sets the thread's last error;
// nothing raises.
//
// Events are eventfd descriptors, so that a thread can wait on several events and
// on sockets at once. A named mutex is a lock file below MachineRoot()/mutexes/,
// shared between processes: re-entrant for the owning thread, exclusive between
// threads and processes, released when its owner process dies.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/types.h"

namespace Platform {

// The most handles and descriptors one wait takes together.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// A kernel object that can be waited on.
class WaitableObject : public KernelObject {
public:
    // One attempt without waiting: WAIT_OBJECT_0 when the object was signalled
    // (and, for an auto-reset event or a mutex, taken), WAIT_ABANDONED for a mutex
    // taken over from an owner that ended without releasing it, WAIT_TIMEOUT when
    // it is not signalled, WAIT_FAILED with the last error set.
    virtual DWORD TryWait() = 0;

    // A descriptor that turns readable when the object may have become
    // signalled; -1 when the object has none and must be polled.
    virtual int Descriptor() const { return -1; }
    // A second descriptor whose readiness also wakes a wait (see SetEventSource).
    virtual int SourceDescriptor() const { return -1; }

    // Waits for this one object; see WaitForSingleObject.
    virtual DWORD Wait(DWORD ms);
};

// --- Events -----------------------------------------------------------------

// An unnamed event. An auto-reset event releases exactly one waiter per signal and
// is then reset; a manual-reset one stays signalled until ResetEvent. Null with
// the last error on failure.
HANDLE CreateEvent(bool manualReset, bool initialState);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// The eventfd under an event, for a component that signals the event from its
// own code: adding 1 to it sets the event. -1 with last error 6 for a handle that
// is no event. The descriptor belongs to the event; it is never closed by the caller.
int EventDescriptor(HANDLE event);

// Makes the event count as set also while fd is readable, for a component whose
// work arrives on a descriptor that the waiter then reads itself (a queue socket
// drained in the waiter's own thread, with no thread in between). Readiness is
// level: a wait neither reads nor writes fd, and the event stays set until the
// waiter has drained it. fd -1 detaches the source. The caller keeps fd open
// while it is attached. False with last error 6 for a handle that is no event.
bool SetEventSource(HANDLE event, int fd);

// --- Named mutexes ----------------------------------------------------------

// Creates or opens the mutex of the name (null or empty: a mutex of this process
// only). Last error 0 when this call created it, 183 (ERROR_ALREADY_EXISTS) when a
// handle of this or another process had it open already; then initialOwner is
// ignored. Null with the last error on failure: 206 for a name too long, 5 when
// its lock file may not be opened. The lock files are the process's own: the
// mutexes folder is 0700, each file 0600, opened without following links; a
// file another user left there is replaced, and a folder that is a link or
// another user's is refused (5), so no other user can hold the mutex. A child made by fork starts with no
// mutex open: the mutex handles it inherited fail with 6 there.
HANDLE CreateMutex(const char* name, bool initialOwner);

// Gives up one level of ownership; false with 288 (ERROR_NOT_OWNER) when the
// calling thread does not own the mutex.
bool ReleaseMutex(HANDLE mutex);

// --- Waits ------------------------------------------------------------------

// Waits up to ms milliseconds (INFINITE: no limit) for the object: WAIT_OBJECT_0,
// WAIT_ABANDONED (a mutex whose owner ended without releasing it; the caller now
// owns it), WAIT_TIMEOUT, or WAIT_FAILED with the last error (6 for a handle that
// cannot be waited on).
DWORD WaitForSingleObject(HANDLE object, DWORD ms);

// Waits until any one of the objects is signalled: WAIT_OBJECT_0 + index or
// WAIT_ABANDONED + index of the first one in array order, WAIT_TIMEOUT, or
// WAIT_FAILED with the last error (87 for no or more than MAXIMUM_WAIT_OBJECTS
// handles).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD ms);

// A plain descriptor to wait on beside kernel objects (a socket, a pipe). It
// counts as signalled when readable, or writable with forWrite; a hang-up or an
// error condition counts too. The wait neither reads nor writes it.
struct WaitDescriptor {
    int fd = -1;
    bool forWrite = false;
};

// Waits for any one of the objects or descriptors: WAIT_OBJECT_0 + i for the
// object handles[i], WAIT_OBJECT_0 + count + j for the descriptor fds[j]; objects
// are looked at before descriptors. Otherwise as WaitForMultipleObjects.
DWORD WaitForObjectsAndDescriptors(DWORD count, const HANDLE* handles, DWORD fdCount,
                                   const WaitDescriptor* fds, DWORD ms);

} // namespace Platform
