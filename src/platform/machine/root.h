// The machine root: the folder below which all state of one workstation lives.
#pragma once

#include <filesystem>

namespace Platform {

// $MORVIK_ROOT when set and not empty, else /var/lib/morvik. Read on every call,
// so that a test can point the process at a fresh root.
std::filesystem::path MachineRoot();

// A path below the machine root, e.g. RootPath("mutexes").
std::filesystem::path RootPath(const std::filesystem::path& relative);

} // namespace Platform
