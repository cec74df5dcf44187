// The working part of one pipe object: its connections, the two threads that
// read them and deliver their events, and the advised sinks.
//
// Two threads share the work. Both wait on one epoll set in which every socket is
// armed for one report at a time, so a socket that becomes readable wakes one
// thread, which reads it, queues what it read, re-arms it and then delivers the
// event itself unless the other thread is delivering. So a delivery costs no
// hand-over between threads, and while one thread is in a slow sink the other
// goes on reading every connection, until the queue of undelivered events is
// full (1024 events or 16 MiB); then reading pauses until the sink catches up.
// Events are delivered one at a time, in the order they were read.
//
// A server bounds what its peers cost (platform/sockets/pipes.h PipeLimits): a
// connection over the caps is closed at accept, unheard; one that rests in the
// middle of a frame past the frame time-out is dropped (the threads look once a
// second while some connection holds a frame in part, and sleep untimed
// otherwise); and a reader's buffer grows with what has arrived.
#pragma once

#include "platform/loader/com.h"
#include "platform/sockets/pipes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace IpcLib {

using Platform::DWORD;
using Platform::HRESULT;
using Platform::LONG;

// Dispatch ids of the events, the same for both event interfaces.
constexpr Platform::DISPID kConnected = 1;
constexpr Platform::DISPID kDisconnected = 2;
constexpr Platform::DISPID kMessage = 3;

struct Event {
    Platform::DISPID kind = 0;
    LONG client = 0;
    std::u16string text;
};

class Hub;

// The sinks advised on one object's connection point.
class Sinks {
public:
    explicit Sinks(const Platform::IID& eventIid, const Hub* hub) : eventIid_(eventIid), hub_(hub) {}
    ~Sinks();

    HRESULT Advise(Platform::IUnknown* sink, DWORD* cookie);
    // Waits for a running delivery unless called from the hub's own thread.
    HRESULT Unadvise(DWORD cookie);
    // withClient: the event's arguments start with the client number.
    void Fire(const Event& event, bool withClient);

    const Platform::IID& EventIid() const { return eventIid_; }

private:
    const Platform::IID eventIid_;
    const Hub* hub_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::pair<DWORD, Platform::IDispatch*>> sinks_;
    DWORD nextCookie_ = 1;
    bool firing_ = false;
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    enum class Kind { Client, Server };

    Hub(Kind kind, const Platform::IID& eventIid);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    Sinks& EventSinks() { return sinks_; }

    // Server: listens on the pipe, with the limits of machine.ini [Pipes]. 0 or
    // a machine error code.
    DWORD Listen(const std::string& name);
    bool Listening() const;
    void SetPeers(Platform::PipePeers peers) { peers_.store(peers); }
    // Server: the credentials a client's connection carried when it was
    // accepted; false for no such connection.
    bool ClientCredentials(LONG id, Platform::PeerCredentials* peer) const;

    // Client: a new connection to the server of the pipe; it becomes the current one.
    DWORD Connect(const std::string& name);
    // The current connection of a client.
    LONG Current() const { return current_.load(); }

    // Sends one text on a connection. 0, 233 no such connection, 232 not
    // delivered (the connection is dropped), 87 over the frame limit.
    DWORD Send(LONG id, std::u16string_view text);
    // Ends a connection; its disconnected event follows. False when there is none.
    bool Close(LONG id);
    bool IsOpen(LONG id) const;
    std::vector<LONG> OpenConnections() const;

    // Stops the threads (they end on their own when called from one of them).
    // Called once, by the owning object when it goes.
    static void Shutdown(std::shared_ptr<Hub> hub);

    // Whether the calling thread is one of this hub's threads.
    bool OnOwnThread() const;

private:
    struct Connection {
        int fd = -1;
        LONG id = 0;
        Platform::PipeFrameReader reader; // used only by the thread its report woke
        Platform::PeerCredentials peer;   // a server's client: who connected
        // When the last bytes came while a frame is incomplete (steady clock,
        // nanoseconds); 0 while no frame is in part.
        std::atomic<std::int64_t> partialSince{0};
        std::mutex sendMutex;
        std::atomic<bool> closing{false};
        ~Connection();
    };

    // What a reading thread does with the epoll set once its events are queued.
    struct Arming {
        int op = 0; // EPOLL_CTL_ADD or EPOLL_CTL_MOD
        int fd = -1;
        std::uint64_t tag = 0;
    };

    void StartThreads();
    void Worker();
    // Waits for one ready socket and reads it: its events into out, what to
    // arm afterwards into arm.
    void ReadOnce(std::vector<Event>& out, std::vector<Arming>& arm);
    void Accept(std::vector<Event>& out, std::vector<Arming>& arm);
    void ReadConnection(LONG id, std::vector<Event>& out, std::vector<Arming>& arm);
    void Arm(const Arming& arming) const;
    void Wake();
    void Push(Event event);
    void Drop(LONG id, std::vector<Event>& out);
    // Whether a new connection of the user fits the caps (connectionsMutex_ held).
    bool RoomFor(unsigned uid) const;
    // Drops the connections that rest in the middle of a frame past the time-out.
    void Sweep();

    const Kind kind_;
    Sinks sinks_;
    std::atomic<Platform::PipePeers> peers_{Platform::PipePeers::MachineUsers};
    Platform::PipeLimits limits_; // set by Listen before the threads run
    std::atomic<std::int64_t> lastSweep_{0};
    std::atomic<int> partials_{0}; // connections holding a frame in part
    int wakeFd_ = -1;
    int epollFd_ = -1;

    mutable std::mutex connectionsMutex_;
    std::map<LONG, std::shared_ptr<Connection>> connections_;
    std::map<unsigned, int> perUser_; // a server's connections by the peer's uid
    LONG nextId_ = 1;
    std::atomic<LONG> current_{0};
    int listenFd_ = -1;
    Platform::PipeFile listenFile_;
    std::string name_;

    std::mutex mutex_; // the queue and the roles of the threads
    std::condition_variable changed_;
    std::deque<Event> queue_;
    std::size_t queueBytes_ = 0;
    int pausedReaders_ = 0; // threads waiting for room in the queue
    bool dispatching_ = false;
    bool stop_ = false;
    bool started_ = false;
    std::thread threads_[2]; // each keeps the hub alive while it runs
};

} // namespace IpcLib
