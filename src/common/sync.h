// Locks and events: one interface, CSynchronizer, for a lock inside the process,
// a named mutex between processes and an auto-reset event. Nothing here raises:
// failures come back as the platform's codes.
#pragma once

#include "platform/base/types.h"

#include <mutex>

namespace Common {

using Platform::DWORD;
using Platform::HANDLE;

class CSynchronizer {
public:
    // waitMs: time to wait in milliseconds; null waits without limit.
    // Returns 0 or a platform code.
    virtual DWORD Lock(const DWORD* waitMs) = 0;
    virtual DWORD Unlock() = 0;

protected:
    ~CSynchronizer() = default;
};

// A critical section: re-entrant for the owning thread; the wait time is ignored.
class CCSSynchronizer final : public CSynchronizer {
public:
    CCSSynchronizer() = default;
    ~CCSSynchronizer() = default;
    CCSSynchronizer(const CCSSynchronizer&) = delete;
    CCSSynchronizer& operator=(const CCSSynchronizer&) = delete;

    DWORD Lock(const DWORD* /*waitMs*/ = nullptr) override {
        section_.lock();
        return 0;
    }
    DWORD Unlock() override {
        section_.unlock();
        return 0;
    }

private:
    std::recursive_mutex section_;
};

// Takes a synchronizer with an infinite wait on entry and releases it on every
// way out of the scope, exceptions included.
class CScopedLock {
public:
    explicit CScopedLock(CSynchronizer& sync) : sync_(sync) { sync_.Lock(nullptr); }
    ~CScopedLock() { sync_.Unlock(); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CSynchronizer& sync_;
};

// Owns one kernel handle (null when none) and closes it when destroyed.
class CWinHandle {
public:
    CWinHandle() = default;
    explicit CWinHandle(HANDLE handle) : handle_(handle) {}
    virtual ~CWinHandle();
    CWinHandle(const CWinHandle&) = delete;
    CWinHandle& operator=(const CWinHandle&) = delete;

    // Closes the handle unless it is null or INVALID_HANDLE_VALUE; the handle is
    // null afterwards.
    virtual void Close();

    HANDLE Handle() const { return handle_; }
    bool IsOpen() const;
    // Closes the handle held and takes ownership of another.
    void Attach(HANDLE handle);
    // Gives up ownership of the handle without closing it.
    HANDLE Detach();

protected:
    HANDLE handle_ = nullptr;
};

// A named mutex shared between processes; re-entrant for the owning thread.
class CMutexSynchronizer : public CWinHandle, public CSynchronizer {
public:
    CMutexSynchronizer() = default;
    // Releases the mutex (once, when the calling thread owns it), then closes it.
    ~CMutexSynchronizer() override;

    // Closes any handle held, then creates or opens the mutex of the name. Returns
    // the platform's last error: 0 when this call created it, 183 when it existed
    // (the handle is usable then too), another code with no handle on failure.
    DWORD Create(const char* name, bool initialOwner);

    // Waits for the mutex (waitMs null: without limit): 0 acquired, 0x80 acquired
    // from an owner that ended without releasing it, 0x102 timed out, or the last
    // error when the wait fails.
    DWORD Lock(const DWORD* waitMs) override;
    // Releases the mutex: 0 or the last error (288 when the caller does not own it).
    DWORD Unlock() override;
};

// An unnamed auto-reset event. Its owner waits on Handle(); one waiter wakes per
// signal and the event is reset by that wake.
class CEventSynchronizer : public CSynchronizer, public CWinHandle {
public:
    CEventSynchronizer() = default;
    ~CEventSynchronizer() override = default;

    // Closes any handle held and creates the event, not signalled: 0 or the last error.
    DWORD Create();
    // Resets the event: 0 or the last error.
    DWORD Lock(const DWORD* waitMs = nullptr) override;
    // Signals the event: 0 or the last error.
    DWORD Unlock() override;
};

} // namespace Common
