// Random bytes from the system's strong source, for keys, passwords and
// identifiers.
#pragma once

#include "platform/base/types.h"

#include <cstddef>

namespace Platform {

// Fills `count` bytes. ERROR_SUCCESS, or the error of the random source.
DWORD RandomBytes(void* bytes, std::size_t count);

} // namespace Platform
