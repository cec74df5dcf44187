#include "platform/base/random.h"

#include "platform/base/errors.h"

#include <sys/random.h>

#include <cerrno>

namespace Platform {

// The kernel's generator: it blocks only until it is seeded, once after boot.
DWORD RandomBytes(void* bytes, std::size_t count) {
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::getrandom(out, count, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ERROR_GEN_FAILURE;
        }
        out += n;
        count -= static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

} // namespace Platform
