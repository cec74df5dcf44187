// DOS attributes (hidden, read-only, system, archive) of host files. They live in
// the extended attribute user.DOSATTRIB as the text "0x%x"; where the file system
// keeps no extended attributes they are silently absent.
#pragma once

#include "platform/base/types.h"

#include <filesystem>

namespace Platform {

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attributes a file keeps (the others are the file's kind or none at all).
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The name of the extended attribute that holds them.
inline constexpr const char* kDosAttributeName = "user.DOSATTRIB";

// The DOS attributes stored on a host file; 0 when there are none.
DWORD ReadDosAttributes(const std::filesystem::path& host);
// Stores them (0 removes the extended attribute). False when the file system refuses.
bool WriteDosAttributes(const std::filesystem::path& host, DWORD attributes);

} // namespace Platform
