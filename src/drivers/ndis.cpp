#include "drivers/ndis.h"

#include "platform/base/errors.h"
#include "platform/sockets/tcp_table.h"
#include "platform/threads/sync.h"

#include <algorithm>
#include <cstring>

namespace Rules::Drivers {

using Common::CStructException;

namespace {

constexpr const char* kDriverName = "PKFLTR";
constexpr std::uint32_t kTunnelBoth = PKF_MODE_TUNNEL_SENT | PKF_MODE_TUNNEL_RECEIVED;
// The stop and adapter-list events come first in the wait.
constexpr std::size_t kMaxAdapters = Platform::MAXIMUM_WAIT_OBJECTS - 2;

// A port in network order, as the connection rows hold it.
Platform::DWORD NetworkPort(std::uint16_t port) {
    // Laying the bytes out high first gives the same memory order on any machine: 443 is stored as
    // 01 BB, which a little-endian machine reads back as 0xBB01.
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    std::uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace

CNDIS::CNDIS(Common::CLogFile& log, _IDriverAudit& sink) : CNetworkDriver(log, sink) {
    stopEvent_.Create();
    listChangeEvent_.Create();
    boundEvent_.Create();
}

CNDIS::~CNDIS() {
    // The worker uses the members, so it must have ended before they are destroyed.
    Unload();
}

void CNDIS::Load() {
    if (api_)
        return;
    try {
        Log().Write("Loading PKF Driver");
        api_ = std::make_unique<CNdisApi>(kDriverName);
        if (api_->IsDriverLoaded()) {
            Log().Write("PKF Driver Loaded");
            endFailureLogged_ = false;
            datagramDropLogged_ = false;
            connections_.Clear();
            stopEvent_.Lock(); // a stop left over from an earlier run
            boundEvent_.Lock();
            Start();
            Platform::WaitForSingleObject(boundEvent_.Handle(), 5000);
        } else {
            Log().Write("Can not load network driver.");
            Unload();
        }
    } catch (CStructException& error) {
        error.AddContext("Loading network driver.");
        Log().LogException(error);
    }
}

void CNDIS::Unload() {
    if (!api_)
        return;
    try {
        // The worker calls api_ without testing it, so the thread has to be gone before the
        // pointer is reset.
        Stop(Platform::INFINITE);
        api_.reset();
    } catch (CStructException& error) {
        error.AddContext("Unloading network driver.");
        Log().LogException(error);
    }
}

void CNDIS::Clear() {
    // Rules can be cleared and added whether or not the driver is loaded.
    rules_.Clear();
    Log().Write("PKF Policies cleared");
}

void CNDIS::AddEntry(std::int32_t type, const Common::CAnsiString& list) {
    rules_.AddEntry(type, list);
}

void CNDIS::RequestStop() {
    CThread::RequestStop();
    // The worker sleeps without a timeout, so the stop flag alone would not wake it. The flag is
    // set first, so it is already visible when the event fires.
    stopEvent_.Unlock();
}

Common::DWORD CNDIS::Run() {
    try {
        api_->SetAdapterListChangeEvent(listChangeEvent_.Handle());
        BindAdapters();
        boundEvent_.Unlock();
        while (ShouldRun()) {
            // Built anew on each turn, since binding replaces the adapter events. Place 0 is stop,
            // 1 the adapter list, and 2 + i adapter i.
            std::vector<Platform::HANDLE> waits = {stopEvent_.Handle(), listChangeEvent_.Handle()};
            for (const auto& event : adapterEvents_)
                waits.push_back(event->Handle());
            const Platform::DWORD signalled = Platform::WaitForMultipleObjects(
                static_cast<Platform::DWORD>(waits.size()), waits.data(), Platform::INFINITE);
            if (signalled == Platform::WAIT_OBJECT_0)
                break;
            if (signalled == Platform::WAIT_OBJECT_0 + 1) {
                BindAdapters();
            } else if (signalled >= Platform::WAIT_OBJECT_0 + 2 &&
                       signalled < Platform::WAIT_OBJECT_0 + waits.size()) {
                // The first two places are not adapters: a wait result of 3 means Adapters[1].
                ProcessFrames(adapters_.Adapters[signalled - Platform::WAIT_OBJECT_0 - 2].Handle);
            } else {
                Common::RaiseSystemError(Platform::GetLastError(), "PKF", "Waiting for frames");
            }
        }
    } catch (CStructException& error) {
        error.AddContext("Processing network events");
        Log().LogException(error);
    }
    // A block of its own, so the adapters are released even when the loop above ended in an
    // exception.
    try {
        ReleaseAdapters();
        api_->SetAdapterListChangeEvent(nullptr);
    } catch (CStructException& error) {
        error.AddContext("Processing network events");
        Log().LogException(error);
    }
    return 0;
}

void CNDIS::BindAdapters() {
    // The old adapters must be let go first, because the next call overwrites the list that names
    // them.
    ReleaseAdapters();
    if (!api_->GetTcpipBoundAdaptersInfo(adapters_)) {
        adapters_.Count = 0;
        return;
    }
    // Capped by the wait as well as by the list: each adapter needs a place beside the two fixed
    // events.
    adapters_.Count = std::min<std::uint32_t>({adapters_.Count, PKF_MAX_ADAPTERS, kMaxAdapters});
    for (std::uint32_t i = 0; i < adapters_.Count; ++i) {
        auto event = std::make_unique<Common::CEventSynchronizer>();
        event->Create();
        // The event is in place before the mode starts diverting frames, so no early frame goes
        // unsignalled.
        api_->SetPacketEvent(adapters_.Adapters[i].Handle, event->Handle());
        api_->SetAdapterMode(adapters_.Adapters[i].Handle, kTunnelBoth);
        // Pushed in list order, which Run relies on to turn a wait index into an adapter.
        adapterEvents_.push_back(std::move(event));
    }
    std::memset(&buffer_, 0, sizeof buffer_);
    request_.Buffer = &buffer_;
}

void CNDIS::ReleaseAdapters() {
    for (std::uint32_t i = 0; i < adapters_.Count; ++i) {
        // Diversion ends first, then the event is detached and the queue emptied. The event
        // objects are destroyed only after the loop, when the driver no longer has their handles.
        api_->SetAdapterMode(adapters_.Adapters[i].Handle, 0);
        api_->SetPacketEvent(adapters_.Adapters[i].Handle, nullptr);
        api_->FlushAdapterPacketQueue(adapters_.Adapters[i].Handle);
    }
    adapterEvents_.clear();
    adapters_.Count = 0;
}

void CNDIS::ProcessFrames(std::uint64_t adapter) {
    request_.Adapter = adapter;
    request_.Buffer = &buffer_;
    // One signal may stand for several frames, so the queue is read until it is empty; testing the
    // stop flag for each frame keeps a busy adapter from holding up Unload.
    while (ShouldRun() && api_->ReadPacket(request_)) {
        if (buffer_.Direction != PKF_DIRECTION_SENT) {
            api_->SendPacketToMstcp(request_);
            continue;
        }
        const std::size_t length = std::min<std::size_t>(buffer_.Length, PKF_MAX_FRAME);
        // A refused frame is simply not sent, and the next read reuses the buffer.
        if (!RefuseOutgoing(std::span<const std::uint8_t>(buffer_.Data, length)))
            api_->SendPacketToAdapter(request_);
    }
}

bool CNDIS::RefuseOutgoing(std::span<const std::uint8_t> frame) {
    TcpSegment segment;
    if (!ParseSegment(frame, segment) || segment.ToLoopback())
        return false;
    if (segment.protocol != 6) {
        const NetworkRules::Verdict verdict = rules_.CheckDatagram(segment.destinationPort);
        if (verdict.drop && !datagramDropLogged_) {
            datagramDropLogged_ = true;
            Log().Write(verdict.log.c_str());
        }
        return verdict.drop;
    }
    NetworkRules::Verdict verdict = rules_.CheckPort(segment.destinationPort);
    if (!verdict.drop && rules_.WebRulesInForce()) {
        requests_.clear();
        if (connections_.Feed(segment, requests_)) {
            // A connection refused before: its later segments go nowhere either.
            EndConnection(segment);
            return true;
        }
        const std::string destination = requests_.empty() ? std::string() : segment.DestinationText();
        for (const WebRequest& request : requests_) {
            verdict = rules_.CheckRequest(request, destination);
            if (verdict.drop) {
                connections_.Refuse(segment);
                break;
            }
        }
    }
    if (!verdict.drop)
        return false;
    // The rules' lock is released: the audit sink takes the engine's.
    Log().Write(verdict.log.c_str());
    AuditSink().OnDriverMessage(verdict.report.c_str());
    EndConnection(segment);
    return true;
}

void CNDIS::EndConnection(const TcpSegment& segment) {
    Platform::DWORD result = 0;
    try {
        if (segment.ipVersion == 4) {
            Platform::MIB_TCPROW row{};
            row.dwState = Platform::MIB_TCP_STATE_DELETE_TCB;
            // The frame is outgoing, so its source is the local end of the connection. Addresses
            // are already in network order and are copied byte for byte.
            std::memcpy(&row.dwLocalAddr, segment.source.data(), 4);
            std::memcpy(&row.dwRemoteAddr, segment.destination.data(), 4);
            row.dwLocalPort = NetworkPort(segment.sourcePort);
            row.dwRemotePort = NetworkPort(segment.destinationPort);
            result = iphlpapi_.GetFunctionAs<Platform::PFN_SetTcpEntry>("SetTcpEntry")(&row);
        } else {
            Platform::TcpConnection6 row{};
            row.dwState = Platform::MIB_TCP_STATE_DELETE_TCB;
            std::memcpy(row.localAddr, segment.source.data(), 16);
            std::memcpy(row.remoteAddr, segment.destination.data(), 16);
            row.dwLocalPort = NetworkPort(segment.sourcePort);
            row.dwRemotePort = NetworkPort(segment.destinationPort);
            result = iphlpapi_.GetFunctionAs<Platform::PFN_SetTcp6Entry>("SetTcp6Entry")(&row);
        }
    } catch (CStructException& error) {
        // Shared with the result check below, so a run logs one failure of either kind; Load
        // resets the flag before it starts the worker.
        if (!endFailureLogged_) {
            endFailureLogged_ = true;
            error.AddContext("Ending a refused connection.");
            Log().LogException(error);
        }
        return;
    }
    // The segment stays dropped either way; a connection that cannot be ended
    // (no socket of ours, a kernel that refuses) is said once per run.
    // 1168: the connection is not a local one (a frame of the simulated adapter).
    if (result != 0 && result != 1168 && !endFailureLogged_) {
        endFailureLogged_ = true;
        Log().Printf("Can not end the connection of a dropped packet (error %u).", result);
    }
}

} // namespace Rules::Drivers
