// What the system tables hand out: each export with the function type callers
// cast it to, registered once for the loader (see system_tables.h).
#include "platform/loader/system_tables.h"

#include "platform/base/errors.h"
#include "platform/files/devices.h"
#include "platform/files/folders.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/process/process.h"
#include "platform/sockets/tcp_table.h"
#include "platform/threads/timer_queue.h"

#include <cstring>
#include <string>

namespace Platform {

namespace {

template <typename Function>
FARPROC Export(Function function) {
    return reinterpret_cast<FARPROC>(function);
}

bool NtFamilyOnly() {
    return IsNtFamily();
}

bool NineFamily() {
    return !IsNtFamily();
}

unsigned ExportedSystemWindowsDirectory(char* buffer, unsigned size) {
    std::string folder = GetSystemWindowsDirectory();
    if (buffer == nullptr || size <= folder.size())
        return static_cast<unsigned>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<unsigned>(folder.size());
}

int ExportedSpecialFolderPath(void* /*window*/, char* path, int csidl, int create) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    path[0] = '\0';
    std::string folder = GetSpecialFolderPath(csidl, create != 0);
    if (folder.empty() || folder.size() >= MAX_PATH)
        return 0;
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return 1;
}

} // namespace

void RegisterPlatformExports() {
    RegisterSystemExport("KERNEL32.DLL", "CreateTimerQueueTimer",
                         Export(static_cast<PFN_CreateTimerQueueTimer>(&CreateTimerQueueTimer)));
    RegisterSystemExport("KERNEL32.DLL", "DeleteTimerQueueTimer",
                         Export(static_cast<PFN_DeleteTimerQueueTimer>(&DeleteTimerQueueTimer)));
    RegisterSystemExport("KERNEL32.DLL", "RegisterServiceProcess",
                         Export(static_cast<PFN_RegisterServiceProcess>(&RegisterServiceProcess)),
                         &NineFamily);
    RegisterSystemExport(
        "KERNEL32.DLL", "GetSystemWindowsDirectoryA",
        Export(static_cast<PFN_GetSystemWindowsDirectoryA>(&ExportedSystemWindowsDirectory)));
    RegisterSystemExport("SHELL32.DLL", "SHGetSpecialFolderPathA",
                         Export(static_cast<PFN_SHGetSpecialFolderPathA>(&ExportedSpecialFolderPath)));
    RegisterSystemExport("IPHLPAPI.DLL", "SetTcpEntry", Export(static_cast<PFN_SetTcpEntry>(&SetTcpEntry)));
    RegisterSystemExport("IPHLPAPI.DLL", "SetTcp6Entry",
                         Export(static_cast<PFN_SetTcp6Entry>(&SetTcp6Entry)));
    RegisterSystemExport("ADVAPI32.DLL", "OpenSCManagerA",
                         Export(static_cast<PFN_OpenSCManager>(&OpenSCManager)), &NtFamilyOnly);
    RegisterSystemExport("ADVAPI32.DLL", "CloseServiceHandle",
                         Export(static_cast<PFN_CloseServiceHandle>(&CloseServiceHandle)), &NtFamilyOnly);
    RegisterSystemExport("KERNEL32.DLL", "DeviceIoControl",
                         Export(static_cast<PFN_DeviceIoControl>(&DeviceIoControl)));
}

} // namespace Platform
