// The machine's fixed folders, all on drive C: as a Windows machine lays them
// out: the Windows folder, the system folder, the program files, the temporary
// folder, the running executable (machine.ini [Paths] Exe) and the shell folders.
// machine.ini [System] Family=9x gives the 9x layout (C:\WINDOWS\SYSTEM, profile
// folders below C:\WINDOWS); Major 6 or more the NT layout below C:\Users, else
// the NT layout below C:\Documents and Settings.
#pragma once

#include "platform/base/types.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Platform {

// Shell folder ids (the machine's CSIDL values) that the system names.
constexpr int CSIDL_DESKTOP = 0x00;
constexpr int CSIDL_PROGRAMS = 0x02;
constexpr int CSIDL_PERSONAL = 0x05;
constexpr int CSIDL_FAVORITES = 0x06;
constexpr int CSIDL_STARTUP = 0x07;
constexpr int CSIDL_RECENT = 0x08;
constexpr int CSIDL_SENDTO = 0x09;
constexpr int CSIDL_STARTMENU = 0x0B;
constexpr int CSIDL_MYMUSIC = 0x0D;
constexpr int CSIDL_MYVIDEO = 0x0E;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x10;
constexpr int CSIDL_NETHOOD = 0x13;
constexpr int CSIDL_FONTS = 0x14;
constexpr int CSIDL_TEMPLATES = 0x15;
constexpr int CSIDL_COMMON_STARTMENU = 0x16;
constexpr int CSIDL_COMMON_PROGRAMS = 0x17;
constexpr int CSIDL_COMMON_STARTUP = 0x18;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x19;
constexpr int CSIDL_APPDATA = 0x1A;
constexpr int CSIDL_PRINTHOOD = 0x1B;
constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
constexpr int CSIDL_INTERNET_CACHE = 0x20;
constexpr int CSIDL_COOKIES = 0x21;
constexpr int CSIDL_HISTORY = 0x22;
constexpr int CSIDL_COMMON_APPDATA = 0x23;
constexpr int CSIDL_WINDOWS = 0x24;
constexpr int CSIDL_SYSTEM = 0x25;
constexpr int CSIDL_PROGRAM_FILES = 0x26;
constexpr int CSIDL_MYPICTURES = 0x27;
constexpr int CSIDL_PROFILE = 0x28;
constexpr int CSIDL_SYSTEMX86 = 0x29;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x2B;
constexpr int CSIDL_COMMON_TEMPLATES = 0x2D;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x2E;
constexpr int CSIDL_COMMON_ADMINTOOLS = 0x2F;
constexpr int CSIDL_ADMINTOOLS = 0x30;
constexpr int CSIDL_COMMON_MUSIC = 0x35;
constexpr int CSIDL_COMMON_PICTURES = 0x36;
constexpr int CSIDL_COMMON_VIDEO = 0x37;

// "C:\WINDOWS".
std::string GetWindowsDirectory();
std::string GetSystemWindowsDirectory();
// "C:\WINDOWS\SYSTEM32" (on the 9x family "C:\WINDOWS\SYSTEM").
std::string GetSystemDirectory();
// "C:\Program Files" and "C:\Program Files\Common Files".
std::string GetProgramFilesDirectory();
std::string GetCommonFilesDirectory();
// "C:\WINDOWS\TEMP\", with its trailing backslash.
std::string GetTempPath();
// The running executable: machine.ini [Paths] Exe, else "C:\Program Files\Morvik\Rules.exe".
std::string GetModuleFileName();
// The folder of the running executable.
std::string GetModuleFolder();
// The user whose profile folders the shell folders name.
std::string GetProfileUserName();

// The folder of a shell folder id; empty for an id the machine does not know.
// With create, a missing folder is made (with its parents).
std::string GetSpecialFolderPath(int csidl, bool create);

// The two folder functions as the system libraries hand them out: the
// KERNEL32.DLL table has GetSystemWindowsDirectoryA (the length copied without
// its NUL, or the size needed with it when the buffer is too small), the
// SHELL32.DLL table SHGetSpecialFolderPathA (a buffer of MAX_PATH characters;
// nonzero on success). The window argument is not used.
using PFN_GetSystemWindowsDirectoryA = unsigned (*)(char* buffer, unsigned size);
using PFN_SHGetSpecialFolderPathA = int (*)(void* window, char* path, int csidl, int create);

// Makes the fixed folders of drive C: (Windows, system, temporary, program files,
// the profile folders) that do not exist yet, as a fresh machine has them.
// The folders CreateMachineFolders makes for the machine's family (Windows
// paths): the system folder, the temporary folder, Common Files, the program's
// folder and the special folders.
std::vector<std::string> MachineFolders();

DWORD CreateMachineFolders();

// Makes an existing machine root the agent's own again, whatever an earlier
// version, an installer run with a wide umask or a hand left there: the root,
// its own top-level files, mutexes/ with its lock files, and the private folders
// (host paths: the agent's folders) with every level on the way down to them
// and everything below them, and the own files (host paths: files the agent
// keeps elsewhere, or runs) with the levels down to them, (walked without following links and without leaving
// the root's device) are owned by this process's user and writable by it alone.
// The secrets, the registry (with its -wal and -shm), the lock files and every
// file below the private folders are owner-only (0600, an owner's search bit
// kept); mutexes/ is 0700; the users group's access entries (an earlier
// version's grant) are removed. The rest of the drives, the socket folders
// pipes/, windows/ and services/ (their owners give them their modes) and links
// are left as they are. One line per thing changed goes to changes ("<path>:
// <what was done>"); nothing when all was right. Returns 0 or the first
// failure's code (the repair goes on past it).
DWORD RepairMachineRoot(const std::vector<std::filesystem::path>& privateFolders,
                        const std::vector<std::filesystem::path>& ownFiles,
                        std::vector<std::string>& changes);

} // namespace Platform
