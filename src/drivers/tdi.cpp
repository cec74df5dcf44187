#include "drivers/tdi.h"

#include "platform/threads/sync.h"

#include <algorithm>
#include <cstring>

namespace Rules::Drivers {

using Common::CStructException;
using Platform::DWORD;

CTDI::CTDI(Common::CLogFile& log, _IDriverAudit& sink) : CNetworkDriver(log, sink), lines_(kTdiLineCapacity) {
    wake_.Create();
}

CTDI::~CTDI() {
    // The thread uses channel_, wake_ and lines_, so it must end before these members are
    // destroyed.
    Stop(Platform::INFINITE);
}

void CTDI::Load() {
    try {
        channel_.SetDeviceName("CNFLTR");
        channel_.SetMachineName(".");
        channel_.OpenManager(Platform::SC_MANAGER_ALL_ACCESS);
        channel_.CloseDevice(); // opened again by the next request
        channel_.Control(kTdiStart, nullptr, 0, nullptr, 0);
        Start();
    } catch (CStructException& error) {
        error.AddContext("Loading network driver.");
        Log().LogException(error);
    }
}

void CTDI::Unload() {
    try {
        Stop(Platform::INFINITE);
        Clear();
        channel_.Control(kTdiStop, nullptr, 0, nullptr, 0);
    } catch (CStructException& error) {
        error.AddContext("Unloading network driver.");
        Log().LogException(error);
    }
}

void CTDI::Clear() {
    try {
        webRestricted_.store(0);
        channel_.Control(kTdiClear, nullptr, 0, nullptr, 0);
    } catch (CStructException& error) {
        error.AddContext("Clearing network policies.");
        Log().LogException(error);
    }
}

void CTDI::AddEntry(std::int32_t type, const Common::CAnsiString& list) {
    // Indexed by entry type 0 to 3, so the order here matters; the codes' numeric order is the
    // reverse.
    static constexpr DWORD kListCodes[] = {kTdiAddBlockedPorts, kTdiAddAuthorizedPorts,
                                           kTdiAddBlockedAddresses, kTdiAddAuthorizedAddresses};
    try {
        const auto size = static_cast<DWORD>(list.str().size());
        if (type >= 0 && type <= 3) {
            channel_.Control(kListCodes[type], list.c_str(), size, nullptr, 0);
        } else if (type == 4) {
            channel_.Control(kTdiWebClosed, list.c_str(), size, nullptr, 0);
            // Set only after the request has gone through: if that throws, IsInternetClosed keeps
            // its earlier answer.
            webRestricted_.store(1);
        } else if (type == 5) {
            channel_.Control(kTdiWebOpen, nullptr, 0, nullptr, 0);
            webRestricted_.store(0);
        }
    } catch (CStructException& error) {
        error.AddContext("Add entry for network policy.");
        Log().LogException(error);
    }
}

void CTDI::RequestStop() {
    CThread::RequestStop();
    wake_.Unlock();
}

Common::DWORD CTDI::Run() {
    wake_.Lock();
    while (ShouldRun()) {
        try {
            // Any result but a timeout, a failed wait included, ends the loop.
            if (Platform::WaitForSingleObject(wake_.Handle(), 1000) == Platform::WAIT_TIMEOUT)
                Poll();
            else
                break;
        } catch (...) {
            // The poll goes on at the next second.
        }
    }
    return 0;
}

void CTDI::Poll() {
    try {
        // Zeroed so that no tail of an earlier, longer line is read as part of this one. A line
        // that fills all 2000 bytes needs no terminator, as strnlen stops at the buffer's end.
        std::fill(lines_.begin(), lines_.end(), '\0');
        channel_.Control(kTdiPoll, nullptr, 0, lines_.data(), static_cast<DWORD>(lines_.size()));
        const std::size_t length = strnlen(lines_.data(), lines_.size());
        if (length > 0)
            AuditSink().OnDriverMessage(std::string(lines_.data(), length).c_str());
    } catch (const CStructException&) {
    }
}

} // namespace Rules::Drivers
