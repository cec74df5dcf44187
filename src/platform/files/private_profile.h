// Profile (INI) files on Windows paths, and the machine's private-profile
// functions: the files of platform/machine/profile.h reached through the drive table.
//
// An absolute Windows path that led to a cached file is remembered with its host
// path: read again with the same machine root and drive table, it costs one stat
// of that host path, and any other file found there walks the path anew.
#pragma once

#include "platform/base/types.h"
#include "platform/machine/profile.h"

#include <memory>
#include <string>
#include <string_view>

namespace Platform {

// The Windows path of a profile file: a bare file name means a file in the
// Windows folder, as the machine's profile functions have it.
std::string ProfileFilePath(std::string_view file);

// The parsed file at a Windows path. A bare file name means a file in the Windows
// folder, as the machine's profile functions have it.
std::shared_ptr<const ProfileView> LoadProfile(std::string_view file, DWORD* error = nullptr);

// UpdateProfileFile on a Windows path.
DWORD UpdateProfile(std::string_view file, std::string_view section, const std::string* key,
                    const std::string* value);

// The machine's private-profile functions, with their buffer rules: a value or a
// list of names (each NUL-terminated, the list ending with a second NUL) is cut
// to fit and the count then is size - 1 (value) or size - 2 (list). Section null
// lists the sections; key null lists the section's keys. A file name without a
// folder means a file in the Windows folder.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* file);
bool WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);

} // namespace Platform
