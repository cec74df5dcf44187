#include "platform/os_version.h"

#include "platform/errors.h"
#include "platform/root.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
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

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A value of machine.ini: the first key of that name in the first section of
// that name, blanks trimmed and one pair of enclosing quotes removed. Nothing
// when the file, the section or the key is missing.
// TODO(profile): use the platform's profile reader once it is in place.
std::optional<std::string> MachineValue(std::string_view section, std::string_view key) {
    std::ifstream in(RootPath("machine.ini"), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string line;
    bool first = true;
    bool inSection = false;
    bool sectionSeen = false;
    while (std::getline(in, line)) {
        std::string_view text(line);
        if (first && text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        first = false;
        text = Trim(text);
        if (text.empty() || text.front() == ';')
            continue;
        if (text.front() == '[') {
            std::size_t close = text.find(']');
            if (close == std::string_view::npos)
                continue;
            if (inSection)
                return std::nullopt; // only the first section of the name counts
            inSection = !sectionSeen && EqualsNoCase(Trim(text.substr(1, close - 1)), section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        std::size_t equals = text.find('=');
        if (!inSection || equals == std::string_view::npos)
            continue;
        if (!EqualsNoCase(Trim(text.substr(0, equals)), key))
            continue;
        std::string_view value = Trim(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// A whole decimal number no larger than the limit.
std::optional<DWORD> Number(const std::optional<std::string>& text, DWORD limit) {
    // Signs, spaces and trailing text are refused, since from_chars must consume the whole text:
    // "10" passes, "10a" and "+10" give nothing. A number over the limit counts as missing rather
    // than being cut, as 300 masked to 8 bits would turn into 44.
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
    if (auto family = MachineValue("System", "Family"); family && EqualsNoCase(*family, "9x")) {
        v.platformId = VER_PLATFORM_WIN32_WINDOWS;
        v.major = kNineDefaultMajor;
        v.minor = kNineDefaultMinor;
    }
    // The packed version keeps 8 bits of the major and 16 of the minor version.
    auto major = Number(MachineValue("System", "Major"), 0xFF);
    auto minor = Number(MachineValue("System", "Minor"), 0xFFFF);
    if (major) {
        v.major = *major;
        v.minor = minor.value_or(0);
    } else if (minor) {
        v.minor = *minor;
    }
    v.build = Number(MachineValue("System", "Build"), 0xFFFFFFFFu).value_or(0);
    v.servicePack = MachineValue("System", "ServicePack").value_or("");
    return v;
}

// Works for both record types through their common field names. The size field and the extended
// record's service-pack, suite and product fields are left as the caller passed them.
template <class Record>
void Fill(Record& info, const Version& v) {
    info.dwMajorVersion = v.major;
    info.dwMinorVersion = v.minor;
    info.dwBuildNumber = v.build;
    info.dwPlatformId = v.platformId;
    // A text longer than 127 bytes is cut, which leaves room for the NUL in the 128-byte field.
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
        // The extended query is refused on the 9x family, so its platform id can only arrive
        // through the plain record.
        OSVERSIONINFO plain;
        plain.dwOSVersionInfoSize = sizeof plain;
        if (GetVersionEx(plain)) {
            platformId = plain.dwPlatformId;
            major = plain.dwMajorVersion;
            minor = plain.dwMinorVersion;
        }
    }
    // For NT 10.0 this gives (0x0200 | 0x0A) << 16, which is 0x020A0000; for 9x 4.10 it gives
    // 0x0104000A.
    return (((platformId << 8) | (major & 0xFF)) << 16) | (minor & 0xFFFF);
}

// The flag lets one thread compute the first value while others wait. The value is atomic because
// ReloadMachineFacts stores it outside the flag's protection.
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
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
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
    // Uses up the flag first; otherwise the next PackedVersion call could run the first
    // computation again.
    std::call_once(g_factsOnce, [] {});
    g_packedVersion.store(ComputePackedVersion());
}

bool GetComputerName(char* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string name = MachineValue("System", "ComputerName").value_or("");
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
