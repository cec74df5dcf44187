#include "platform/base/handle.h"

#include "platform/base/errors.h"

namespace Platform {

bool CloseHandle(HANDLE h) {
    if (!IsValidHandle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete h;
    return true;
}

} // namespace Platform
