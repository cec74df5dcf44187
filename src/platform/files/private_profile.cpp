#include "platform/files/private_profile.h"

#include "platform/base/errors.h"
#include "platform/files/folders.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Platform {

namespace fs = std::filesystem;

namespace {

// Copies a list of names into a buffer as the profile functions return them:
// each name NUL-terminated, one more NUL at the end; cut to size - 2 when too long.
DWORD CopyList(const std::vector<std::string>& names, char* buffer, DWORD size) {
    std::string block;
    for (const auto& name : names) {
        block += name;
        block += '\0';
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    if (block.size() + 1 <= size) {
        std::memcpy(buffer, block.data(), block.size());
        buffer[block.size()] = '\0';
        if (block.empty())
            buffer[1] = '\0';
        return static_cast<DWORD>(block.size());
    }
    std::memcpy(buffer, block.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

} // namespace

std::string ProfileFilePath(std::string_view file) {
    if (file.find_first_of("\\/:") == std::string_view::npos)
        return GetWindowsDirectory() + "\\" + std::string(file);
    return std::string(file);
}

namespace {

// The host path of a profile file's Windows path (as ProfileFilePath gives it).
DWORD HostOfWindowsPath(const std::string& windows, fs::path& host) {
    ResolvedPath resolved;
    DWORD error = ResolvePath(windows, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    if (resolved.isRoot)
        return ERROR_ACCESS_DENIED;
    host = resolved.host;
    return ERROR_SUCCESS;
}

DWORD HostOf(std::string_view file, fs::path& host) {
    if (file.empty())
        return ERROR_PATH_NOT_FOUND;
    return HostOfWindowsPath(ProfileFilePath(file), host);
}

// ---- Remembered paths ----------------------------------------------------------
//
// Resolving a Windows path walks it component by component. A path that led to a
// cached file is remembered with its host path and used again without the walk
// while (1) the machine root and its drive table are the same (the same parsed
// machine.ini, or none) and (2) the file at the host path has exactly the status
// (device, inode, size, times) of the cached parse, taken by one stat. Anything
// else walks the path again, and (2) covers what the walk checks: a folder on the
// way replaced by another one, or by a link, leads to another inode. Only
// absolute paths are remembered; the others depend on the current folder.

struct Remembered {
    fs::path host;
    std::shared_ptr<const ProfileView> drives; // held, so that its address is not reused
};

constexpr std::size_t kMaxRemembered = 256;
std::mutex rememberedLock;
std::unordered_map<std::string, Remembered> remembered; // under rememberedLock

bool IsAbsoluteWindowsPath(std::string_view path) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1]))
        return true;
    return path.size() >= 3 && path[1] == ':' && separator(path[2]) &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The cached parse that the remembered path leads to, when (1) and (2) hold.
std::shared_ptr<const ProfileView> FindRemembered(const std::string& key,
                                                  const std::shared_ptr<const ProfileView>& drives) {
    fs::path host;
    {
        std::lock_guard<std::mutex> lock(rememberedLock);
        auto it = remembered.find(key);
        if (it == remembered.end() || it->second.drives != drives)
            return nullptr;
        host = it->second.host;
    }
    return CachedProfileFile(host);
}

// Remembers the host path a Windows path led to. A parse that did not go into
// the cache is never found through it: FindRemembered asks the cache.
void Remember(const std::string& key, const fs::path& host, std::shared_ptr<const ProfileView> drives) {
    std::lock_guard<std::mutex> lock(rememberedLock);
    if (remembered.size() >= kMaxRemembered && remembered.find(key) == remembered.end())
        remembered.clear(); // the hot paths come back at once
    remembered[key] = Remembered{host, std::move(drives)};
}

} // namespace

std::shared_ptr<const ProfileView> LoadProfile(std::string_view file, DWORD* error) {
    if (file.empty()) {
        if (error != nullptr)
            *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::string windows = ProfileFilePath(file);
    bool remember = IsAbsoluteWindowsPath(windows);
    std::string key;
    std::shared_ptr<const ProfileView> drives;
    if (remember) {
        fs::path machine = RootPath("machine.ini");
        drives = LoadProfileFile(machine);
        key.reserve(machine.native().size() + 1 + windows.size());
        key = machine.native();
        key += '\0';
        key += windows;
        if (auto view = FindRemembered(key, drives)) {
            if (error != nullptr)
                *error = ERROR_SUCCESS;
            return view;
        }
    }
    fs::path host;
    DWORD code = HostOfWindowsPath(windows, host);
    if (code != ERROR_SUCCESS) {
        if (error != nullptr)
            *error = code;
        return nullptr;
    }
    auto view = LoadProfileFile(host, error);
    if (view && remember)
        Remember(key, host, std::move(drives));
    return view;
}

DWORD UpdateProfile(std::string_view file, std::string_view section, const std::string* key,
                    const std::string* value) {
    fs::path host;
    DWORD error = HostOf(file, host);
    if (error != ERROR_SUCCESS)
        return error;
    return UpdateProfileFile(host, section, key, value);
}

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* file) {
    if (buffer == nullptr || size == 0)
        return 0;
    auto view = file != nullptr ? LoadProfile(file) : nullptr;
    if (section == nullptr)
        return CopyList(view ? view->Sections() : std::vector<std::string>(), buffer, size);
    if (key == nullptr)
        return CopyList(view ? view->Keys(section) : std::vector<std::string>(), buffer, size);
    std::string value;
    if (!view || !view->Value(section, key, value))
        value = defaultValue != nullptr ? defaultValue : "";
    std::size_t count = std::min<std::size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), count);
    buffer[count] = '\0';
    return static_cast<DWORD>(count);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
    if (section == nullptr || file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string keyText = key != nullptr ? key : "";
    std::string valueText = value != nullptr ? value : "";
    DWORD error = UpdateProfile(file, section, key != nullptr ? &keyText : nullptr,
                                value != nullptr ? &valueText : nullptr);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

} // namespace Platform
