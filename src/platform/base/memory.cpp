#include "platform/base/memory.h"

#include <malloc.h>

namespace Platform {

void HeapCompact() {
    malloc_trim(0);
}

} // namespace Platform
