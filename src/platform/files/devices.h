// Devices and the service control manager of the machine.
//
// A device is served by a component library: CreateFile of "\\.\NAME",
// "\\.\Global\NAME", "\\MACHINE\Global\NAME" or "\\MACHINE\NAME" (MACHINE the
// machine's own computer name; the last form only when a component serves NAME,
// else it is a network share) loads the library the loader finds for NAME
// ("NAME.dll") and opens the device through its exports
// (platform/files/device_interface.h). A name no component serves gives 2.
// DeviceIoControl passes the request to the component. The NT family opens a
// device with OPEN_EXISTING; the 9x family loads a dynamic driver with no
// access, creation value 0 and the flags FILE_FLAG_OVERLAPPED and
// FILE_FLAG_DELETE_ON_CLOSE; both forms are taken on either family.
//
// OpenSCManager and CloseServiceHandle are in the ADVAPI32.DLL table on the NT
// family: the local machine only, and access beyond connecting and listing for
// root alone (5 for others).
#pragma once

#include "platform/base/file_modes.h"
#include "platform/base/handle.h"
#include "platform/base/types.h"

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The device NAME of a device path (see above), nothing for any other path.
std::optional<std::string> DevicePathName(std::string_view path);

// CreateFile's work for a device path: the device handle, or
// INVALID_HANDLE_VALUE with the last error.
HANDLE OpenDevice(const std::string& name, DWORD access, DWORD disposition, DWORD flags);

// A control request to an open device; false with the last error (6 for a
// handle that is no device, else the device's own code). *returned: the bytes
// written to output.
bool DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* returned, void* overlapped = nullptr);
using PFN_DeviceIoControl = bool (*)(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*, void*);

// --- The service control manager ------------------------------------------------

struct ServiceManagerObject;
using SC_HANDLE = ServiceManagerObject*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The manager of the machine (null, "", "." or the computer's own name; 1722
// for another machine); null with the last error: 5 when the access asks for
// more than connecting and listing and the caller is not root.
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
// False with 6 for a handle that is no open manager.
bool CloseServiceHandle(SC_HANDLE handle);
using PFN_OpenSCManager = SC_HANDLE (*)(const char*, const char*, DWORD);
using PFN_CloseServiceHandle = bool (*)(SC_HANDLE);

} // namespace Platform
