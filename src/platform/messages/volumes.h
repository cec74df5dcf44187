// The removable volumes of the host as drives of the machine: a follower reads
// the host's mounts (/proc/self/mountinfo, woken by poll when it changes), asks
// each mounted block device what it is (machine.ini [Removable] Devices=, udev's
// properties where udev runs, else sysfs: the disk's "removable" flag and its
// bus), and gives each removable volume the next free drive letter (D: to Z:)
// in volumes.ini [Drives] ("E=removable:/media/stick"). Every top-level window
// of the machine root then hears WM_DEVICECHANGE with DBT_DEVICEARRIVAL and a
// volume record of that letter, as when a stick is plugged in; the volume's
// unmounting ends the letter with DBT_DEVICEREMOVECOMPLETE. An optical disc
// becomes a "cdrom" drive; fixed disks and network mounts get no letter.
//
// [Removable] Devices= names devices to take as removable whatever the system
// says of them, by kernel name or path, separated by commas or blanks
// ("loop3, /dev/sdb"); a partition of a named disk counts too.
// [Removable] Follow=0 turns the follower off; Follow=declared follows the
// declared devices only (the tests and the demo: the host's own sticks stay
// out of their roots).
#pragma once

#include "platform/base/types.h"
#include "platform/messages/window.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint; // octal escapes (\040 for a blank) undone
    std::string fsType;
    std::string source; // "/dev/sdb1", "server:/export", ...
};

// The entries of a mountinfo text; a line that does not parse is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

enum class VolumeKind { Other, Removable, CdRom };

// Where the kind of a device is read from: the host's own sysfs and udev
// database, or a copy laid out by a test.
struct DeviceSources {
    std::filesystem::path sys = "/sys";
    std::filesystem::path udev = "/run/udev/data";
};

// The kind of the mounted block device (see the head of this file); declared
// is the [Removable] Devices= list; with declaredOnly no other device counts.
VolumeKind KindOfVolume(const MountEntry& mount, const std::vector<std::string>& declared,
                        const DeviceSources& sources = {}, bool declaredOnly = false);

// The names of a Devices= text.
std::vector<std::string> DeclaredDevices(std::string_view text);

class VolumeFollower {
public:
    // How a change is told: the event (DBT_DEVICEARRIVAL or
    // DBT_DEVICEREMOVECOMPLETE) and the letter. By default a broadcast of
    // WM_DEVICECHANGE to the machine root's windows.
    using Announce = std::function<void(WPARAM event, char letter)>;

    explicit VolumeFollower(Announce announce = {}, DeviceSources sources = {});
    ~VolumeFollower();
    VolumeFollower(const VolumeFollower&) = delete;
    VolumeFollower& operator=(const VolumeFollower&) = delete;

    // Forgets the letters of an earlier run, gives the volumes mounted now
    // theirs and follows the mounts on a thread of its own; false with why.
    bool Start(std::string& why);
    // Ends the thread and withdraws the letters it gave.
    void Stop();

    // The letters given now, by mount point.
    std::map<std::string, char> Letters() const;

private:
    void Follow();
    void Update();
    void Write();

    Announce announce_;
    DeviceSources sources_;
    int mounts_ = -1;
    int stop_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, std::pair<char, VolumeKind>> volumes_; // mount point -> letter, kind
};

} // namespace Platform
