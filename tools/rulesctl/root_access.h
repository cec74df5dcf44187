// Whether the user running rulesctl can read what a reading command needs of
// the machine root. The root is its owner's alone (files 0600): a reader of
// another user must be told so, never be answered as if the root were empty.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Rulesctl {

// The root's own files that every reader of the saved settings needs:
// registry.db, secrets.ini (the settings cipher's key) and machine.ini.
std::vector<std::filesystem::path> SettingsFiles();

// Why the files cannot be read, as "cannot read FILE: REASON (...)", for the
// first one that exists and cannot be opened (or whose folder cannot be
// searched); empty when every one that exists can be read.
std::string UnreadableFile(const std::vector<std::filesystem::path>& files);

} // namespace Rulesctl

#include "common/directory.h"

namespace Rulesctl {

// The agent's folder of this root, worked out as the agent does at its start
// (the setup value "Logs"), without making it: for the commands that only read.
// After Rules::InitBaseFolder.
Common::CDirectory AgentFolderOfRoot();

} // namespace Rulesctl
