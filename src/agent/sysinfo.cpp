#include "agent/sysinfo.h"

#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"

namespace Common {

namespace {

constexpr DWORD kNtNameBuffer = 64;
constexpr DWORD kNineNameBuffer = 16;

} // namespace

CSysInfo& CSysInfo::Instance() {
    static CSysInfo instance;
    return instance;
}

CAnsiString CSysInfo::GetComputerName() {
    CScopedLock lock(lock_);
    char buffer[kNtNameBuffer] = {};
    DWORD size = Platform::IsNtFamily() ? kNtNameBuffer : kNineNameBuffer;
    if (!Platform::GetComputerName(buffer, &size))
        // The label is passed as it stands: its placeholder stays in the context line.
        RaiseSystemError(Platform::GetLastError(), "System information: %s", "Getting computer name.");
    return CAnsiString(buffer, size);
}

} // namespace Common
