// Unpacking the agent's archives, shared by `rulesctl open` and `rulesctl core`.
#pragma once

#include <string>

namespace Rulesctl {

// Unpacks ARCHIVE (host path) into the folder OUTPUT with the machine's archive
// password, as `rulesctl open` does: everything or nothing. Failures are
// reported on standard error as "rulesctl: <who>: ..."; the exit code.
int UnpackAgentArchive(const std::string& archive, const std::string& output, const std::string& who);

} // namespace Rulesctl
