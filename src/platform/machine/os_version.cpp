#include "platform/machine/os_version.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

namespace {

constexpr DWORD kNtDefaultMajor = 10;
constexpr DWORD kNtDefaultMinor = 0;
constexpr DWORD kNineDefaultMajor = 4;
constexpr DWORD kNineDefaultMinor = 0;

// A value of machine.ini; nothing when the file, the section or the key is missing.
std::optional<std::string> MachineFact(std::string_view section, std::string_view key) {
    std::string value;
    auto machine = LoadProfileFile(RootPath("machine.ini"));
    if (!machine || !machine->Value(section, key, value))
        return std::nullopt;
    return value;
}

// A whole decimal number no larger than the limit.
std::optional<DWORD> Number(const std::optional<std::string>& text, DWORD limit) {
    if (!text || text->empty())
        return std::nullopt;
    DWORD value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value > limit)
        return std::nullopt;
    return value;
}

struct Version {
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    DWORD major = kNtDefaultMajor;
    DWORD minor = kNtDefaultMinor;
    DWORD build = 0;
    std::string servicePack;
};

Version ReadVersion() {
    Version v;
    if (auto family = MachineFact("System", "Family"); family && Text::EqualsNoCase(*family, "9x")) {
        v.platformId = VER_PLATFORM_WIN32_WINDOWS;
        v.major = kNineDefaultMajor;
        v.minor = kNineDefaultMinor;
    }
    // The packed version keeps 8 bits of the major and 16 of the minor version.
    auto major = Number(MachineFact("System", "Major"), 0xFF);
    auto minor = Number(MachineFact("System", "Minor"), 0xFFFF);
    if (major) {
        v.major = *major;
        v.minor = minor.value_or(0);
    } else if (minor) {
        v.minor = *minor;
    }
    v.build = Number(MachineFact("System", "Build"), 0xFFFFFFFFu).value_or(0);
    v.servicePack = MachineFact("System", "ServicePack").value_or("");
    return v;
}

template <class Record>
void Fill(Record& info, const Version& v) {
    info.dwMajorVersion = v.major;
    info.dwMinorVersion = v.minor;
    info.dwBuildNumber = v.build;
    info.dwPlatformId = v.platformId;
    std::size_t length = std::min(v.servicePack.size(), sizeof info.szCSDVersion - 1);
    std::memcpy(info.szCSDVersion, v.servicePack.data(), length);
    info.szCSDVersion[length] = '\0';
}

DWORD ComputePackedVersion() {
    DWORD platformId = 0, major = 0, minor = 0;
    OSVERSIONINFOEX extended;
    extended.dwOSVersionInfoSize = sizeof extended;
    if (GetVersionEx(extended)) {
        platformId = extended.dwPlatformId;
        major = extended.dwMajorVersion;
        minor = extended.dwMinorVersion;
    } else {
        OSVERSIONINFO plain;
        plain.dwOSVersionInfoSize = sizeof plain;
        if (GetVersionEx(plain)) {
            platformId = plain.dwPlatformId;
            major = plain.dwMajorVersion;
            minor = plain.dwMinorVersion;
        }
    }
    return (((platformId << 8) | (major & 0xFF)) << 16) | (minor & 0xFFFF);
}

std::once_flag g_factsOnce;
std::atomic<DWORD> g_packedVersion{0};

DWORD PackedVersion() {
    std::call_once(g_factsOnce, [] { g_packedVersion.store(ComputePackedVersion()); });
    return g_packedVersion.load();
}

std::string HostComputerName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    // The machine's name is the first label of the host name.
    std::string name(host, strnlen(host, sizeof host));
    return Text::ToUpper(name.substr(0, name.find('.')));
}

} // namespace

bool GetVersionEx(OSVERSIONINFO& info) {
    if (info.dwOSVersionInfoSize != sizeof(OSVERSIONINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Fill(info, ReadVersion());
    return true;
}

bool GetVersionEx(OSVERSIONINFOEX& info) {
    Version v = ReadVersion();
    if (info.dwOSVersionInfoSize != sizeof(OSVERSIONINFOEX) || v.platformId != VER_PLATFORM_WIN32_NT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Fill(info, v);
    return true;
}

DWORD OsPackedVersion() {
    return PackedVersion();
}

bool IsNtFamily() {
    return (PackedVersion() >> 24) == VER_PLATFORM_WIN32_NT;
}

DWORD OsMajorVersion() {
    return (PackedVersion() >> 16) & 0xFF;
}

DWORD OsMinorVersion() {
    return PackedVersion() & 0xFFFF;
}

void ReloadMachineFacts() {
    std::call_once(g_factsOnce, [] {});
    g_packedVersion.store(ComputePackedVersion());
}

bool GetComputerName(char* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string name = MachineFact("System", "ComputerName").value_or("");
    if (name.empty())
        name = HostComputerName();
    if (name.size() + 1 > *size) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return false;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return true;
}

} // namespace Platform
