// A library loaded at run time by file name, and the functions taken from it.
// Failures raise CSystemException with the context "Library:: Can not load
// library NAME.." or "Library:: Can not load function NAME..".
#pragma once

#include "common/strings.h"
#include "platform/loader/library.h"

#include <mutex>

namespace Common {

using Platform::DWORD;

class CRuntimeLibrary {
public:
    // Nothing is loaded yet.
    explicit CRuntimeLibrary(CAnsiString fileName);
    // Frees the library if it was loaded.
    ~CRuntimeLibrary();
    CRuntimeLibrary(const CRuntimeLibrary&) = delete;
    CRuntimeLibrary& operator=(const CRuntimeLibrary&) = delete;

    // Loads the library once and keeps it; the flags of the first call are kept
    // for later loads. Raises with the last error when it cannot be loaded.
    void Load(DWORD flags = 0);

    // The address of the named export, loading the library first if needed
    // (with the flags of the first load). Raises with the last error when the
    // library cannot be loaded or does not export the name.
    Platform::FARPROC GetFunction(const char* name);

    // The same, cast to the export's function type.
    template <class Function>
    Function GetFunctionAs(const char* name) {
        return reinterpret_cast<Function>(GetFunction(name));
    }

    const CAnsiString& FileName() const { return fileName_; }
    bool IsLoaded() const;

private:
    CAnsiString fileName_;
    Platform::HMODULE module_ = nullptr;
    DWORD flags_ = 0;
    bool flagsSet_ = false;
    mutable std::mutex mutex_; // the library object is shared by threads (timer ticks, pipe events)

    void LoadLocked(DWORD flags);
};

} // namespace Common
