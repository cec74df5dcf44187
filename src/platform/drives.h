// The drives of the machine: machine.ini [Drives] maps a letter to a type and a
// host folder ("C=fixed", "E=removable:/media/stick"). A letter without a host
// folder lives in drives/<letter>/ below the machine root. Drive C: is a fixed
// drive even when machine.ini names no drives.
#pragma once

#include "platform/types.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace Platform {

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

// The type of a root: "C:\", "C:", "\\server\share\"; an empty root means the
// drive of the current folder. Anything that is not a root gives DRIVE_NO_ROOT_DIR.
DWORD GetDriveType(std::string_view root);

} // namespace Platform
