#include "platform/base/dos_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Platform {

DWORD ReadDosAttributes(const std::filesystem::path& host) {
    char text[64];
    ssize_t n = ::getxattr(host.c_str(), kDosAttributeName, text, sizeof(text) - 1);
    if (n <= 2)
        return 0;
    text[n] = '\0';
    // The text form "0x%x"; other (binary) forms are not ours to read.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return 0;
    return static_cast<DWORD>(std::strtoul(text + 2, nullptr, 16));
}

bool WriteDosAttributes(const std::filesystem::path& host, DWORD attributes) {
    attributes &= kStoredAttributes;
    if (attributes == 0) {
        if (::removexattr(host.c_str(), kDosAttributeName) != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
        return true;
    }
    char text[32];
    int n = std::snprintf(text, sizeof(text), "0x%x", attributes);
    if (::setxattr(host.c_str(), kDosAttributeName, text, static_cast<std::size_t>(n), 0) != 0)
        return errno == ENOTSUP; // a file system without extended attributes keeps none
    return true;
}

} // namespace Platform
