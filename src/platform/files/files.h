// Files and folders of the machine, on Windows paths (see platform/machine/paths.h).
// Failures return false, INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES and set
// the thread's last error to a Windows code.
//
// DOS attributes (hidden, read-only, system, archive; platform/base/dos_attributes.h)
// are kept on files and folders. The read-only attribute is honoured: opening for writing, deleting,
// replacing or rewriting such a file fails with 5, whoever the process runs as.
#pragma once

#include "platform/base/dos_attributes.h"
#include "platform/base/file_modes.h"
#include "platform/base/handle.h"
#include "platform/base/types.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
// The move is on the disk when MoveFileEx returns (the folder of the new name synced).
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// One found file, as a file search reports it.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    DWORD dwReserved0 = 0;
    DWORD dwReserved1 = 0;
    char cFileName[260] = {};
    char cAlternateFileName[14] = {};
};

// Opens or creates a file. Sharing is accepted and not enforced. On creation the
// attributes given (hidden, read-only, ...) are stored. With OPEN_ALWAYS and
// CREATE_ALWAYS the last error is 183 when the file existed, else 0. A new file
// is the process's own (mode 0600); a file opened for writing or made is never
// reached through a link in its last component (5).
HANDLE CreateFile(std::string_view path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
bool ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read);
bool WriteFile(HANDLE file, const void* data, DWORD count, DWORD* written);
bool SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* position, DWORD method);
bool GetFileSizeEx(HANDLE file, std::int64_t* size);
bool FlushFileBuffers(HANDLE file);

DWORD GetFileAttributes(std::string_view path);
bool SetFileAttributes(std::string_view path, DWORD attributes);

// Fails with 183 when it exists; a server or share itself cannot be made (5).
// A new folder gets mode 0755 (less what the umask takes).
bool CreateDirectory(std::string_view path);
bool RemoveDirectory(std::string_view path);
bool DeleteFile(std::string_view path);
// Copies contents and attributes; with failIfExists an existing target gives 80.
// The copy is owner-only (0600) and is not written through a link in the
// target's place (5).
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists);
// Without MOVEFILE_REPLACE_EXISTING an existing target gives 183.
bool MoveFileEx(std::string_view from, std::string_view to, DWORD flags);
inline bool MoveFile(std::string_view from, std::string_view to) {
    return MoveFileEx(from, to, 0);
}

// File search: "*" and "?" in the last component, names compared without regard to
// case; "*.*" matches every name. "." and ".." are not reported.
HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATAA* data);
bool FindNextFile(HANDLE search, WIN32_FIND_DATAA* data);
bool FindClose(HANDLE search);

// Whether a name matches a search pattern as FindFirstFile matches it.
bool MatchesSearchPattern(std::string_view name, std::string_view pattern);

// Deletes every file and folder (with its contents) that the pattern matches, as
// the shell's delete does without confirmation. Every step is taken relative to
// an open folder: links are removed, never followed, and nothing outside the
// folder is touched. The folder is reached from its drive's folder level by
// level, each level a real folder of the agent's user (or root) on the same
// device; one that is not (a link, another user's folder, a mount) is left alone
// with 5, as is a folder below it that fails the same check.
// Returns 0 or the code of the first failure; a pattern that matches nothing is 0.
DWORD ShellDeleteFiles(std::string_view pattern);

// Appends the bytes to a host file, made owner-only (0600) when new and never
// reached through a link. 0 or a code.
DWORD AppendToHostFile(const std::filesystem::path& host, std::string_view bytes);

// Makes every file and folder this process creates from now on owner-only unless
// given a mode (umask 077). For the agent's start.
void RestrictFileCreationMask();

} // namespace Platform
