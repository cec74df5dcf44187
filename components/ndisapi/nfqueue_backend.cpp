// The nfqueue backend: the host's outgoing TCP openings and data packets (and
// UDP to port 443), queued by the firewall rules of firewall.cpp to our queue,
// shown to the client as frames of one adapter, "NFQUEUE"; a packet longer
// than a frame as the segments it stands for. A packet passed on gets
// ACCEPT, one taken and not passed on DROP. While a client has claimed the
// queue's socket (PKF_GetPacketDescriptor), its own thread wakes on the socket
// and takes the packets from it in ReadPacket; otherwise a thread of the
// backend reads the socket and puts the packets on the adapter.
#include "ndisapi/filter.h"

#include "platform/base/text.h"
#include "platform/machine/profile.h"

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
#include <memory>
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

// A TCP packet longer than a frame (the kernel hands whole GSO packets over)
// as the segments it stands for, each a frame with the packet's headers, its
// sequence number and IP length set, and its part of the data: the client sees
// every byte of the connection. Nothing when the packet is no plain TCP one
// (IPv4 or IPv6 without extension headers) or fits in one frame.
std::vector<std::vector<std::uint8_t>> SplitFrames(const unsigned char* packet, std::size_t length) {
    constexpr std::size_t kRoom = PKF_MAX_FRAME - kEthernetHeader;
    if (length <= kRoom || length < 20)
        return {};
    const bool six = (packet[0] >> 4) == 6;
    std::size_t ipHeader = 0;
    if (six && length >= 40 && packet[6] == 6)
        ipHeader = 40;
    else if (!six && (packet[0] >> 4) == 4 && packet[9] == 6)
        ipHeader = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    else
        return {};
    if (ipHeader < 20 || length < ipHeader + 20)
        return {};
    const unsigned char* tcp = packet + ipHeader;
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || ipHeader + tcpHeader >= std::min(length, kRoom))
        return {};
    const std::size_t headers = ipHeader + tcpHeader;
    // A GSO packet's IP length may be 0 or hold only the first segment's: the
    // packet's own size counts.
    const std::size_t data = length - headers;
    const std::size_t room = kRoom - headers;
    const std::uint32_t sequence = static_cast<std::uint32_t>(tcp[4]) << 24 |
                                   static_cast<std::uint32_t>(tcp[5]) << 16 |
                                   static_cast<std::uint32_t>(tcp[6]) << 8 | tcp[7];
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve((data + room - 1) / room);
    for (std::size_t at = 0; at < data; at += room) {
        const std::size_t part = std::min(room, data - at);
        std::vector<std::uint8_t>& frame = frames.emplace_back(kEthernetHeader + headers + part);
        frame[0] = 0x02; // as MakeFrame
        frame[6] = 0x02;
        frame[11] = 0x01;
        frame[12] = six ? 0x86 : 0x08;
        frame[13] = six ? 0xDD : 0x00;
        std::memcpy(frame.data() + kEthernetHeader, packet, headers);
        std::memcpy(frame.data() + kEthernetHeader + headers, packet + headers + at, part);
        std::uint8_t* ip = frame.data() + kEthernetHeader;
        if (six) {
            const std::size_t payload = tcpHeader + part;
            ip[4] = static_cast<std::uint8_t>(payload >> 8);
            ip[5] = static_cast<std::uint8_t>(payload);
        } else {
            const std::size_t total = headers + part;
            ip[2] = static_cast<std::uint8_t>(total >> 8);
            ip[3] = static_cast<std::uint8_t>(total);
        }
        std::uint8_t* header = ip + ipHeader;
        const std::uint32_t here = sequence + static_cast<std::uint32_t>(at);
        header[4] = static_cast<std::uint8_t>(here >> 24);
        header[5] = static_cast<std::uint8_t>(here >> 16);
        header[6] = static_cast<std::uint8_t>(here >> 8);
        header[7] = static_cast<std::uint8_t>(here);
        // SYN on the first part only; FIN and PSH on the last only.
        if (at != 0)
            header[13] &= static_cast<std::uint8_t>(~0x02);
        if (at + part < data)
            header[13] &= static_cast<std::uint8_t>(~0x09);
    }
    return frames;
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
        if (nfq_set_mode(queue_, NFQNL_COPY_PACKET, 0xFFFF) < 0 || nfq_set_queue_maxlen(queue_, 4096) < 0) {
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
        // A packet longer than a frame is shown as its segments; its verdict
        // waits for every one of them, and one dropped drops it.
        std::vector<std::vector<std::uint8_t>> frames =
            SplitFrames(payload, static_cast<std::size_t>(length));
        if (frames.empty())
            frames.push_back(MakeFrame(payload, static_cast<std::size_t>(length)));
        // One count for the frames of the packet, freed by the last to be resolved
        // (a plain pointer: the resolver then fits in the function object itself).
        struct Pending {
            NfqueueBackend* self;
            std::uint32_t id;
            std::atomic<std::size_t> left;
            std::atomic<bool> dropped{false};
        };
        auto* pending = new Pending{self, id, {frames.size()}};
        (void)queue;
        for (std::vector<std::uint8_t>& data : frames) {
            QueuedFrame frame;
            frame.direction = PKF_DIRECTION_SENT;
            frame.data = std::move(data);
            frame.resolve = [pending](Fate fate) {
                if (fate == Fate::Dropped)
                    pending->dropped = true;
                if (pending->left.fetch_sub(1) == 1) {
                    pending->self->Verdict(pending->id, pending->dropped ? NF_DROP : NF_ACCEPT);
                    delete pending;
                }
            };
            // A packet taken by the client's own ReadPacket needs no signal.
            self->adapter_.Put(std::move(frame), !self->pumping_);
        }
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

std::unique_ptr<Backend> StartNfqueue(std::string* error) {
    auto backend = std::make_unique<NfqueueBackend>();
    if (!backend->Start(error))
        return nullptr;
    return backend;
}

} // namespace PacketFilter
