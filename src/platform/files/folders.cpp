#include "platform/files/folders.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/files/files.h"
#include "platform/files/security.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {

namespace {

enum class Layout { Nine, NtFive, NtSix };

Layout MachineLayout() {
    if (Text::EqualsNoCase(MachineValue("System", "Family"), "9x"))
        return Layout::Nine;
    std::string major = MachineValue("System", "Major");
    return (!major.empty() && std::atoi(major.c_str()) >= 6) ? Layout::NtSix : Layout::NtFive;
}

std::string Join(const std::string& folder, std::string_view name) {
    return folder + "\\" + std::string(name);
}

struct Bases {
    std::string windows, profile, allUsers, appData, localAppData, personal, commonAppData, commonDocuments,
        startMenu, commonStartMenu, publicDesktop;
    Layout layout;
};

Bases MakeBases() {
    Bases b;
    b.layout = MachineLayout();
    b.windows = GetWindowsDirectory();
    const std::string user = GetProfileUserName();
    switch (b.layout) {
    case Layout::Nine:
        b.profile = b.windows;
        b.allUsers = Join(b.windows, "All Users");
        b.appData = Join(b.windows, "Application Data");
        b.localAppData = b.appData;
        b.personal = "C:\\My Documents";
        b.commonAppData = Join(b.allUsers, "Application Data");
        b.commonDocuments = Join(b.allUsers, "Documents");
        b.startMenu = Join(b.windows, "Start Menu");
        b.commonStartMenu = Join(b.allUsers, "Start Menu");
        b.publicDesktop = Join(b.allUsers, "Desktop");
        break;
    case Layout::NtFive:
        b.profile = Join("C:\\Documents and Settings", user);
        b.allUsers = "C:\\Documents and Settings\\All Users";
        b.appData = Join(b.profile, "Application Data");
        b.localAppData = Join(b.profile, "Local Settings\\Application Data");
        b.personal = Join(b.profile, "My Documents");
        b.commonAppData = Join(b.allUsers, "Application Data");
        b.commonDocuments = Join(b.allUsers, "Documents");
        b.startMenu = Join(b.profile, "Start Menu");
        b.commonStartMenu = Join(b.allUsers, "Start Menu");
        b.publicDesktop = Join(b.allUsers, "Desktop");
        break;
    case Layout::NtSix:
        b.profile = Join("C:\\Users", user);
        b.allUsers = "C:\\ProgramData";
        b.appData = Join(b.profile, "AppData\\Roaming");
        b.localAppData = Join(b.profile, "AppData\\Local");
        b.personal = Join(b.profile, "Documents");
        b.commonAppData = "C:\\ProgramData";
        b.commonDocuments = "C:\\Users\\Public\\Documents";
        b.startMenu = Join(b.appData, "Microsoft\\Windows\\Start Menu");
        b.commonStartMenu = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
        b.publicDesktop = "C:\\Users\\Public\\Desktop";
        break;
    }
    return b;
}

std::string FolderOf(int csidl, const Bases& b) {
    const bool six = b.layout == Layout::NtSix;
    const bool nine = b.layout == Layout::Nine;
    const std::string winShell = six ? Join(b.appData, "Microsoft\\Windows") : b.profile;
    switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
        return Join(b.profile, "Desktop");
    case CSIDL_PROGRAMS:
        return Join(b.startMenu, "Programs");
    case CSIDL_PERSONAL:
        return b.personal;
    case CSIDL_FAVORITES:
        return Join(b.profile, "Favorites");
    case CSIDL_STARTUP:
        return Join(b.startMenu, "Programs\\Startup");
    case CSIDL_RECENT:
        return Join(winShell, "Recent");
    case CSIDL_SENDTO:
        return Join(winShell, "SendTo");
    case CSIDL_STARTMENU:
        return b.startMenu;
    case CSIDL_MYMUSIC:
        return six ? Join(b.profile, "Music") : Join(b.personal, "My Music");
    case CSIDL_MYVIDEO:
        return six ? Join(b.profile, "Videos") : Join(b.personal, "My Videos");
    case CSIDL_MYPICTURES:
        return six ? Join(b.profile, "Pictures") : Join(b.personal, "My Pictures");
    case CSIDL_NETHOOD:
        return Join(winShell, six ? "Network Shortcuts" : "NetHood");
    case CSIDL_PRINTHOOD:
        return Join(winShell, six ? "Printer Shortcuts" : "PrintHood");
    case CSIDL_FONTS:
        return Join(b.windows, "Fonts");
    case CSIDL_TEMPLATES:
        return nine ? Join(b.windows, "ShellNew") : Join(winShell, "Templates");
    case CSIDL_COMMON_STARTMENU:
        return b.commonStartMenu;
    case CSIDL_COMMON_PROGRAMS:
        return Join(b.commonStartMenu, "Programs");
    case CSIDL_COMMON_STARTUP:
        return Join(b.commonStartMenu, "Programs\\Startup");
    case CSIDL_COMMON_DESKTOPDIRECTORY:
        return b.publicDesktop;
    case CSIDL_APPDATA:
        return b.appData;
    case CSIDL_LOCAL_APPDATA:
        return b.localAppData;
    case CSIDL_INTERNET_CACHE:
        return six ? Join(b.localAppData, "Microsoft\\Windows\\Temporary Internet Files")
                   : Join(nine ? b.windows : Join(b.profile, "Local Settings"), "Temporary Internet Files");
    case CSIDL_COOKIES:
        return Join(winShell, "Cookies");
    case CSIDL_HISTORY:
        return six ? Join(b.localAppData, "Microsoft\\Windows\\History")
                   : Join(nine ? b.windows : Join(b.profile, "Local Settings"), "History");
    case CSIDL_COMMON_APPDATA:
        return b.commonAppData;
    case CSIDL_WINDOWS:
        return b.windows;
    case CSIDL_SYSTEM:
    case CSIDL_SYSTEMX86:
        return GetSystemDirectory();
    case CSIDL_PROGRAM_FILES:
        return GetProgramFilesDirectory();
    case CSIDL_PROFILE:
        return b.profile;
    case CSIDL_PROGRAM_FILES_COMMON:
        return GetCommonFilesDirectory();
    case CSIDL_COMMON_TEMPLATES:
        return six ? "C:\\ProgramData\\Microsoft\\Windows\\Templates" : Join(b.allUsers, "Templates");
    case CSIDL_COMMON_DOCUMENTS:
        return b.commonDocuments;
    case CSIDL_COMMON_ADMINTOOLS:
        return Join(b.commonStartMenu, "Programs\\Administrative Tools");
    case CSIDL_ADMINTOOLS:
        return Join(b.startMenu, "Programs\\Administrative Tools");
    case CSIDL_COMMON_MUSIC:
        return six ? "C:\\Users\\Public\\Music" : Join(b.commonDocuments, "My Music");
    case CSIDL_COMMON_PICTURES:
        return six ? "C:\\Users\\Public\\Pictures" : Join(b.commonDocuments, "My Pictures");
    case CSIDL_COMMON_VIDEO:
        return six ? "C:\\Users\\Public\\Videos" : Join(b.commonDocuments, "My Videos");
    default:
        return {};
    }
}

// Makes a folder and its missing parents; 0 or the first failure's code.
DWORD MakeFolders(const std::string& path) {
    DWORD attributes = GetFileAttributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    for (std::size_t cut = path.find('\\', 3);; cut = path.find('\\', cut + 1)) {
        std::string level = path.substr(0, cut);
        if (!CreateDirectory(level) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
        if (cut == std::string::npos)
            return ERROR_SUCCESS;
    }
}

// --- Repairing the machine root ----------------------------------------------

// Files at the top of the root that are owner-only; the socket folders that the
// window, pipe and service code keep themselves.
constexpr const char* kPrivateTopFiles[] = {"secrets.ini", "registry.db", "registry.db-wal",
                                            "registry.db-shm", "registry.db-journal"};
constexpr const char* kSocketFolders[] = {"pipes", "windows", "services"};
constexpr int kMaxRepairDepth = 64;

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

struct Repair {
    std::vector<std::string>& changes;
    DWORD first = ERROR_SUCCESS;
    // The users group, looked up once for the whole walk.
    unsigned usersGroup = 0;
    const bool haveUsersGroup = UsersGroupId(&usersGroup);

    void Failed(DWORD code) {
        if (first == ERROR_SUCCESS)
            first = code;
    }

    // Owner, mode and the users group's entries of one open entry: the mode is
    // narrowed to keep (0755 keeps nothing but group and others' write away).
    void Secure(int fd, const std::filesystem::path& path, mode_t keep) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            Failed(ErrorFromErrno(errno));
            return;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            // Not a file the agent made: a second name of some other file, planted
            // when the folder was open to others. Changing it would change that file.
            changes.push_back(path.string() + ": left alone, a file with " + std::to_string(st.st_nlink) +
                              " names");
            Failed(ERROR_ACCESS_DENIED);
            return;
        }
        const uid_t self = ::geteuid();
        if (st.st_uid != self) {
            if (::fchownat(fd, "", self, ::getegid(), AT_EMPTY_PATH) != 0) {
                Failed(ErrorFromErrno(errno));
            } else {
                changes.push_back(path.string() + ": owner " + std::to_string(st.st_uid) + " made " +
                                  std::to_string(self));
                st.st_mode &= ~(S_ISUID | S_ISGID); // a change of owner clears them
            }
        }
        bool removed = false;
        DWORD error = haveUsersGroup ? RemoveGroupAccess(fd, usersGroup, &removed) : ERROR_SUCCESS;
        if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED)
            Failed(error);
        if (removed) {
            changes.push_back(path.string() + ": the users group's access entry removed");
            ::fstat(fd, &st);
        }
        const mode_t wanted = st.st_mode & 07777 & keep;
        if (wanted != (st.st_mode & 07777)) {
            const std::string name = "/proc/self/fd/" + std::to_string(fd);
            if (::chmod(name.c_str(), wanted) != 0)
                Failed(ErrorFromErrno(errno));
            else
                changes.push_back(path.string() + ": mode " + ModeText(st.st_mode) + " made " +
                                  ModeText(wanted));
        }
    }

    // The entry of the open folder by name, without following a link; -1 for a
    // link, a socket or anything else that is left alone. A file is only named
    // (O_PATH), never opened: closing an open descriptor of the registry would
    // drop this process's locks on it.
    static int OpenEntry(int folder, const char* name, struct stat& st) {
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return -1;
        int flags = O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_PATH);
        int fd = ::openat(folder, name, flags);
        struct stat opened {};
        if (fd >= 0 &&
            (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
            ::close(fd); // changed since it was looked at
            return -1;
        }
        return fd;
    }

    static std::vector<std::string> Names(int folder) {
        std::vector<std::string> names;
        int listing = ::dup(folder);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (dir == nullptr) {
            if (listing >= 0)
                ::close(listing);
            return names;
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    // An open folder and everything below it on its device: folders 0755 at most,
    // files owner-only (the owner's search bit kept).
    void Tree(int folder, const std::filesystem::path& path, dev_t device, int depth) {
        Secure(folder, path, 0755);
        if (depth >= kMaxRepairDepth)
            return;
        for (const std::string& name : Names(folder)) {
            struct stat st {};
            int fd = OpenEntry(folder, name.c_str(), st);
            if (fd < 0)
                continue;
            if (st.st_dev != device) {
                ::close(fd); // a mount below the root is not ours to change
                continue;
            }
            if (S_ISDIR(st.st_mode))
                Tree(fd, path / name, device, depth + 1);
            else
                Secure(fd, path / name, 0700);
            ::close(fd);
        }
    }
};

} // namespace

DWORD RepairMachineRoot(const std::vector<std::filesystem::path>& privateFolders,
                        const std::vector<std::filesystem::path>& ownFiles,
                        std::vector<std::string>& changes) {
    const std::filesystem::path root = MachineRoot();
    Repair repair{changes};
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    struct stat rootInfo {};
    ::fstat(rootFd, &rootInfo);
    repair.Secure(rootFd, root, 0755);
    for (const std::string& name : Repair::Names(rootFd)) {
        if (std::find(std::begin(kSocketFolders), std::end(kSocketFolders), name) != std::end(kSocketFolders))
            continue;
        struct stat st {};
        int fd = Repair::OpenEntry(rootFd, name.c_str(), st);
        if (fd < 0)
            continue;
        const bool secret = std::find(std::begin(kPrivateTopFiles), std::end(kPrivateTopFiles), name) !=
                            std::end(kPrivateTopFiles);
        if (S_ISREG(st.st_mode)) {
            repair.Secure(fd, root / name, secret ? 0600 : 0755);
        } else if (name == "mutexes") {
            repair.Secure(fd, root / name, 0700);
            for (const std::string& file : Repair::Names(fd)) {
                struct stat lockInfo {};
                int lock = Repair::OpenEntry(fd, file.c_str(), lockInfo);
                if (lock < 0)
                    continue;
                repair.Secure(lock, root / name / file, S_ISDIR(lockInfo.st_mode) ? 0700 : 0600);
                ::close(lock);
            }
        }
        ::close(fd);
    }
    // The agent's folders and files, each level on the way down from the root made safe first.
    std::vector<std::pair<std::filesystem::path, bool>> targets;
    auto beneath = [](const std::filesystem::path& path, const std::filesystem::path& folder) {
        const std::filesystem::path below = path.lexically_relative(folder);
        return !below.empty() && *below.begin() != "..";
    };
    for (const std::filesystem::path& folder : privateFolders) {
        // A folder inside another is walked with it.
        bool inside = std::any_of(privateFolders.begin(), privateFolders.end(), [&](const auto& other) {
            return other.lexically_normal() != folder.lexically_normal() &&
                   beneath(folder.lexically_normal(), other.lexically_normal());
        });
        if (!inside)
            targets.emplace_back(folder.lexically_normal(), true);
    }
    for (const std::filesystem::path& file : ownFiles)
        targets.emplace_back(file.lexically_normal(), false);
    for (const auto& [target, isPrivate] : targets) {
        if (!beneath(target, root))
            continue; // not below the root: not the root's to repair
        const std::filesystem::path below = target.lexically_relative(root);
        int level = ::dup(rootFd);
        std::filesystem::path at = root;
        struct stat st {};
        for (const std::filesystem::path& part : below) {
            const std::string name = part.string();
            if (level < 0 || name.empty() || name == ".")
                continue;
            if (!S_ISDIR(st.st_mode) && at != root) {
                ::close(level); // a file where a folder was looked for
                level = -1;
                break;
            }
            int next = Repair::OpenEntry(level, name.c_str(), st);
            ::close(level);
            level = next >= 0 && st.st_dev == rootInfo.st_dev ? next : -1;
            if (next >= 0 && level < 0)
                ::close(next);
            at /= name;
            if (level >= 0 && at != target)
                repair.Secure(level, at, 0755);
        }
        if (level < 0)
            continue;
        if (S_ISDIR(st.st_mode) && isPrivate)
            repair.Tree(level, at, rootInfo.st_dev, 0);
        else if (!isPrivate)
            repair.Secure(level, at, 0755);
        ::close(level);
    }
    ::close(rootFd);
    return repair.first;
}

std::string GetWindowsDirectory() {
    return "C:\\WINDOWS";
}

std::string GetSystemWindowsDirectory() {
    return GetWindowsDirectory();
}

std::string GetSystemDirectory() {
    return Join(GetWindowsDirectory(), MachineLayout() == Layout::Nine ? "SYSTEM" : "SYSTEM32");
}

std::string GetProgramFilesDirectory() {
    return "C:\\Program Files";
}

std::string GetCommonFilesDirectory() {
    return Join(GetProgramFilesDirectory(), "Common Files");
}

std::string GetTempPath() {
    return Join(GetWindowsDirectory(), "TEMP\\");
}

std::string GetModuleFileName() {
    std::string exe = MachineValue("Paths", "Exe");
    return exe.empty() ? "C:\\Program Files\\Morvik\\Rules.exe" : exe;
}

std::string GetModuleFolder() {
    std::string exe = GetModuleFileName();
    std::size_t cut = exe.find_last_of('\\');
    if (cut == std::string::npos)
        return {};
    return exe.substr(0, cut == 2 ? 3 : cut);
}

std::string GetProfileUserName() {
    uid_t uid = ::geteuid();
    if (uid == 0)
        return "Administrator";
    passwd entry;
    passwd* result = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return result->pw_name;
    return "User";
}

std::string GetSpecialFolderPath(int csidl, bool create) {
    std::string path = FolderOf(csidl, MakeBases());
    if (path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return path;
    }
    if (create) {
        DWORD error = MakeFolders(path);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return {};
        }
    }
    return path;
}

std::vector<std::string> MachineFolders() {
    std::string temp = GetTempPath();
    temp.pop_back();
    std::vector<std::string> folders = {GetSystemDirectory(), temp, GetCommonFilesDirectory(),
                                        GetModuleFolder()};
    for (int csidl : {CSIDL_FONTS, CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY, CSIDL_STARTUP, CSIDL_APPDATA,
                      CSIDL_LOCAL_APPDATA, CSIDL_TEMPLATES, CSIDL_COMMON_STARTUP, CSIDL_COMMON_APPDATA,
                      CSIDL_COMMON_DOCUMENTS, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_COMMON_TEMPLATES})
        folders.push_back(FolderOf(csidl, MakeBases()));
    return folders;
}

DWORD CreateMachineFolders() {
    DWORD first = ERROR_SUCCESS;
    for (const std::string& path : MachineFolders()) {
        DWORD error = MakeFolders(path);
        if (first == ERROR_SUCCESS)
            first = error;
    }
    return first;
}

} // namespace Platform
