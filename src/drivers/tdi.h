// CTDI: the transport filter client of the 9x family. Until that client is written it
// loads and clears nothing and logs every call it gets; it remembers whether
// the web restriction is on as the real client does. The real client also
// derives from CThread, for the worker thread it runs between Load and Unload;
// that base joins together with the transport filter itself.
#pragma once

#include "drivers/network_driver.h"

#include <atomic>

namespace Rules::Drivers {

class CTDI : public CNetworkDriver {
public:
    CTDI(Common::CLogFile& log, _IDriverAudit& sink) : CNetworkDriver(log, sink) {}
    ~CTDI() override = default;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& list) override;
    bool IsInternetClosed() override { return internetClosed_.load(); }

private:
    std::atomic<bool> internetClosed_{false};
};

} // namespace Rules::Drivers
