#include "platform/files/environment.h"

#include "platform/base/text.h"
#include "platform/files/folders.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace Platform {

namespace {

// The variables through which the machine names its own folders. They come
// before the host's environment, whose TEMP or HOME are no Windows paths.
std::optional<std::string> MachineVariable(std::string_view name) {
    using Text::EqualsNoCase;
    if (EqualsNoCase(name, "WINDIR") || EqualsNoCase(name, "SYSTEMROOT"))
        return GetWindowsDirectory();
    if (EqualsNoCase(name, "SYSTEMDRIVE") || EqualsNoCase(name, "HOMEDRIVE"))
        return std::string("C:");
    if (EqualsNoCase(name, "TEMP") || EqualsNoCase(name, "TMP")) {
        std::string temp = GetTempPath();
        temp.pop_back();
        return temp;
    }
    if (EqualsNoCase(name, "PROGRAMFILES"))
        return GetProgramFilesDirectory();
    if (EqualsNoCase(name, "COMMONPROGRAMFILES"))
        return GetCommonFilesDirectory();
    if (EqualsNoCase(name, "COMSPEC"))
        return GetSystemDirectory() + "\\cmd.exe";
    if (EqualsNoCase(name, "USERPROFILE"))
        return GetSpecialFolderPath(CSIDL_PROFILE, false);
    if (EqualsNoCase(name, "HOMEPATH")) {
        std::string profile = GetSpecialFolderPath(CSIDL_PROFILE, false);
        return profile.size() > 2 ? profile.substr(2) : std::string("\\");
    }
    if (EqualsNoCase(name, "ALLUSERSPROFILE")) {
        std::string common = GetSpecialFolderPath(CSIDL_COMMON_APPDATA, false);
        std::size_t cut = common.rfind("\\Application Data");
        return cut == std::string::npos ? common : common.substr(0, cut);
    }
    if (EqualsNoCase(name, "APPDATA"))
        return GetSpecialFolderPath(CSIDL_APPDATA, false);
    if (EqualsNoCase(name, "USERNAME"))
        return GetProfileUserName();
    if (EqualsNoCase(name, "COMPUTERNAME")) {
        std::string value;
        auto machine = LoadProfileFile(RootPath("machine.ini"));
        if (machine && machine->Value("System", "ComputerName", value) && !value.empty())
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    if (auto machine = MachineVariable(name))
        return machine;
    std::string key(name);
    if (const char* value = std::getenv(key.c_str()))
        return std::string(value);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq == nullptr || static_cast<std::size_t>(eq - *entry) != name.size())
            continue;
        if (Text::EqualsNoCase(std::string_view(*entry, name.size()), key))
            return std::string(eq + 1);
    }
    return std::nullopt;
}

std::string ExpandEnvironmentStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        std::size_t close = text.find('%', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view name = text.substr(i + 1, close - i - 1);
        if (auto value = GetEnvironmentVariable(name)) {
            out += *value;
            i = close + 1;
        } else {
            // Unknown: keep the first percent sign and look again from the second.
            out.append(text.substr(i, close - i));
            i = close;
        }
    }
    return out;
}

} // namespace Platform
