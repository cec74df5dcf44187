// Version information: string values of a program's version block, the
// identification of the running program, and the comparison of version texts.
#pragma once

#include "common/strings.h"
#include "platform/base/types.h"

#include <memory>

namespace Rules {

using Platform::BYTE;
using Platform::DWORD;

// One file's version block. The buffer is kept for later loads when it is
// large enough.
struct CVersionData {
    std::unique_ptr<BYTE[]> buffer;
    DWORD size = 0;
    // Into the buffer: pairs of 16-bit language and code-page numbers.
    const BYTE* translation = nullptr;
    DWORD translationLength = 0;
};

// Reads the version block of the file. Returns 0, or the platform's last error
// when the file has no version block (missing file, not a program, no block).
// Raises a CSystemException ("File version: %s: Getting version data.") when
// the block cannot be read, or with code 13 when it has no translation table.
DWORD LoadVersionData(const char* path, CVersionData& data);

// The text of a string value (e.g. "FileVersion") in the first translation, on
// one line: line breaks and "|" become spaces, runs of spaces one space.
// Empty when there is no such value. Never raises.
Common::CAnsiString GetVersionString(const CVersionData& data, const char* name);

// 1 when version text a is newer than b, -1 when older, 0 when equal: the runs
// of decimal digits are compared as numbers, pair by pair; when all pairs are
// equal, the text with more numbers is newer.
int CompareVersions(const char* a, const char* b);

// "FileDescription OriginalFilename FileVersion" of the running program; empty
// (or blanks) when it has no version block. Never raises.
Common::CAnsiString ProgramBanner();

} // namespace Rules
