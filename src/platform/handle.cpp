/*
 * Closes a handle by deleting its object; the handle must not be used afterwards.
 */
#include "platform/handle.h"

#include "platform/errors.h"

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
