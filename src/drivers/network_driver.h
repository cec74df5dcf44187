// CNetworkDriver: the clients of the network filter drivers (the packet filter
// on the NT family, the transport filter on the 9x family). Entry types:
// 0 blocked ports, 1 authorized ports, 2 blocked addresses, 3 authorized
// addresses, 4 web restriction on (the list names the hosts that stay
// reachable), 5 web restriction off.
#pragma once

#include "common/strings.h"
#include "drivers/driver.h"

#include <cstdint>

namespace Rules::Drivers {

class CNetworkDriver : public CDriver {
public:
    virtual ~CNetworkDriver() = default;

    void Load() override = 0;
    void Unload() override = 0;
    void Clear() override = 0;

    // Adds one rule of the type with its list, items separated by "|". Failures
    // are logged, never thrown.
    virtual void AddEntry(std::int32_t type, const Common::CAnsiString& list) = 0;

    // True while the web restriction (type 4) is on.
    virtual bool IsInternetClosed() = 0;

protected:
    using CDriver::CDriver;
};

} // namespace Rules::Drivers
