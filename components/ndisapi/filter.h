// Inside the packet-filter library: the adapters' frame queues, which both
// backends share, and the backends themselves.
#pragma once

#include "ndisapi/ndisapi.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace PacketFilter {

// What became of a frame.
enum class Fate { Passed, Dropped, NotFiltered };

// One frame waiting for the client, and whom to tell what became of it.
struct QueuedFrame {
    std::uint32_t direction = PKF_DIRECTION_SENT;
    std::vector<std::uint8_t> data; // from the Ethernet header on, at most PKF_MAX_FRAME bytes
    std::function<void(Fate)> resolve;
};

// The queue of one adapter. A producer thread (the backend) puts frames in; the
// client takes them (Read) and passes them on (Pass). A frame taken and not
// passed on is dropped when the client takes the next one or flushes. Every
// frame is resolved exactly once.
class FrameQueue {
public:
    explicit FrameQueue(std::string name) : name_(std::move(name)) {}
    // Passes whatever is still held.
    ~FrameQueue();

    const std::string& Name() const { return name_; }

    // Queues a frame and signals the event (unless signal is false: the client
    // is putting it itself); resolves it at once as not filtered when the
    // direction is not tunnelled.
    void Put(QueuedFrame frame, bool signal = true);

    void SetMode(std::uint32_t mode);
    void SetEvent(int eventFd);
    bool Read(PKF_FRAME_BUFFER& buffer);
    // Passes on the taken frame of that id; false when there is none.
    bool Pass(std::uint64_t id);
    // Drops every frame waiting or taken.
    void Flush();
    // Resolves every frame held as passed (when the filter closes).
    void PassAll();

private:
    struct Held {
        std::uint64_t id;
        QueuedFrame frame;
    };
    void Signal();

    std::string name_;
    std::mutex lock_;
    std::uint32_t mode_ = 0;
    int eventFd_ = -1;
    std::deque<QueuedFrame> waiting_;
    std::vector<Held> taken_;
    std::uint64_t nextId_ = 1;
};

// A backend: the adapters and what feeds them.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<FrameQueue*> Adapters() = 0;

    // A client that waits on the adapter's descriptor itself: the descriptor
    // that turns readable when frames arrive, which the client's ReadPacket
    // then drains (Pump) in its own thread, so that no thread of the backend
    // stands between a packet and its verdict. -1 when the backend has none.
    // The claim lasts until the adapter's event is detached (Unclaim).
    virtual int Claim(FrameQueue& /*adapter*/) { return -1; }
    virtual void Unclaim(FrameQueue& /*adapter*/) {}
    // Puts what the claimed descriptor holds onto the adapter, until one frame
    // is there or nothing more is ready.
    virtual void Pump(FrameQueue& /*adapter*/) {}
};

// The backend that machine.ini [Drivers] Network of the machine root names,
// started: sim (also when missing), nfqueue or none, in any case; null for none.
// Null with the reason in *error when the name is none of these or the backend
// cannot start (the reason left empty when the backend has told it on standard
// error already).
std::unique_ptr<Backend> MakeBackend(std::string* error);

// The backends, started; null when they cannot start: the simulated adapter
// tells why on standard error, the nfqueue backend in *error.
std::unique_ptr<Backend> StartSim();
std::unique_ptr<Backend> StartNfqueue(std::string* error);

// The firewall rules of the nfqueue backend (iptables and ip6tables).
namespace Firewall {
// The chain of a queue: MORVIK-NDIS-<queue>.
std::string ChainName(std::uint16_t queue);
// Removes the chain of the queue (and the jump to it) from both tables, then
// adds it: the openings and data packets of the connections this machine
// opens, and UDP to port 443, never the loopback. failOpen
// lets the packets pass while nobody reads the queue. False with the reason
// in *error.
bool Install(std::uint16_t queue, bool failOpen, std::string* error);
// Removes the chain of the queue; false with the reason when a table could not be changed.
bool Remove(std::uint16_t queue, std::string* error);
// Removes every MORVIK-NDIS-* chain: the number removed, or -1 with the reason.
int RemoveAll(std::string* error);
} // namespace Firewall

} // namespace PacketFilter
