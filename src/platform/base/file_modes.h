// How files are opened and made: the access, sharing and creation values of
// CreateFile and its relatives, and the modes of what the agent creates.
#pragma once

#include "platform/base/types.h"

#include <sys/types.h>

namespace Platform {

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_ATTRIBUTES_MASK = 0x0000FFFFu;

// Files and folders the agent makes: its own, whatever the process's umask.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0755;

} // namespace Platform
