// Locks and events: one interface, CSynchronizer, for a lock inside the process,
// a named mutex between processes and an auto-reset event.
#pragma once

#include "platform/types.h"

#include <mutex>

namespace Common {

using Platform::DWORD;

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

} // namespace Common
