// The process heap.
#pragma once

namespace Platform {

// Returns free memory of the process heap to the system.
void HeapCompact();

} // namespace Platform
