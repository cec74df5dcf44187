#include "drivers/device_channel.h"

#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/os_version.h"

namespace Rules::Drivers {

using Platform::DWORD;

DeviceChannel::~DeviceChannel() {
    CloseDevice();
    if (manager_ != nullptr) {
        // Looking up the function by name can throw, and an exception that leaves a destructor
        // ends the program, so it stops here.
        try {
            advapi_.GetFunctionAs<Platform::PFN_CloseServiceHandle>("CloseServiceHandle")(manager_);
        } catch (const Common::CStructException&) {
        }
        manager_ = nullptr;
    }
}

void DeviceChannel::Raise(DWORD code, const char* step) const {
    Common::RaiseSystemError(code, "Service control", (std::string(step) + " " + device_.str()).c_str());
}

void DeviceChannel::OpenManager(DWORD access) {
    if (!Platform::IsNtFamily())
        return;
    if (manager_ != nullptr) {
        advapi_.GetFunctionAs<Platform::PFN_CloseServiceHandle>("CloseServiceHandle")(manager_);
        // Cleared before the new open: if that fails and Raise throws, the destructor must not
        // close the old handle again.
        manager_ = nullptr;
    }
    manager_ = advapi_.GetFunctionAs<Platform::PFN_OpenSCManager>("OpenSCManagerA")(machine_.c_str(), nullptr,
                                                                                    access);
    if (manager_ == nullptr)
        Raise(Platform::GetLastError(), "Opening service control manager.");
}

Platform::HANDLE DeviceChannel::CreateDeviceFile(const std::string& path, DWORD access, DWORD share,
                                                 DWORD disposition, DWORD flags) {
    return Platform::CreateFile(path, access, share, disposition, flags);
}

void DeviceChannel::OpenDevice() {
    if (device_handle_ != nullptr)
        return;
    Platform::HANDLE handle = Platform::INVALID_HANDLE_VALUE;
    if (Platform::IsNtFamily()) {
        const DWORD access = Platform::GENERIC_READ | Platform::GENERIC_WRITE;
        const DWORD share = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE;
        // With machine "." and device FOO this tries \\.\Global\FOO first, then \\.\FOO. When both
        // fail, the error raised below is that of the second attempt.
        handle = CreateDeviceFile("\\\\" + machine_.str() + "\\Global\\" + device_.str(), access, share,
                                  Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
        if (!Platform::IsValidHandle(handle))
            handle = CreateDeviceFile("\\\\" + machine_.str() + "\\" + device_.str(), access, share,
                                      Platform::OPEN_EXISTING, Platform::FILE_ATTRIBUTE_NORMAL);
    } else {
        // Delete-on-close makes the system unload the dynamically loaded driver once its last
        // handle is closed.
        handle = CreateDeviceFile("\\\\.\\" + device_.str(), 0, 0, 0,
                                  Platform::FILE_FLAG_OVERLAPPED | Platform::FILE_FLAG_DELETE_ON_CLOSE);
    }
    if (!Platform::IsValidHandle(handle))
        Raise(Platform::GetLastError(), "Opening device.");
    // Stored only after the check, because a failed open yields INVALID_HANDLE_VALUE, which the
    // null tests elsewhere would take for an open device.
    device_handle_ = handle;
}

void DeviceChannel::CloseDevice() {
    if (device_handle_ != nullptr) {
        Platform::CloseHandle(device_handle_);
        device_handle_ = nullptr;
    }
}

void DeviceChannel::Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize) {
    // A request after CloseDevice therefore opens the device again, while a failed request leaves
    // it open for the next one.
    OpenDevice();
    DWORD returned = 0;
    if (!Platform::DeviceIoControl(device_handle_, code, input, inputSize, output, outputSize, &returned))
        Raise(Platform::GetLastError(), "Executing action on service.");
}

} // namespace Rules::Drivers
