// rulesctl device file-access: presents a file access to the simulated
// file-protection driver of the machine root (a subcommand of `device`, see
// device.cpp).
#pragma once

#include "command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Rulesctl {

extern const char* const kFileAccessHelp;

// Declares KIND, PATH and --pid on the subcommand; the action runs the access.
Action DefineFileAccess(CLI::App& command);

// Presents the access: 0 allowed, 1 refused, 2 usage (a bad kind or path).
int RunFileAccess(const std::string& kind, const std::string& path, std::optional<std::uint32_t> pid);

} // namespace Rulesctl
