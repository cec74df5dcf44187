#include "drivers/factory.h"

#include "drivers/gellum_9x.h"
#include "drivers/gellum_nt.h"
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "platform/machine/os_version.h"

#include <new>

namespace Rules::Drivers {

namespace {

template <typename Client, typename Base>
std::unique_ptr<Base> MakeClient(Common::CLogFile& log, _IDriverAudit& sink) {
    // Only a lack of memory turns into a null client, and each client has its own try, so one
    // failure does not prevent the other attempt. Any other exception from a constructor reaches
    // the caller.
    try {
        return std::make_unique<Client>(log, sink);
    } catch (const std::bad_alloc&) {
        log.Printf("Creating drivers: not enough memory.");
        return nullptr;
    }
}

} // namespace

OsFamily RunningFamily() {
    return Platform::IsNtFamily() ? OsFamily::NT : OsFamily::Win9x;
}

DriverPair CreateDrivers(Common::CLogFile& log, _IDriverAudit& sink, OsFamily family) {
    DriverPair pair;
    if (family == OsFamily::NT) {
        pair.file = MakeClient<CGellumNT, CFileSystemDriver>(log, sink);
        pair.network = MakeClient<CNDIS, CNetworkDriver>(log, sink);
    } else {
        pair.file = MakeClient<CGellum9X, CFileSystemDriver>(log, sink);
        pair.network = MakeClient<CTDI, CNetworkDriver>(log, sink);
    }
    return pair;
}

DriverPair CreateDrivers(Common::CLogFile& log, _IDriverAudit& sink) {
    return CreateDrivers(log, sink, RunningFamily());
}

} // namespace Rules::Drivers
