// The driver pair and the factory that fills it for the machine's family: the
// NT family gets the NT file client and the packet filter client, the 9x
// family the 9x file client and the transport filter client.
#pragma once

#include "common/log.h"
#include "drivers/audit_sink.h"
#include "drivers/file_system_driver.h"
#include "drivers/network_driver.h"

#include <memory>

namespace Rules::Drivers {

// The two clients the rules engine owns: the file client, then the network
// client. Either is null when it could not be created. They are deleted in
// that order: the file client first.
struct DriverPair {
    std::unique_ptr<CFileSystemDriver> file;
    std::unique_ptr<CNetworkDriver> network;

    DriverPair() = default;
    DriverPair(DriverPair&&) = default;
    DriverPair& operator=(DriverPair&&) = default;
    ~DriverPair() {
        file.reset();
        network.reset();
    }
};

enum class OsFamily { NT, Win9x };

// The family of the running system, from its version information: platform
// id 2 is the NT family, anything else the 9x family.
OsFamily RunningFamily();

// Builds the clients of the family with the log and the audit sink. A client
// whose memory cannot be obtained stays null; the other is still made.
DriverPair CreateDrivers(Common::CLogFile& log, _IDriverAudit& sink, OsFamily family);
// The same for the running system's family.
DriverPair CreateDrivers(Common::CLogFile& log, _IDriverAudit& sink);

} // namespace Rules::Drivers
