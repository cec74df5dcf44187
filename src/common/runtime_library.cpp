#include "common/runtime_library.h"

#include "common/exception.h"
#include "platform/base/errors.h"

namespace Common {

CRuntimeLibrary::CRuntimeLibrary(CAnsiString fileName) : fileName_(std::move(fileName)) {}

CRuntimeLibrary::~CRuntimeLibrary() {
    if (module_ != nullptr)
        Platform::FreeLibrary(module_);
}

bool CRuntimeLibrary::IsLoaded() const {
    std::lock_guard lock(mutex_);
    return module_ != nullptr;
}

void CRuntimeLibrary::Load(DWORD flags) {
    std::lock_guard lock(mutex_);
    // Flags are stored before loading, so they persist even if this load fails, and GetFunction
    // retries with them.
    if (!flagsSet_) {
        flags_ = flags;
        flagsSet_ = true;
    }
    LoadLocked(flags);
}

// The caller must hold the mutex; it is not recursive, so locking here would deadlock.
void CRuntimeLibrary::LoadLocked(DWORD flags) {
    if (module_ != nullptr)
        return;
    module_ = flags != 0 ? Platform::LoadLibrary(fileName_.c_str(), flags)
                         : Platform::LoadLibrary(fileName_.c_str());
    if (module_ == nullptr)
        RaiseSystemError(Platform::GetLastError(), "Library:",
                         CAnsiString::Formatted("Can not load library %s.", fileName_.c_str()).c_str());
}

Platform::FARPROC CRuntimeLibrary::GetFunction(const char* name) {
    std::lock_guard lock(mutex_);
    LoadLocked(flags_);
    // The address is valid only while the library stays loaded, so callers must not use it after
    // this object is destroyed.
    Platform::FARPROC function = Platform::GetProcAddress(module_, name);
    if (function == nullptr)
        RaiseSystemError(
            Platform::GetLastError(), "Library:",
            CAnsiString::Formatted("Can not load function %s.", name != nullptr ? name : "").c_str());
    return function;
}

} // namespace Common
