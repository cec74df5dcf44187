// Profile (INI) files on host paths: our own reader and writer, and the machine
// root's own settings files (machine.ini, secrets.ini).
//
// Reading: a line "[NAME]" opens a section, "key=value" is an entry of the
// section above it. Section and key names match without regard to case; the
// value is the text after the first "=" with blanks (spaces, tabs) trimmed and
// one pair of enclosing quotes (' or ") removed. Lines starting with ";" are
// comments; blank lines, lines without "=", entries with an empty name and
// entries before the first section are ignored; a "[" line without "]" is
// ignored. The first of duplicate sections and the first of duplicate keys win.
// CR LF and LF line ends are both read; a UTF-8 byte-order mark is skipped; a
// zero byte ends a name or value.
//
// Writing: the rest of the file stays byte for byte. A changed entry keeps its
// line (and its key's spelling); a new key goes after the last line of its
// section, a new section at the end of the file. The file is replaced
// atomically (temporary file in the same folder, fsync, rename) with its mode,
// owner and DOS attributes kept. A file with the DOS read-only attribute, or one
// the process may not write, is refused with code 5.
//
// Parsed files are cached process-wide by (device, inode, size, modification and
// change time to the nanosecond); a file changed too recently for its time stamps
// to tell two versions apart is read again, and our own writes drop the entry.
#pragma once

#include "platform/base/profile_text.h"
#include "platform/base/types.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Platform {

// The parsed file at a host path (from the cache when it is unchanged); null with
// the code in *error when it cannot be read.
std::shared_ptr<const ProfileView> LoadProfileFile(const std::filesystem::path& host, DWORD* error = nullptr);

// The machine root's machine.ini may name a settings file of the host, e.g.
// the installed package's /etc/morvik/machine.ini, as [Include] File=PATH (an
// absolute host path). Read through LoadProfileFile, the root's machine.ini
// then holds the settings of both: those of the named file win, key by key, and
// a file that cannot be read adds nothing. The parse is cached by the root's
// file alone: a change of the named file is read by the next process.
inline constexpr const char* kIncludeSection = "Include";
inline constexpr const char* kIncludeKey = "File";

// The file at a host path parsed as it is written, without the settings of a
// file it includes and without the cache: for a writer that keeps its entries.
std::shared_ptr<const ProfileView> LoadProfileFileAsWritten(const std::filesystem::path& host,
                                                            DWORD* error = nullptr);

// The parsed machine.ini with the settings of the file it names merged in.
std::shared_ptr<const ProfileView> WithIncludedSettings(std::shared_ptr<const ProfileView> machine);

// A value of the machine root's machine.ini (the facts of the machine), or of
// the [Secrets] section of its secrets.ini; empty when the file or the value is
// missing.
std::string MachineValue(std::string_view section, std::string_view key);
std::string MachineSecret(std::string_view key);

// Changes a file at a host path: key null removes every section of that name;
// value null removes the key from the section; otherwise sets key=value, creating
// the file and section when missing. Names and values holding CR or LF (and names
// holding "=" or "]") are refused with 87, so that no text can add lines of its
// own. Returns 0 or a code; nothing is written when nothing changes.
DWORD UpdateProfileFile(const std::filesystem::path& host, std::string_view section, const std::string* key,
                        const std::string* value);

// The cached parse of the file at a host path while the file is still the one
// parsed (the same status, taken by one stat); null otherwise. For callers that
// remember where a path led.
std::shared_ptr<const ProfileView> CachedProfileFile(const std::filesystem::path& host);

// Empties the cache of parsed files.
void ClearProfileCache();

// How long after its last change a file is read again instead of cached (50 ms;
// 2 s where time stamps have whole seconds only). Negative restores the default.
// Tests set 0 to see the cache at work on a file just written.
void SetProfileCacheWindow(std::int64_t nanoseconds);

} // namespace Platform
