// Windows paths at the platform boundary. The system speaks drive letters,
// backslashes and names without regard to case; the platform turns such a path
// into a host path below the drive's folder (or unc/<server>/<share>/ below the
// machine root for \\server\share\...). Existing components are found without
// regard to case, new ones keep their case. ".." never leads above the root of
// a drive or share, and a symbolic link that points outside the drive's folder
// is refused rather than followed.
#pragma once

#include "platform/base/types.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Platform {

constexpr DWORD MAX_PATH = 260;

struct ResolvedPath {
    std::string windows;        // the full Windows form: "C:\a\b" or "\\server\share\a"
    std::filesystem::path host; // the host path, existing components in their stored case
    std::filesystem::path base; // the host folder of the drive or share root
    char drive = 0;             // the drive letter, 0 for a network path
    bool isRoot = false;        // the path names the root of its drive or share
    bool isShareLevel = false;  // "\\server" or "\\server\share" itself
};

// The entries of folders, each folder read once, by their names in lower case
// (as ResolvePath compares them): for resolving many paths in one go (a list of patterns), where a name
// that is not there under its exact spelling would otherwise have its folder
// read once for each path. Holds what the folders had when first read.
class FolderListings {
public:
    // The entry of the folder whose name equals the name without regard to
    // case, the smallest of them (as ResolvePath finds it); false for none.
    bool Find(const std::filesystem::path& folder, const std::string& name, std::string& found, bool* isLink);

private:
    struct Listed {
        std::string name;
        unsigned char type; // as readdir gives it
    };
    std::unordered_map<std::string, std::unordered_map<std::string, Listed>> folders_;
};

// Resolves a Windows path (absolute, drive-relative or relative to the current
// folder) to its host path. Returns 0 or a code: 3 path not found (no such
// drive, empty path), 5 ".." above the root or a link out of the drive, 21 a
// removable drive without media, 53/67 unknown server/share, 123 bad name.
// allowWildcards lets "*" and "?" stand in the last component.
// With listings, a name not there under its exact spelling is looked up in them
// (its folder read at the first such look-up) instead of in a read of its folder.
DWORD ResolvePath(std::string_view path, ResolvedPath& out, bool allowWildcards = false,
                  FolderListings* listings = nullptr);

// The full Windows form of a path; the index of the last component's start goes to
// filePart (the length when the path ends with a backslash). Pure text work.
DWORD GetFullPathName(std::string_view path, std::string& full, std::size_t* filePart = nullptr);

// The process's current folder, a full Windows path ("C:\" until set).
std::string GetCurrentDirectory();
// Sets it; the folder must exist. Returns 0 or a code.
DWORD SetCurrentDirectory(std::string_view path);

// There are no 8.3 names on this machine: the short form of an existing path is
// its full form. Returns 0 or a code (2 when it does not exist).
DWORD GetShortPathName(std::string_view path, std::string& shortPath);

// Splits "dir\name" at the last separator ("\" or "/"); the folder part keeps a
// drive root's backslash ("C:\").
void SplitLastComponent(std::string_view path, std::string& folder, std::string& name);

// The type of a root: "C:\", "C:", "\\server\share\"; an empty root means the
// drive of the current folder (on the drive table of platform/machine/drives.h). Anything that is not a root
// gives DRIVE_NO_ROOT_DIR.
DWORD GetDriveType(std::string_view root);

} // namespace Platform
