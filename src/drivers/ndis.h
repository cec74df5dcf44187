// CNDIS: the packet filter client of the NT family. It keeps the network rules
// (drivers/network_rules.h) and, between Load and Unload, runs a worker thread
// that takes every frame of the packet-filter library's adapters
// (drivers/ndis_api.h): incoming frames and anything to the loopback pass; an
// outgoing TCP segment (IPv4 or IPv6) that the port check or the web check
// refuses is dropped, its local connection ended through "SetTcpEntry"
// (IPHLPAPI.DLL; "SetTcp6Entry" for IPv6), and the drop logged and reported
// once the rules' lock is released. The web check reads every request of a
// connection and the server name of a TLS ClientHello (drivers/web_stream.h);
// while it is in force, outgoing UDP to port 443 (QUIC) is dropped.
#pragma once

#include "common/runtime_library.h"
#include "common/sync.h"
#include "common/thread.h"
#include "drivers/frame.h"
#include "drivers/ndis_api.h"
#include "drivers/network_driver.h"
#include "drivers/network_rules.h"

#include <memory>
#include <span>
#include <vector>

namespace Rules::Drivers {

class CNDIS : public CNetworkDriver, public Common::CThread {
public:
    CNDIS(Common::CLogFile& log, _IDriverAudit& sink);
    // Stops the worker thread and closes the filter.
    ~CNDIS() override;

    void Load() override;
    void Unload() override;
    void Clear() override;
    void AddEntry(std::int32_t type, const Common::CAnsiString& list) override;
    bool IsInternetClosed() override { return rules_.IsInternetClosed(); }

    bool IsLoaded() const { return api_ != nullptr; }

    void RequestStop() override;

protected:
    Common::DWORD Run() override;

private:
    void BindAdapters();
    void ReleaseAdapters();
    void ProcessFrames(std::uint64_t adapter);
    // The checks of an outgoing frame: true when it is to be dropped (then it
    // has been logged and reported, and its connection ended).
    bool RefuseOutgoing(std::span<const std::uint8_t> frame);
    void EndConnection(const TcpSegment& segment);

    NetworkRules rules_;
    // The connections' client sides, as the web check reads them; the worker thread's own.
    WebConnections connections_;
    std::vector<WebRequest> requests_;
    bool datagramDropLogged_ = false;
    std::unique_ptr<CNdisApi> api_;
    Common::CEventSynchronizer stopEvent_;
    Common::CEventSynchronizer listChangeEvent_;
    // Signalled once the thread has bound the adapters: Load returns with the filter in force.
    Common::CEventSynchronizer boundEvent_;
    PKF_ADAPTER_LIST adapters_{};
    std::vector<std::unique_ptr<Common::CEventSynchronizer>> adapterEvents_;
    PKF_REQUEST request_{};
    PKF_FRAME_BUFFER buffer_{};
    Common::CRuntimeLibrary iphlpapi_{"IPHLPAPI.DLL"};
    bool endFailureLogged_ = false;
};

} // namespace Rules::Drivers
