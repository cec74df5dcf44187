// CTDI: the transport filter client of the 9x family. It sends each rule list
// to the transport-filter device "CNFLTR" with a device I/O control request
// (drivers/device_channel.h), and a worker thread polls the device once a
// second for an audit line, which goes to the audit sink unchanged.
#pragma once

#include "common/sync.h"
#include "common/thread.h"
#include "drivers/device_channel.h"
#include "drivers/network_driver.h"

#include <atomic>
#include <vector>

namespace Rules::Drivers {

// The device's control codes: device type 0x9601, any access, buffered
// transfer but for the audit poll (neither buffered).
constexpr Platform::DWORD kTdiAddAuthorizedAddresses = 0x96010004;
constexpr Platform::DWORD kTdiAddBlockedAddresses = 0x96010008;
constexpr Platform::DWORD kTdiAddAuthorizedPorts = 0x9601000C;
constexpr Platform::DWORD kTdiAddBlockedPorts = 0x96010010;
constexpr Platform::DWORD kTdiWebOpen = 0x96010014;
constexpr Platform::DWORD kTdiWebClosed = 0x96010018;
constexpr Platform::DWORD kTdiClear = 0x9601001C;
constexpr Platform::DWORD kTdiPoll = 0x96010023;
constexpr Platform::DWORD kTdiStart = 0x96010024;
constexpr Platform::DWORD kTdiStop = 0x96010028;
// The audit-line buffer of a poll.
constexpr std::size_t kTdiLineCapacity = 2000;

class CTDI : public CNetworkDriver, public Common::CThread {
public:
    CTDI(Common::CLogFile& log, _IDriverAudit& sink);
    // Stops the worker thread; the channel closes the device.
    ~CTDI() override;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& list) override;
    bool IsInternetClosed() override { return webRestricted_.load() != 0; }

    void RequestStop() override;

protected:
    Common::DWORD Run() override;

private:
    void Poll();

    DeviceChannel channel_;
    Common::CEventSynchronizer wake_;
    std::vector<char> lines_;
    std::atomic<int> webRestricted_{0};
};

} // namespace Rules::Drivers
