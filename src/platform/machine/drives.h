// The drives of the machine: machine.ini [Drives] maps a letter to a type and a
// host folder ("C=fixed", "E=removable:/media/stick"). A letter without a host
// folder lives in drives/<letter>/ below the machine root. Drive C: is a fixed
// drive even when machine.ini names no drives. The removable volumes that the
// agent follows (platform/messages/volumes.h) are drives of the same form in
// volumes.ini [Drives] below the machine root; machine.ini's letters come first.
#pragma once

#include "platform/base/types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The file of the followed volumes' letters, below the machine root.
constexpr const char* kVolumesFile = "volumes.ini";

// Drive types as GetDriveType answers them.
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;
constexpr DWORD DRIVE_RAMDISK = 6;

struct DriveInfo {
    char letter = 'C';            // upper case
    DWORD type = DRIVE_FIXED;     // DRIVE_UNKNOWN for a type text the machine does not know
    std::filesystem::path folder; // host folder of the drive's root
    bool inRoot = true;           // the folder is drives/<letter> below the machine root
};

// The drive of a letter (either case); nothing for a letter the machine has not.
std::optional<DriveInfo> FindDrive(char letter);

// Bit 0 for A:, bit 1 for B:, ... for every drive of the machine.
DWORD GetLogicalDrives();

// Every drive of the machine, A: to Z:, with its host folder made absolute and
// normal (links resolved as far as the folder exists), as the way back from host
// paths compares them.
std::vector<DriveInfo> ListDrives();

// The way back: the Windows path of a host path (absolute, normal: as the kernel
// reports an open file). The drive whose folder holds the path gives the letter
// (the deepest folder when folders nest); the rest keeps its case, with
// backslashes: "/srv/x/Dir/f.txt" with X=fixed:/srv/x is "X:\Dir\f.txt", the
// folder itself "X:\". A path below unc/<server>/<share> of the machine root is
// "\\server\share\...". Nothing for a path on no drive. Pure text work on the
// table given (ListDrives); the second form reads the machine's drives.
std::optional<std::string> WindowsPathOfHost(std::string_view host, const std::vector<DriveInfo>& drives,
                                             const std::filesystem::path& uncFolder = {});
std::optional<std::string> WindowsPathOfHost(std::string_view host);

} // namespace Platform
