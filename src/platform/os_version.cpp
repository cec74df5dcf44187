#include "platform/os_version.h"

namespace Platform {

// TODO(machine facts): read [System] Major from machine.ini once the machine
// facts are in place.
DWORD OsMajorVersion() {
    return 10;
}

} // namespace Platform
