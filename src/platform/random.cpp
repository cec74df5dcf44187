#include "platform/random.h"

#include "platform/errors.h"

#include <openssl/rand.h>

#include <climits>

namespace Platform {

DWORD RandomBytes(void* bytes, std::size_t count) {
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1)
            return ERROR_GEN_FAILURE;
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
    return ERROR_SUCCESS;
}

} // namespace Platform
