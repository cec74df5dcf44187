// The nfqueue backend: the host's outgoing TCP openings and first data
// packets, queued by the firewall rules of firewall.cpp to our queue, shown to
// the client as frames of one adapter, "NFQUEUE". A packet passed on gets
// ACCEPT, one taken and not passed on DROP. While a client has claimed the
// queue's socket (PKF_GetPacketDescriptor), its own thread wakes on the socket
// and takes the packets from it in ReadPacket; otherwise a thread of the
// backend reads the socket and puts the packets on the adapter.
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
#include <atomic>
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
            stopping_.store(true);
            WakeThread();
            thread_.join();
        }
        // What is still held passes; the queue itself lets go of the rest.
        adapter_.PassAll();
        if (queue_ != nullptr)
            nfq_destroy_queue(queue_);
        if (handle_ != nullptr)
            nfq_close(handle_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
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
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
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

    int Claim(FrameQueue&) override {
        claimed_.store(true);
        WakeThread();
        return nfq_fd(handle_);
    }

    void Unclaim(FrameQueue&) override {
        if (claimed_.exchange(false))
            WakeThread();
    }

    void Pump(FrameQueue&) override {
        if (!claimed_.load())
            return;
        std::lock_guard<std::mutex> guard(readLock_);
        pumping_ = true;
        put_ = false;
        // A bound, so that a flood cannot keep the caller here.
        for (int turn = 0; turn < 64 && !put_; ++turn) {
            ssize_t n = ::recv(nfq_fd(handle_), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0)
                nfq_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
            else if (n == 0 || (errno != EINTR && errno != ENOBUFS))
                break;
        }
        pumping_ = false;
    }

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
        // A packet taken by the client's own ReadPacket needs no signal.
        self->adapter_.Put(std::move(frame), !self->pumping_);
        self->put_ = true;
        return 0;
    }

    void Verdict(std::uint32_t id, std::uint32_t verdict) {
        std::lock_guard<std::mutex> guard(verdictLock_);
        nfq_set_verdict(queue_, id, verdict, 0, nullptr);
    }

    void WakeThread() {
        std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
            // A full counter wakes the thread already.
        }
    }

    // Reads the socket while no client has claimed it.
    void Serve(int fd) {
        while (!stopping_.load()) {
            const bool claimed = claimed_.load();
            pollfd polls[2] = {{wakeFd_, POLLIN, 0}, {claimed ? -1 : fd, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                break;
            if (polls[0].revents != 0) {
                std::uint64_t count;
                if (::read(wakeFd_, &count, sizeof count) < 0) {
                }
                continue;
            }
            if ((polls[1].revents & POLLIN) == 0)
                continue;
            std::lock_guard<std::mutex> guard(readLock_);
            if (claimed_.load())
                continue; // the client took the socket over meanwhile
            ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0)
                nfq_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
            // ENOBUFS: the kernel dropped messages; the packets behind them wait
            // in the queue (or passed, with the fail-open flag) and come again.
        }
    }

    FrameQueue adapter_;
    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::uint16_t queueNumber_ = kDefaultQueue;
    bool rulesInstalled_ = false;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> claimed_{false};
    std::thread thread_;
    std::mutex verdictLock_;
    std::mutex readLock_; // the socket's reading: the buffer and the two flags below
    std::vector<char> buffer_ = std::vector<char>(0xFFFF + 4096);
    bool pumping_ = false; // a client's ReadPacket is reading
    bool put_ = false;     // a packet reached the adapter in this turn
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
