#include "platform/messages/volumes.h"

#include "platform/base/atomic_file.h"
#include "platform/base/text.h"
#include "platform/machine/drives.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"
#include "platform/messages/window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Platform {

namespace fs = std::filesystem;

namespace {

// "\040" and the other octal escapes of a mountinfo field undone.
std::string Unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string ReadSmall(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// udev's properties of the device ("E:KEY=VALUE" lines of its database entry).
std::map<std::string, std::string> UdevProperties(const DeviceSources& sources, unsigned major,
                                                  unsigned minor) {
    std::map<std::string, std::string> properties;
    std::ifstream in(sources.udev / ("b" + std::to_string(major) + ":" + std::to_string(minor)));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("E:", 0) != 0)
            continue;
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
    return properties;
}

std::string Without(std::string_view name, std::string_view prefix) {
    return std::string(name.substr(0, prefix.size()) == prefix ? name.substr(prefix.size()) : name);
}

void Broadcast(WPARAM event, char letter) {
    DEV_BROADCAST_VOLUME volume;
    volume.dbcv_unitmask = DWORD{1} << (letter - 'A');
    DWORD_PTR result = 0;
    SendMessageTimeout(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume),
                       SMTO_ABORTIFHUNG, 5000, &result);
}

} // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 6 || dash + 2 >= fields.size())
            continue;
        MountEntry entry;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &entry.major, &entry.minor) != 2)
            continue;
        entry.mountPoint = Unescaped(fields[4]);
        entry.fsType = fields[dash + 1];
        entry.source = Unescaped(fields[dash + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> DeclaredDevices(std::string_view text) {
    std::vector<std::string> names;
    std::string name;
    for (char c : std::string(text) + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!name.empty())
                names.push_back(Without(name, "/dev/"));
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

VolumeKind KindOfVolume(const MountEntry& mount, const std::vector<std::string>& declared,
                        const DeviceSources& sources, bool declaredOnly) {
    if (mount.major == 0)
        return VolumeKind::Other; // no block device: tmpfs, a network mount, ...
    std::error_code ec;
    const fs::path device = fs::canonical(
        sources.sys / "dev/block" / (std::to_string(mount.major) + ":" + std::to_string(mount.minor)), ec);
    const std::string name = ec ? Without(mount.source, "/dev/") : device.filename().string();
    const fs::path disk = !ec && fs::exists(device / "partition", ec) ? device.parent_path() : device;
    const std::string diskName = disk.empty() ? name : disk.filename().string();
    for (const std::string& wanted : declared)
        if (wanted == name || wanted == diskName)
            return VolumeKind::Removable;
    if (declaredOnly)
        return VolumeKind::Other;
    auto properties = UdevProperties(sources, mount.major, mount.minor);
    if (properties["ID_CDROM"] == "1" || diskName.rfind("sr", 0) == 0)
        return VolumeKind::CdRom;
    if (properties["ID_BUS"] == "usb" || properties["ID_DRIVE_FLASH_SD"] == "1")
        return VolumeKind::Removable;
    if (!disk.empty() &&
        (ReadSmall(disk / "removable") == "1" || disk.string().find("/usb") != std::string::npos))
        return VolumeKind::Removable;
    return VolumeKind::Other;
}

VolumeFollower::VolumeFollower(Announce announce, DeviceSources sources)
    : announce_(announce ? std::move(announce) : Announce(&Broadcast)), sources_(std::move(sources)) {}

VolumeFollower::~VolumeFollower() {
    Stop();
}

bool VolumeFollower::Start(std::string& why) {
    if (thread_.joinable())
        return true;
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts_ < 0) {
        why = std::string("/proc/self/mountinfo: ") + std::strerror(errno);
        return false;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        why = std::string("eventfd: ") + std::strerror(errno);
        ::close(mounts_);
        mounts_ = -1;
        return false;
    }
    // The letters of an earlier run name volumes that nobody follows any more.
    std::error_code ec;
    fs::remove(RootPath(kVolumesFile), ec);
    thread_ = std::thread([this] { Follow(); });
    return true;
}

void VolumeFollower::Stop() {
    if (!thread_.joinable())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(mounts_);
    stop_ = mounts_ = -1;
    std::lock_guard guard(lock_);
    volumes_.clear();
    std::error_code ec;
    fs::remove(RootPath(kVolumesFile), ec);
}

std::map<std::string, char> VolumeFollower::Letters() const {
    std::lock_guard guard(lock_);
    std::map<std::string, char> letters;
    for (const auto& [mountPoint, volume] : volumes_)
        letters[mountPoint] = volume.first;
    return letters;
}

void VolumeFollower::Follow() {
    Update();
    while (true) {
        // The mount table is told changed by POLLPRI (and POLLERR) on its file.
        pollfd polls[2] = {{mounts_, POLLPRI, 0}, {stop_, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            return;
        if (polls[1].revents != 0)
            return;
        if (polls[0].revents != 0)
            Update();
    }
}

void VolumeFollower::Update() {
    std::string text;
    char buffer[8192];
    ::lseek(mounts_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(mounts_, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    const std::vector<std::string> declared = DeclaredDevices(MachineValue("Removable", "Devices"));
    const bool declaredOnly = Text::EqualsNoCase(MachineValue("Removable", "Follow"), "declared");
    std::map<std::string, VolumeKind> mounted;
    for (const MountEntry& entry : ParseMountInfo(text)) {
        const VolumeKind kind = KindOfVolume(entry, declared, sources_, declaredOnly);
        if (kind != VolumeKind::Other)
            mounted[entry.mountPoint] = kind;
    }
    std::vector<std::pair<WPARAM, char>> told;
    {
        std::lock_guard guard(lock_);
        for (auto it = volumes_.begin(); it != volumes_.end();) {
            if (mounted.count(it->first) == 0) {
                told.emplace_back(DBT_DEVICEREMOVECOMPLETE, it->second.first);
                it = volumes_.erase(it);
            } else {
                ++it;
            }
        }
        // Letters of machine.ini and those given here are taken; removed ones
        // are free again once volumes.ini is written without them.
        DWORD taken = 0;
        if (auto machine = LoadProfileFile(RootPath("machine.ini")))
            for (const auto& key : machine->Keys("Drives"))
                if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
                    taken |= DWORD{1} << (std::toupper(static_cast<unsigned char>(key[0])) - 'A');
        taken |= DWORD{1} << ('C' - 'A');
        for (const auto& [mountPoint, volume] : volumes_)
            taken |= DWORD{1} << (volume.first - 'A');
        for (const auto& [mountPoint, kind] : mounted) {
            if (volumes_.count(mountPoint) != 0)
                continue;
            char letter = 'D';
            while (letter <= 'Z' && (taken & (DWORD{1} << (letter - 'A'))) != 0)
                ++letter;
            if (letter > 'Z')
                break; // no letter left: the volume stays without one
            taken |= DWORD{1} << (letter - 'A');
            volumes_[mountPoint] = {letter, kind};
            told.emplace_back(DBT_DEVICEARRIVAL, letter);
        }
        if (told.empty())
            return;
        Write();
    }
    for (const auto& [event, letter] : told)
        announce_(event, letter);
}

void VolumeFollower::Write() {
    std::error_code ec;
    if (volumes_.empty()) {
        fs::remove(RootPath(kVolumesFile), ec);
        return;
    }
    std::string text = "; The removable volumes that the agent follows, with their letters.\r\n[Drives]\r\n";
    for (const auto& [mountPoint, volume] : volumes_)
        text += std::string(1, volume.first) + "=" +
                (volume.second == VolumeKind::CdRom ? "cdrom" : "removable") + ":" + mountPoint + "\r\n";
    ReplaceFileAtomically(RootPath(kVolumesFile), text, 0644);
}

} // namespace Platform
