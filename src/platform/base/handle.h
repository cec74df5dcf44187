// Kernel objects behind handles: events, mutexes, files, threads. A handle owns
// its object; CloseHandle releases it.
#pragma once

#include "platform/base/types.h"

namespace Platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
};

// True for a handle that names an object (neither null nor INVALID_HANDLE_VALUE).
inline bool IsValidHandle(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Releases the object; false with last error 6 for an invalid handle.
bool CloseHandle(HANDLE h);

} // namespace Platform
