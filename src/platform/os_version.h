// The version of the operating system the agent believes it runs on.
#pragma once

#include "platform/types.h"

namespace Platform {

// The major version: above 4 for the systems with timer queues, 4 or lower for
// the older ones. The machine's facts will feed it; until then every machine
// is a current one.
DWORD OsMajorVersion();

} // namespace Platform
