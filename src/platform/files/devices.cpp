#include "platform/files/devices.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/files/device_interface.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

namespace Platform {

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The machine's own name: "." or its computer name.
bool IsThisMachine(std::string_view machine) {
    if (machine == ".")
        return true;
    char name[256];
    DWORD size = sizeof name;
    return GetComputerName(name, &size) && Text::EqualsNoCase(machine, std::string_view(name, size));
}

class DeviceObject final : public KernelObject {
public:
    DeviceObject(HMODULE library, void* device, DEV_Control_t control, DEV_Close_t close)
        : library_(library), device_(device), control_(control), close_(close) {}
    ~DeviceObject() override {
        close_(device_);
        FreeLibrary(library_);
    }
    DWORD Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                  DWORD* returned) {
        std::uint32_t count = 0;
        DWORD error = control_(device_, code, input, inputSize, output, outputSize, &count);
        if (returned != nullptr)
            *returned = count;
        return error;
    }

private:
    HMODULE library_;
    void* device_;
    DEV_Control_t control_;
    DEV_Close_t close_;
};

// The device a handle names, or null.
DeviceObject* AsDevice(HANDLE h) {
    return IsValidHandle(h) ? dynamic_cast<DeviceObject*>(h) : nullptr;
}

// Whether a component serves the device name (for the ambiguous \\MACHINE\NAME form).
bool ServedDevice(const std::string& name) {
    HMODULE library = LoadLibrary((name + ".dll").c_str());
    if (library == nullptr)
        return false;
    const bool served = GetProcAddress(library, "DEV_Open") != nullptr;
    FreeLibrary(library);
    return served;
}

} // namespace

std::optional<std::string> DevicePathName(std::string_view path) {
    if (path.size() < 4 || !IsSeparator(path[0]) || !IsSeparator(path[1]))
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t i = 2;
    while (i <= path.size()) {
        std::size_t end = i;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    for (std::string_view part : parts)
        if (part.empty())
            return std::nullopt;
    if (parts.size() == 3 && Text::EqualsNoCase(parts[1], "Global") && IsThisMachine(parts[0]))
        return std::string(parts[2]);
    if (parts.size() != 2 || !IsThisMachine(parts[0]))
        return std::nullopt;
    std::string name(parts[1]);
    if (parts[0] == "." || ServedDevice(name))
        return name;
    return std::nullopt;
}

HANDLE OpenDevice(const std::string& name, DWORD /*access*/, DWORD disposition, DWORD flags) {
    const bool dynamicLoad =
        disposition == 0 && (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 && (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (disposition != OPEN_EXISTING && !dynamicLoad) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    HMODULE library = LoadLibrary((name + ".dll").c_str());
    if (library == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto open = reinterpret_cast<DEV_Open_t>(GetProcAddress(library, "DEV_Open"));
    auto control = reinterpret_cast<DEV_Control_t>(GetProcAddress(library, "DEV_Control"));
    auto close = reinterpret_cast<DEV_Close_t>(GetProcAddress(library, "DEV_Close"));
    if (open == nullptr || control == nullptr || close == nullptr) {
        FreeLibrary(library);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    void* device = open(name.c_str(), &error);
    if (device == nullptr) {
        FreeLibrary(library);
        SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return new DeviceObject(library, device, control, close);
}

bool DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* returned, void* /*overlapped*/) {
    if (returned != nullptr)
        *returned = 0;
    DeviceObject* object = AsDevice(device);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD error = object->Control(code, input, inputSize, output, outputSize, returned);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// --- The service control manager ------------------------------------------------

struct ServiceManagerObject {
    DWORD access = 0;
};

namespace {

std::mutex managersLock;
std::set<ServiceManagerObject*>& Managers() {
    static auto* managers = new std::set<ServiceManagerObject*>;
    return *managers;
}

} // namespace

SC_HANDLE OpenSCManager(const char* machine, const char* /*database*/, DWORD access) {
    if (machine != nullptr && *machine != '\0' && !IsThisMachine(machine)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if ((access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)) != 0 && ::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* manager = new ServiceManagerObject{access};
    std::lock_guard<std::mutex> guard(managersLock);
    Managers().insert(manager);
    SetLastError(ERROR_SUCCESS);
    return manager;
}

bool CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> guard(managersLock);
    if (Managers().erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete handle;
    return true;
}

} // namespace Platform
