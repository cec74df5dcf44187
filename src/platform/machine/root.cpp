#include "platform/machine/root.h"

#include <cstdlib>

namespace Platform {

std::filesystem::path MachineRoot() {
    const char* root = std::getenv("MORVIK_ROOT");
    if (root != nullptr && *root != '\0')
        return std::filesystem::path(root);
    return std::filesystem::path("/var/lib/morvik");
}

std::filesystem::path RootPath(const std::filesystem::path& relative) {
    return MachineRoot() / relative;
}

} // namespace Platform
