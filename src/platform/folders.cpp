/*
 * Works out the Windows paths of the machine's fixed and shell folders and creates them on
 * request. The machine's System values pick one of three layouts; MakeBases turns the layout and
 * the user name into root folders, and FolderOf derives the path of a shell folder id from those.
 * No result is kept here, so each call works the layout out afresh. GetSpecialFolderPath and
 * CreateMachineFolders pass the paths to MakeFolders, which does the disk work. Two functions with
 * C signatures wrap the same lookups for the system library tables.
 */
#include "platform/folders.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace Platform {

namespace {

enum class Layout { Nine, NtFive, NtSix };

// Family is tested first, so 9x wins whatever Major says. Text without leading digits counts as 0
// in atoi, so "6" and "10" give NtSix, while "5", "x" and a missing value give NtFive.
Layout MachineLayout() {
    if (Text::EqualsNoCase(MachineValue("System", "Family"), "9x"))
        return Layout::Nine;
    std::string major = MachineValue("System", "Major");
    return (!major.empty() && std::atoi(major.c_str()) >= 6) ? Layout::NtSix : Layout::NtFive;
}

// Adds one backslash, so folder must not end in one; name may hold several levels.
std::string Join(const std::string& folder, std::string_view name) {
    return folder + "\\" + std::string(name);
}

// The roots that FolderOf extends, kept without a trailing backslash for Join. layout has no
// initial value and must be set before it is read.
struct Bases {
    std::string windows, profile, allUsers, appData, localAppData, personal, commonAppData, commonDocuments,
        startMenu, commonStartMenu, publicDesktop;
    Layout layout;
};

// The order within each case matters: profile, allUsers and appData are filled before the members
// joined onto them. Joining onto a member that is still empty would give a path such as
// "\Desktop".
Bases MakeBases() {
    Bases b;
    b.layout = MachineLayout();
    b.windows = GetWindowsDirectory();
    const std::string user = GetProfileUserName();
    switch (b.layout) {
    case Layout::Nine:
        // One profile serves the whole machine here: it is the Windows folder itself, and the user
        // name goes unused.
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

// Does not look whether the folder exists. GetSpecialFolderPath takes an empty result as an
// unknown id, so a known id must give a non-empty path.
std::string FolderOf(int csidl, const Bases& b) {
    const bool six = b.layout == Layout::NtSix;
    const bool nine = b.layout == Layout::Nine;
    // Parent of Recent, SendTo, Cookies and the like: below the roaming data on NtSix, else the
    // profile, which on Nine is the Windows folder.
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
    // An existing folder is success; a file in its place is reported as ERROR_ALREADY_EXISTS.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    // Starting at index 3 skips the backslash of "C:\", so the first level is the folder below the
    // root. For C:\WINDOWS\TEMP the first cut is 10, giving C:\WINDOWS; the next is npos, and
    // substr then yields the whole path.
    for (std::size_t cut = path.find('\\', 3);; cut = path.find('\\', cut + 1)) {
        std::string level = path.substr(0, cut);
        // Parents usually exist already, and another process may create a level after the check
        // above, so that code does not stop the loop.
        if (!CreateDirectory(level) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
        if (cut == std::string::npos)
            return ERROR_SUCCESS;
    }
}

// C:\WINDOWS has 10 characters: a size of 10 copies nothing and returns 11, a size of 11 copies
// the text with its NUL and returns 10. A result below size therefore means success.
unsigned ExportedSystemWindowsDirectory(char* buffer, unsigned size) {
    std::string folder = GetSystemWindowsDirectory();
    if (buffer == nullptr || size <= folder.size())
        return static_cast<unsigned>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<unsigned>(folder.size());
}

int ExportedSpecialFolderPath(void* /*window*/, char* path, int csidl, int create) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Emptied first, so the caller holds a terminated string even when the lookup fails.
    path[0] = '\0';
    std::string folder = GetSpecialFolderPath(csidl, create != 0);
    // MAX_PATH counts the NUL, so a path of that length or more is refused rather than cut short.
    if (folder.empty() || folder.size() >= MAX_PATH)
        return 0;
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return 1;
}

} // namespace

// The static_cast lets the compiler check each signature against its PFN type; the
// reinterpret_cast alone would accept any function.
void RegisterFolderExports() {
    RegisterSystemExport("KERNEL32.DLL", "GetSystemWindowsDirectoryA",
                         reinterpret_cast<FARPROC>(
                             static_cast<PFN_GetSystemWindowsDirectoryA>(&ExportedSystemWindowsDirectory)));
    RegisterSystemExport(
        "SHELL32.DLL", "SHGetSpecialFolderPathA",
        reinterpret_cast<FARPROC>(static_cast<PFN_SHGetSpecialFolderPathA>(&ExportedSpecialFolderPath)));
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

// Keeps the backslash only for a file in the drive root, because "C:" alone means the drive's
// current folder: C:\Rules.exe gives C:\, C:\Morvik\Rules.exe gives C:\Morvik. Without a backslash
// the result is empty.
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
    // An id without an entry returns 0 with a null result, so both are tested. The name points
    // into buffer and is copied into the returned string before buffer goes away. A failed lookup
    // falls back to "User".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return result->pw_name;
    return "User";
}

// An empty result comes with the last error set: ERROR_INVALID_PARAMETER for an unknown id, else
// the code from MakeFolders. Without create the path is returned even when nothing exists there.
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

// The Windows folder and Program Files are not listed because they arise as parents of other
// entries. Paths may repeat, as both application data ids do on Nine.
std::vector<std::string> MachineFolders() {
    std::string temp = GetTempPath();
    // A trailing backslash would make MakeFolders try the same folder as one more level.
    temp.pop_back();
    std::vector<std::string> folders = {GetSystemDirectory(), temp, GetCommonFilesDirectory(),
                                        GetModuleFolder()};
    for (int csidl : {CSIDL_FONTS, CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY, CSIDL_STARTUP, CSIDL_APPDATA,
                      CSIDL_LOCAL_APPDATA, CSIDL_TEMPLATES, CSIDL_COMMON_STARTUP, CSIDL_COMMON_APPDATA,
                      CSIDL_COMMON_DOCUMENTS, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_COMMON_TEMPLATES})
        folders.push_back(FolderOf(csidl, MakeBases()));
    return folders;
}

// Goes on after a failure, so one blocked folder does not keep the rest from being made. Repeated
// paths and repeated calls do no harm, since MakeFolders counts an existing folder as success.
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
