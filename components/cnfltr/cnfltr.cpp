// The transport-filter device "CNFLTR" (libcnfltr.so), opened through the
// machine's device namespace (platform/files/devices.h). It takes the transport
// filter's control codes, keeps the lists, and enforces them with the packet
// filter client (src/drivers/ndis.h) over the packet-filter library's
// backends (ndisapi.dll: sim or nfqueue, by machine.ini [Drivers] Network):
// one implementation of the port, address and web checks for both families.
//
//   code        input                      what
//   0x96010004  authorized addresses       the address rules, authorized list
//   0x96010008  blocked addresses          the address rules, blocked list
//   0x9601000C  authorized ports           the port rules, authorized list
//   0x96010010  blocked ports              the port rules, blocked list
//   0x96010014  -                          the web open again
//   0x96010018  hosts that stay reachable  the web closed but for them
//   0x9601001C  -                          every rule removed
//   0x96010023  - (output: a buffer)       the oldest audit line waiting, with its NUL; nothing when none
//   0x96010024  -                          start: the filter loads (31 when it cannot)
//   0x96010028  -                          stop: the filter unloads
// Any other code gives 1. Lists are 8-bit text with "|" between items. The
// audit lines are the packet filter's (100, 101, 102), at most 256 waiting
// (the oldest dropped first). The device lives while it is open at least once;
// its rules and lines go with the last close.
//
// For tests: while started, the device listens on netsim/cnfltr-<pid> of the
// machine root; a request "event\nTEXT" queues TEXT as an audit line (rulesctl
// device cnfltr-event).
#include "common/log.h"
#include "drivers/audit_sink.h"
#include "drivers/ndis.h"
#include "ndisapi/frame_sim.h"
#include "ndisapi/sim_socket.h"
#include "platform/base/errors.h"
#include "platform/files/device_interface.h"
#include "platform/machine/root.h"

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr std::uint32_t kAuthorizedAddresses = 0x96010004;
constexpr std::uint32_t kBlockedAddresses = 0x96010008;
constexpr std::uint32_t kAuthorizedPorts = 0x9601000C;
constexpr std::uint32_t kBlockedPorts = 0x96010010;
constexpr std::uint32_t kWebOpen = 0x96010014;
constexpr std::uint32_t kWebClosed = 0x96010018;
constexpr std::uint32_t kClear = 0x9601001C;
constexpr std::uint32_t kPoll = 0x96010023;
constexpr std::uint32_t kStart = 0x96010024;
constexpr std::uint32_t kStop = 0x96010028;
constexpr std::size_t kMaxLines = 256;
constexpr std::uint32_t kGeneralFailure = 31;

// The audit lines of the filter, waiting for the client's poll.
class LineQueue : public Rules::Drivers::_IDriverAudit {
public:
    void OnDriverMessage(const char* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (lines_.size() == kMaxLines)
            lines_.pop_front();
        lines_.emplace_back(event);
    }
    bool Take(std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        if (lines_.empty())
            return false;
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<std::string> lines_;
};

class Device {
public:
    Device() {
        std::error_code ec;
        std::filesystem::create_directories(Platform::RootPath(FrameSim::kFolder), ec);
        log_.Open((Platform::RootPath(FrameSim::kFolder) / "cnfltr.log").string());
    }
    ~Device() {
        socket_.reset();
        filter_.Unload();
    }

    std::uint32_t Control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                          std::uint32_t outputSize, std::uint32_t* returned) {
        const Common::CAnsiString list(std::string(static_cast<const char*>(input != nullptr ? input : ""),
                                                   input != nullptr ? inputSize : 0));
        switch (code) {
        case kAuthorizedAddresses:
            filter_.AddEntry(3, list);
            return 0;
        case kBlockedAddresses:
            filter_.AddEntry(2, list);
            return 0;
        case kAuthorizedPorts:
            filter_.AddEntry(1, list);
            return 0;
        case kBlockedPorts:
            filter_.AddEntry(0, list);
            return 0;
        case kWebOpen:
            filter_.AddEntry(5, Common::CAnsiString());
            return 0;
        case kWebClosed:
            filter_.AddEntry(4, list);
            return 0;
        case kClear:
            filter_.Clear();
            return 0;
        case kPoll: {
            std::string line;
            if (output == nullptr || outputSize == 0 || !lines_.Take(line))
                return 0;
            const std::size_t length = std::min<std::size_t>(line.size(), outputSize - 1);
            std::memcpy(output, line.data(), length);
            static_cast<char*>(output)[length] = '\0';
            *returned = static_cast<std::uint32_t>(length + 1);
            return 0;
        }
        case kStart: {
            std::lock_guard<std::mutex> guard(startLock_);
            if (!socket_)
                socket_ = DeviceSim::SimSocket::Listen(
                    FrameSim::kFolder, "cnfltr",
                    [this](const std::string& request) { return Inject(request); });
            filter_.Load();
            return filter_.IsLoaded() ? 0 : kGeneralFailure;
        }
        case kStop: {
            std::lock_guard<std::mutex> guard(startLock_);
            socket_.reset();
            filter_.Unload();
            return 0;
        }
        default:
            return Platform::ERROR_INVALID_FUNCTION;
        }
    }

private:
    std::string Inject(const std::string& request) {
        if (request.rfind("event\n", 0) != 0 || request.size() == 6)
            return "error bad request";
        std::string line = request.substr(6);
        if (line.back() != '\n')
            line += '\n';
        lines_.OnDriverMessage(line.c_str());
        return "queued";
    }

    Common::CLogFile log_;
    LineQueue lines_;
    Rules::Drivers::CNDIS filter_{log_, lines_};
    std::mutex startLock_;
    std::unique_ptr<DeviceSim::SimSocket> socket_;
};

std::mutex deviceLock;
Device* device = nullptr;
int opens = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* DEV_Open(const char* /*name*/, std::uint32_t* error) {
    std::lock_guard<std::mutex> guard(deviceLock);
    try {
        if (device == nullptr)
            device = new Device;
    } catch (...) {
        if (error != nullptr)
            *error = Platform::ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    ++opens;
    return device;
}

__attribute__((visibility("default"))) std::uint32_t DEV_Control(void* open, std::uint32_t code,
                                                                 const void* input, std::uint32_t inputSize,
                                                                 void* output, std::uint32_t outputSize,
                                                                 std::uint32_t* returned) {
    std::uint32_t count = 0;
    std::uint32_t error =
        static_cast<Device*>(open)->Control(code, input, inputSize, output, outputSize, &count);
    if (returned != nullptr)
        *returned = count;
    return error;
}

__attribute__((visibility("default"))) void DEV_Close(void* /*open*/) {
    Device* last = nullptr;
    {
        std::lock_guard<std::mutex> guard(deviceLock);
        if (--opens == 0)
            std::swap(last, device);
    }
    delete last;
}

} // extern "C"
