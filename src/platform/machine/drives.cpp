#include "platform/machine/drives.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <sys/stat.h>

#include <string>

namespace Platform {

namespace {

DWORD TypeOf(std::string_view text) {
    if (Text::EqualsNoCase(text, "fixed"))
        return DRIVE_FIXED;
    if (Text::EqualsNoCase(text, "removable"))
        return DRIVE_REMOVABLE;
    if (Text::EqualsNoCase(text, "remote"))
        return DRIVE_REMOTE;
    if (Text::EqualsNoCase(text, "cdrom"))
        return DRIVE_CDROM;
    if (Text::EqualsNoCase(text, "ramdisk"))
        return DRIVE_RAMDISK;
    return DRIVE_UNKNOWN;
}

// The rest of host after folder when folder holds it ("" for folder itself).
std::optional<std::string_view> Below(std::string_view host, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    if (host.substr(0, folder.size()) != folder)
        return std::nullopt;
    std::string_view rest = host.substr(folder.size());
    if (folder == "/")
        return rest;
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt; // "/srv/xy" is not below "/srv/x"
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return rest;
}

void AppendBackslashed(std::string& out, std::string_view rest) {
    for (char c : rest)
        out += c == '/' ? '\\' : c;
    while (out.size() > 3 && out.back() == '\\')
        out.pop_back();
}

// The letter's value in machine.ini [Drives], else in the volumes file the
// agent keeps of the removable volumes it follows.
bool DriveValue(char letter, std::string& value) {
    for (const char* file : {"machine.ini", kVolumesFile}) {
        auto profile = LoadProfileFile(RootPath(file));
        if (profile && profile->Value("Drives", std::string(1, letter), value))
            return true;
    }
    return false;
}

std::filesystem::path DefaultFolder(char letter) {
    return RootPath("drives") / std::string(1, static_cast<char>(letter - 'A' + 'a'));
}

} // namespace

std::optional<DriveInfo> FindDrive(char letter) {
    letter = Text::Upper(letter);
    if (letter < 'A' || letter > 'Z')
        return std::nullopt;
    DriveInfo info;
    info.letter = letter;
    info.folder = DefaultFolder(letter);
    std::string value;
    if (!DriveValue(letter, value)) {
        if (letter != 'C')
            return std::nullopt;
        return info; // C: is always there, a fixed drive in the root
    }
    // "type" or "type:host folder"; a relative folder lies below the machine root.
    std::size_t colon = value.find(':');
    std::string typeText = value.substr(0, colon);
    while (!typeText.empty() && (typeText.back() == ' ' || typeText.back() == '\t'))
        typeText.pop_back();
    info.type = TypeOf(typeText);
    if (colon != std::string::npos) {
        std::string folder = value.substr(colon + 1);
        std::size_t first = folder.find_first_not_of(" \t");
        folder = first == std::string::npos ? std::string() : folder.substr(first);
        if (!folder.empty()) {
            std::filesystem::path host(folder);
            info.folder = host.is_absolute() ? host : MachineRoot() / host;
            info.inRoot = false;
        }
    }
    return info;
}

DWORD GetLogicalDrives() {
    DWORD mask = 1u << ('C' - 'A');
    for (const char* file : {"machine.ini", kVolumesFile}) {
        auto profile = LoadProfileFile(RootPath(file));
        if (!profile)
            continue;
        for (const auto& key : profile->Keys("Drives")) {
            if (key.size() != 1)
                continue;
            char letter = Text::Upper(key[0]);
            if (letter >= 'A' && letter <= 'Z')
                mask |= 1u << (letter - 'A');
        }
    }
    return mask;
}

std::vector<DriveInfo> ListDrives() {
    std::vector<DriveInfo> drives;
    DWORD mask = GetLogicalDrives();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if ((mask & (1u << (letter - 'A'))) == 0)
            continue;
        auto drive = FindDrive(letter);
        if (!drive)
            continue;
        std::error_code ec;
        auto normal = std::filesystem::weakly_canonical(drive->folder, ec);
        if (!ec)
            drive->folder = normal;
        drives.push_back(std::move(*drive));
    }
    return drives;
}

std::optional<std::string> WindowsPathOfHost(std::string_view host, const std::vector<DriveInfo>& drives,
                                             const std::filesystem::path& uncFolder) {
    const DriveInfo* best = nullptr;
    std::string_view bestRest;
    std::size_t bestLength = 0;
    for (const auto& drive : drives) {
        const std::string& folder = drive.folder.native();
        auto rest = Below(host, folder);
        if (rest && (best == nullptr || folder.size() > bestLength)) {
            best = &drive;
            bestRest = *rest;
            bestLength = folder.size();
        }
    }
    if (best != nullptr) {
        std::string out = std::string(1, best->letter) + ":\\";
        AppendBackslashed(out, bestRest);
        return out;
    }
    if (!uncFolder.empty()) {
        auto rest = Below(host, uncFolder.native());
        if (rest && !rest->empty()) {
            std::string out = "\\\\";
            AppendBackslashed(out, *rest);
            if (out.find('\\', 2) != std::string::npos) // a server alone is no path
                return out;
        }
    }
    return std::nullopt;
}

std::optional<std::string> WindowsPathOfHost(std::string_view host) {
    std::error_code ec;
    auto unc = std::filesystem::weakly_canonical(RootPath("unc"), ec);
    return WindowsPathOfHost(host, ListDrives(), ec ? RootPath("unc") : unc);
}

} // namespace Platform
