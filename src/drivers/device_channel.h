// DeviceChannel: the way to a driver's device through device I/O control, and
// on the NT family to the service control manager. The device is opened on
// the first request: on the NT family "\\MACHINE\Global\NAME", else
// "\\MACHINE\NAME"; on the 9x family "\\.\NAME" in the form that loads a
// dynamic driver. Failures raise the system error with the context
// "Service control: <step> <device name>.".
#pragma once

#include "common/runtime_library.h"
#include "common/strings.h"
#include "platform/base/types.h"
#include "platform/files/devices.h"

namespace Rules::Drivers {

class DeviceChannel {
public:
    DeviceChannel() = default;
    // Closes the device, then the manager.
    virtual ~DeviceChannel();
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    void SetMachineName(const Common::CAnsiString& machine) { machine_ = machine; }
    void SetDeviceName(const Common::CAnsiString& device) { device_ = device; }
    const Common::CAnsiString& DeviceName() const { return device_; }

    // NT family: opens the service control manager of the machine with the
    // access (closing one held before). Nothing on the 9x family.
    void OpenManager(Platform::DWORD access);
    // Opens the device unless it is open.
    void OpenDevice();
    void CloseDevice();
    bool IsDeviceOpen() const { return device_handle_ != nullptr; }
    // OpenDevice, then the request; the bytes returned are not looked at.
    void Control(Platform::DWORD code, const void* input, Platform::DWORD inputSize, void* output,
                 Platform::DWORD outputSize);

protected:
    // The system's CreateFile (a seam for the tests of the path order).
    virtual Platform::HANDLE CreateDeviceFile(const std::string& path, Platform::DWORD access,
                                              Platform::DWORD share, Platform::DWORD disposition,
                                              Platform::DWORD flags);

private:
    [[noreturn]] void Raise(Platform::DWORD code, const char* step) const;

    Platform::SC_HANDLE manager_ = nullptr;
    Platform::HANDLE device_handle_ = nullptr;
    Common::CAnsiString machine_{"."};
    Common::CAnsiString device_;
    Common::CRuntimeLibrary advapi_{"ADVAPI32.DLL"};
};

} // namespace Rules::Drivers
