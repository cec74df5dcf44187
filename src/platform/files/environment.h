// Environment variables as the system reads them: names without regard to case,
// %NAME% references expanded, unknown references left as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// The value of a variable (name compared without regard to case).
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// Expands every %NAME% whose variable exists; others stay unchanged.
std::string ExpandEnvironmentStrings(std::string_view text);

} // namespace Platform
