// The nfqueue backend: the host's outgoing TCP openings and first data
// packets, queued by the firewall rules of firewall.cpp to our queue, shown to
// the client as frames of one adapter, "NFQUEUE". A packet passed on gets
// ACCEPT, one taken and not passed on DROP. A thread of the backend reads the
// queue's socket and puts the packets on the adapter.
#include "ndisapi/filter.h"

#include "platform/profile.h"
#include "platform/text.h"

// The C library's headers before the kernel's, which would define the same types again.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace PacketFilter {

namespace {

constexpr std::uint16_t kDefaultQueue = 7130;
constexpr std::size_t kEthernetHeader = 14;

std::uint16_t ConfiguredQueue() {
    std::string value = Platform::MachineValue("Drivers", "NetworkQueue");
    char* end = nullptr;
    unsigned long queue = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || queue == 0 || queue > 65535)
        return kDefaultQueue;
    return static_cast<std::uint16_t>(queue);
}

bool FailOpen() {
    std::string value = Platform::MachineValue("Drivers", "NetworkFailure");
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return Platform::Text::EqualsNoCase(value, "open");
}

// The packet as an Ethernet frame: a made-up header with the EtherType of its
// IP version, then the packet, cut to the frame's size (its IP length cut with it).
std::vector<std::uint8_t> MakeFrame(const unsigned char* packet, std::size_t length) {
    const std::size_t shown = std::min(length, static_cast<std::size_t>(PKF_MAX_FRAME) - kEthernetHeader);
    std::vector<std::uint8_t> frame(kEthernetHeader + shown, 0);
    frame[0] = 0x02; // locally administered addresses
    frame[6] = 0x02;
    frame[11] = 0x01;
    const bool six = shown > 0 && (packet[0] >> 4) == 6;
    frame[12] = six ? 0x86 : 0x08;
    frame[13] = six ? 0xDD : 0x00;
    std::memcpy(frame.data() + kEthernetHeader, packet, shown);
    // The queue copies at most the frame's worth of a packet: a longer one
    // arrives cut, its length fields still those of the whole packet.
    std::uint8_t* ip = frame.data() + kEthernetHeader;
    if (six && shown >= 40 && static_cast<std::size_t>(ip[4] << 8 | ip[5]) > shown - 40) {
        ip[4] = static_cast<std::uint8_t>((shown - 40) >> 8);
        ip[5] = static_cast<std::uint8_t>(shown - 40);
    } else if (!six && shown >= 20 && static_cast<std::size_t>(ip[2] << 8 | ip[3]) > shown) {
        ip[2] = static_cast<std::uint8_t>(shown >> 8);
        ip[3] = static_cast<std::uint8_t>(shown);
    }
    return frame;
}

class NfqueueBackend final : public Backend {
public:
    NfqueueBackend() : adapter_("NFQUEUE") {}

    ~NfqueueBackend() override {
        // The rules go first: from here on nothing new is queued.
        if (rulesInstalled_) {
            std::string error;
            if (!Firewall::Remove(queueNumber_, &error))
                std::fprintf(stderr, "ndisapi: %s\n", error.c_str());
        }
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            if (::write(stopFd_, &one, sizeof one) < 0) {
            }
            thread_.join();
        }
        // What is still held passes; the queue itself lets go of the rest.
        adapter_.PassAll();
        if (queue_ != nullptr)
            nfq_destroy_queue(queue_);
        if (handle_ != nullptr)
            nfq_close(handle_);
        if (stopFd_ >= 0)
            ::close(stopFd_);
    }

    bool Start(std::string* error) {
        queueNumber_ = ConfiguredQueue();
        const bool failOpen = FailOpen();
        handle_ = nfq_open();
        if (handle_ == nullptr) {
            *error = std::string("cannot open the netfilter queue subsystem: ") + std::strerror(errno);
            return false;
        }
        queue_ = nfq_create_queue(handle_, queueNumber_, &NfqueueBackend::OnPacket, this);
        if (queue_ == nullptr) {
            *error = "cannot bind queue " + std::to_string(queueNumber_) +
                     " (another process reads it, or no CAP_NET_ADMIN): " + std::strerror(errno);
            return false;
        }
        if (nfq_set_mode(queue_, NFQNL_COPY_PACKET, PKF_MAX_FRAME - kEthernetHeader) < 0 ||
            nfq_set_queue_maxlen(queue_, 4096) < 0) {
            *error = std::string("cannot set up queue ") + std::to_string(queueNumber_) + ": " +
                     std::strerror(errno);
            return false;
        }
        // Whole GSO packets (never segmented for us); with NetworkFailure=open a
        // full queue lets packets pass too.
        std::uint32_t flags = NFQA_CFG_F_GSO | (failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
        nfq_set_queue_flags(queue_, flags, flags);
        int fd = nfq_fd(handle_);
        int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            *error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        thread_ = std::thread([this, fd] { Serve(fd); });
        // The queue is read before the rules send anything to it.
        if (!Firewall::Install(queueNumber_, failOpen, error))
            return false;
        rulesInstalled_ = true;
        return true;
    }

    std::vector<FrameQueue*> Adapters() override { return {&adapter_}; }

private:
    static int OnPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
        auto* self = static_cast<NfqueueBackend*>(context);
        nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (header == nullptr)
            return 0;
        const std::uint32_t id = ntohl(header->packet_id);
        unsigned char* payload = nullptr;
        int length = nfq_get_payload(data, &payload);
        if (length < 0) {
            self->Verdict(id, NF_ACCEPT);
            return 0;
        }
        QueuedFrame frame;
        frame.direction = PKF_DIRECTION_SENT;
        frame.data = MakeFrame(payload, static_cast<std::size_t>(length));
        frame.resolve = [self, id](Fate fate) {
            self->Verdict(id, fate == Fate::Dropped ? NF_DROP : NF_ACCEPT);
        };
        (void)queue;
        self->adapter_.Put(std::move(frame));
        return 0;
    }

    void Verdict(std::uint32_t id, std::uint32_t verdict) {
        std::lock_guard<std::mutex> guard(verdictLock_);
        nfq_set_verdict(queue_, id, verdict, 0, nullptr);
    }

    void Serve(int fd) {
        std::vector<char> buffer(0xFFFF + 4096);
        while (true) {
            pollfd polls[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                break;
            if (polls[1].revents != 0)
                break;
            if ((polls[0].revents & POLLIN) == 0)
                continue;
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0)
                nfq_handle_packet(handle_, buffer.data(), static_cast<int>(n));
            // ENOBUFS: the kernel dropped messages; the packets behind them wait
            // in the queue (or passed, with the fail-open flag) and come again.
        }
    }

    FrameQueue adapter_;
    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::uint16_t queueNumber_ = kDefaultQueue;
    bool rulesInstalled_ = false;
    int stopFd_ = -1;
    std::thread thread_;
    std::mutex verdictLock_;
};

} // namespace

std::unique_ptr<Backend> StartNfqueue() {
    auto backend = std::make_unique<NfqueueBackend>();
    std::string error;
    if (!backend->Start(&error)) {
        std::fprintf(stderr, "ndisapi: %s\n", error.c_str());
        return nullptr;
    }
    return backend;
}

} // namespace PacketFilter
