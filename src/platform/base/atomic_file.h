// Replacing a file in one step: whoever reads the file, and whatever happens to
// the writer (killed, crashed, out of space), finds the old contents or the new,
// never a part of either.
#pragma once

#include "platform/base/types.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace Platform {

// Writes the bytes to a temporary file beside the host path (created
// owner-only, so no reader sees a wider mode), gives it its mode, syncs it,
// renames it over the path and syncs the folder. The mode is the one given; when
// none is given, an existing file's mode (less write for group and others) and
// DOS attributes are carried over, and a new file gets 0600. The new file is
// always the writer's own, and a link at the path is replaced, not written through. On failure the old file
// is untouched and the temporary file removed. Returns 0 or a Windows code (3 when the folder is missing).
DWORD ReplaceFileAtomically(const std::filesystem::path& host, std::string_view bytes,
                            std::optional<mode_t> mode = std::nullopt);

// Syncs the folder, so that the names made or renamed in it survive a power loss.
void SyncFolder(const std::filesystem::path& folder);

// Removes the temporary files that writers of the host path left when they died
// before their rename. Only for a caller that knows no other writer of the path
// is at work (one that holds the path's lock, say).
void RemoveStaleTemporaries(const std::filesystem::path& host);

} // namespace Platform
