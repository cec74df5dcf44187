// The archive wrapper: packs a file into a numbered archive in the Caps folder
// with the packer library (Packkit.dll, `comprima_arch`), and unpacks a zip
// archive into a folder with the unzip library (Dunzip32.dll, `dunzip`). Both
// libraries are loaded for the operation and unloaded when it ends; they work on
// host paths, so the machine's paths are resolved before they are handed over.
#pragma once

#include "common/exception.h"
#include "common/strings.h"

#include <cstdint>
#include <string>

namespace Common {

// A result code of the archive libraries, with its text ("Unknown exception."
// for a code without one). Title "COMPRESSION".
class CCompressionException : public CStructException {
public:
    static constexpr DWORD kCompressionFailed = 100;
    static constexpr DWORD kDecompressionFailed = 101;

    explicit CCompressionException(DWORD code);
    // The code with a message of the wrapper's own instead of the code's text.
    CCompressionException(DWORD code, CAnsiString message);
};

const char* CompressionMessage(DWORD code);

} // namespace Common

namespace Rules {

using Common::CAnsiString;

// The archive password of this machine: [Secrets] ArchivePassword of secrets.ini
// in the machine root; empty when there is none. Never logged, never stored
// anywhere else.
CAnsiString ArchivePassword();

// Packs the source into CapsFolder\<name>NNN<extension> (the first free number,
// 000 to 999) and returns that path. Without keep, a working copy
// "$<name><extension>" beside the source is packed and then deleted. When packing
// fails in any way (no library, no password, a refusal), the file that was to be
// packed is put unpacked into CapsFolder\$<name>NNN<extension> and that path is
// returned instead. Raises only when the working copy cannot be made.
CAnsiString Archive(const CAnsiString& source, const CAnsiString& name, const CAnsiString& extension,
                    const CAnsiString& libraryFolder, bool keep);

// Extracts every member of the zip archive into the destination folder with
// Dunzip32.dll from the library folder (empty: the library search). Raises
// CCompressionException with the library's code (context "Dunzip."), or the
// loader's exception when the library or its export is missing. With maxMembers
// set (0: no limit), an archive that holds more members is refused before anything
// is extracted: CCompressionException with code 101 and a message naming both
// numbers.
void Unzip(const CAnsiString& zip, const CAnsiString& destination, const CAnsiString& libraryFolder,
           std::uint32_t maxMembers = 0);

// Where an extraction stopped: the archive's member count and the 0-based index
// of the member being extracted (count when the count itself failed).
struct UnzipProgress {
    std::uint32_t count = 0;
    std::uint32_t index = 0;
};

// The same on host paths, for the tools that unpack files outside the machine's
// drives; `progress`, when given, tells where a failure came.
void UnzipHostPaths(const std::string& zip, const std::string& destination, const CAnsiString& libraryFolder,
                    std::uint32_t maxMembers = 0, UnzipProgress* progress = nullptr);

} // namespace Rules

namespace Common {
// The wrapper is reached under either namespace.
using Rules::Unzip;
} // namespace Common
