#include "ipclib/hub.h"

#include "platform/base/errors.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace IpcLib {

namespace {

using namespace Platform;

// Undelivered events that pause reading.
constexpr std::size_t kMaxQueuedEvents = 1024;
// Counted as two bytes per UTF-16 unit. Worker tests it before a reading turn, so the events of
// that turn can still take the queue over the limit.
constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// Frames read from one connection per turn, so that one busy peer does not
// starve the others.
constexpr int kFramesPerTurn = 32;
// How long a send waits for a peer that does not read.
constexpr auto kSendTimeout = std::chrono::seconds(5);

// How often a server's threads look for connections resting in a frame.
constexpr auto kSweepPeriod = std::chrono::seconds(1);

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set by Worker at the start of its thread and null on threads that are not workers, which is how
// OnOwnThread recognises a call made from inside a sink.
thread_local const Hub* currentHub = nullptr;

// The tags of the epoll set beside the connections' numbers (which count up from 1).
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
// The two tags are the highest 64-bit values, so a positive LONG widened to 64 bits cannot equal
// either.
constexpr std::uint64_t kListenTag = kWakeTag - 1;

// Low byte first whatever the machine's byte order: the unit 0x20AC becomes the bytes AC 20.
std::string ToWire(std::u16string_view text) {
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return bytes;
}

// Halving the size would lose an odd last byte, so ReadConnection refuses odd frames first. The
// casts to unsigned char keep a byte such as AC from being sign-extended into the upper half: AC
// 20 gives 0x20AC again.
std::u16string FromWire(const std::string& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return text;
}

} // namespace

Sinks::~Sinks() {
    for (auto& [cookie, sink] : sinks_)
        sink->Release();
}

HRESULT Sinks::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr)
        return E_POINTER;
    // The reference QueryInterface returns is the one the list keeps, until Unadvise or the
    // destructor releases it. The call is made before locking, so a sink that calls back into this
    // object from there does not deadlock.
    IDispatch* dispatch = nullptr;
    if (Failed(sink->QueryInterface(eventIid_, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(mutex_);
    *cookie = nextCookie_++;
    sinks_.emplace_back(*cookie, dispatch);
    return S_OK;
}

HRESULT Sinks::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        std::unique_lock lock(mutex_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->first == cookie) {
                sink = it->second;
                sinks_.erase(it);
                break;
            }
        }
        if (sink == nullptr)
            return CONNECT_E_NOCONNECTION;
        // A delivery may have copied this sink before the erase, so an outside caller waits for it
        // to end and then gets no more calls under this cookie. A hub thread may itself be inside
        // that delivery and would wait for itself.
        if (!hub_->OnOwnThread())
            idle_.wait(lock, [&] { return !firing_; });
    }
    // Released outside the lock, because the last Release can run the sink's destructor, which may
    // call back into this object.
    sink->Release();
    return S_OK;
}

// Calls a snapshot of the sinks with the lock released, so a sink may advise or unadvise during
// its own event; the extra reference keeps it valid until its call is done. A single firing_ flag
// is enough because Worker runs one delivery at a time.
void Sinks::Fire(const Event& event, bool withClient) {
    std::vector<IDispatch*> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& [cookie, sink] : sinks_) {
            sink->AddRef();
            targets.push_back(sink);
        }
        firing_ = true;
    }
    // Arguments last first: (client, text) -> [text, client].
    VARIANT arguments[2];
    // A server's message from client 7 gives arguments[0] = text, arguments[1] = 7 and count 2;
    // its connected event gives arguments[0] = 7 and count 1. A client's connected event has count
    // 0.
    unsigned count = 0;
    if (event.kind == kMessage) {
        arguments[count].vt = VT_BSTR;
        arguments[count].bstrVal = SysAllocString(std::u16string_view(event.text));
        ++count;
    }
    if (withClient) {
        arguments[count].vt = VT_I4;
        arguments[count].lVal = event.client;
        ++count;
    }
    for (IDispatch* sink : targets) {
        DISPPARAMS params;
        params.rgvarg = count > 0 ? arguments : nullptr;
        params.cArgs = count;
        // The result is ignored, so a sink that fails does not keep the event from the next one.
        sink->Invoke(event.kind, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }
    // The text is allocated once and lent to every sink, so it is freed after the last call.
    for (unsigned i = 0; i < count; ++i)
        VariantClear(&arguments[i]);
    {
        std::lock_guard lock(mutex_);
        firing_ = false;
    }
    idle_.notify_all();
}

Hub::Connection::~Connection() {
    if (fd >= 0)
        ::close(fd);
}

// The threads are not started here: shared_from_this needs a shared_ptr that already owns the hub.
Hub::Hub(Kind kind, const IID& eventIid) : kind_(kind), sinks_(eventIid, this) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The wake stays armed: a stop wakes every thread.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake);
}

// A running worker holds a reference to the hub, so none is using these descriptors by now. The
// last reference may be a worker's own, in which case this runs on that thread.
Hub::~Hub() {
    connections_.clear();
    if (listenFd_ >= 0) {
        RemovePipe(name_, listenFile_);
        ::close(listenFd_);
    }
    if (epollFd_ >= 0)
        ::close(epollFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

bool Hub::OnOwnThread() const {
    return currentHub == this;
}

// Adds one to the eventfd's counter, which stays readable until a thread reads it. A counter too
// full to take the write is readable already, so the result does not matter.
void Hub::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Both Listen and Connect come here, and started_ makes the second call do nothing. Worker needs
// the same lock, so neither thread enters its loop before both are stored.
void Hub::StartThreads() {
    std::lock_guard lock(mutex_);
    if (started_ || stop_)
        return;
    started_ = true;
    for (std::thread& thread : threads_)
        thread = std::thread([self = shared_from_this()] { self->Worker(); });
}

void Hub::Shutdown(std::shared_ptr<Hub> hub) {
    {
        // Set under the lock so that a worker cannot test stop_, miss the notification and then
        // sleep on changed_.
        std::lock_guard lock(hub->mutex_);
        hub->stop_ = true;
    }
    hub->changed_.notify_all();
    hub->Wake();
    // A thread cannot join itself, so a call from inside a sink detaches both workers, which end
    // when they see stop_. From elsewhere the joins also wait for a running delivery to return.
    const bool own = hub->OnOwnThread();
    for (std::thread& thread : hub->threads_) {
        if (!thread.joinable())
            continue;
        if (own)
            thread.detach();
        else
            thread.join();
    }
}

DWORD Hub::Listen(const std::string& name) {
    {
        std::lock_guard lock(connectionsMutex_);
        if (listenFd_ >= 0)
            return ERROR_SUCCESS;
        int fd = -1;
        if (DWORD error = ListenPipe(name, &fd, &listenFile_, peers_.load()); error != ERROR_SUCCESS)
            return error;
        limits_ = ReadPipeLimits();
        listenFd_ = fd;
        name_ = name;
    }
    StartThreads();
    Arm(Arming{EPOLL_CTL_ADD, listenFd_, kListenTag});
    return ERROR_SUCCESS;
}

bool Hub::ClientCredentials(LONG id, PeerCredentials* peer) const {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(id);
    if (kind_ != Kind::Server || found == connections_.end())
        return false;
    *peer = found->second->peer;
    return true;
}

bool Hub::Listening() const {
    std::lock_guard lock(connectionsMutex_);
    return listenFd_ >= 0;
}

DWORD Hub::Connect(const std::string& name) {
    int fd = -1;
    if (DWORD error = ConnectPipe(name, &fd); error != ERROR_SUCCESS)
        return error;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    StartThreads();
    {
        // Push takes mutex_ inside this scope, so code that holds mutex_ must not take
        // connectionsMutex_. A sink that looks up the new number during the connected event waits
        // until the map has it.
        std::lock_guard lock(connectionsMutex_);
        connection->id = nextId_++;
        Push(Event{kConnected, connection->id, {}});
        connections_.emplace(connection->id, connection);
        current_.store(connection->id);
    }
    // The connected event is queued before a reading thread can see the
    // connection, so it comes before the connection's first message.
    Arm(Arming{EPOLL_CTL_ADD, fd, static_cast<std::uint64_t>(connection->id)});
    return ERROR_SUCCESS;
}

DWORD Hub::Send(LONG id, std::u16string_view text) {
    if (text.size() * 2 > kMaxPipeFrame)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Connection> connection;
    {
        // The copied pointer keeps the descriptor open during the send even if Drop removes the
        // connection meanwhile.
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(id);
        if (found != connections_.end() && !found->second->closing.load())
            connection = found->second;
    }
    if (connection == nullptr)
        return ERROR_PIPE_NOT_CONNECTED;
    const std::string bytes = ToWire(text);
    // One sender at a time, or frames would interleave. The deadline is computed after the lock is
    // obtained, so time spent waiting for another sender does not count against it.
    std::lock_guard lock(connection->sendMutex);
    if (SendPipeFrame(connection->fd, bytes, std::chrono::steady_clock::now() + kSendTimeout))
        return ERROR_SUCCESS;
    // A peer that does not take its messages is dropped: a half-sent frame
    // would garble everything after it.
    connection->closing.store(true);
    ::shutdown(connection->fd, SHUT_RDWR);
    return ERROR_NO_DATA;
}

// The exchange lets one caller win; a second one gets false. The connection stays in the map until
// Drop removes it, but Send and IsOpen treat it as gone from here on.
bool Hub::Close(LONG id) {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second->closing.exchange(true))
        return false;
    // The reading thread sees the end and delivers the disconnected event.
    ::shutdown(found->second->fd, SHUT_RDWR);
    return true;
}

bool Hub::IsOpen(LONG id) const {
    std::lock_guard lock(connectionsMutex_);
    auto found = connections_.find(id);
    return found != connections_.end() && !found->second->closing.load();
}

std::vector<LONG> Hub::OpenConnections() const {
    std::vector<LONG> ids;
    std::lock_guard lock(connectionsMutex_);
    for (const auto& [id, connection] : connections_)
        if (!connection->closing.load())
            ids.push_back(id);
    return ids;
}

// The wake brings a thread blocked in epoll_wait back to Worker's loop, where it finds the event.
void Hub::Push(Event event) {
    {
        std::lock_guard lock(mutex_);
        queueBytes_ += event.text.size() * 2;
        queue_.push_back(std::move(event));
    }
    Wake();
}

void Hub::Drop(LONG id, std::vector<Event>& out) {
    std::shared_ptr<Connection> gone;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(id);
        if (found == connections_.end())
            return;
        gone = std::move(found->second);
        connections_.erase(found);
        if (kind_ == Kind::Server) {
            auto count = perUser_.find(gone->peer.uid);
            if (count != perUser_.end() && --count->second <= 0)
                perUser_.erase(count);
        }
    }
    gone->closing.store(true);
    if (gone->partialSince.exchange(0) != 0)
        --partials_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, gone->fd, nullptr);
    out.push_back(Event{kDisconnected, id, {}});
}

// EPOLLONESHOT silences the socket after one report until it is armed again with EPOLL_CTL_MOD,
// which keeps two threads from reading the same connection.
void Hub::Arm(const Arming& arming) const {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = arming.tag;
    ::epoll_ctl(epollFd_, arming.op, arming.fd, &event);
}

void Hub::ReadOnce(std::vector<Event>& out, std::vector<Arming>& arm) {
    // Timed only while some connection holds a frame in part.
    const bool sweeps = kind_ == Kind::Server && limits_.frameTimeoutSeconds > 0 && partials_.load() > 0;
    epoll_event ready;
    const int got = ::epoll_wait(epollFd_, &ready, 1, sweeps ? 1000 : -1);
    if (sweeps) {
        // One thread looks, once a period, busy or not.
        const std::int64_t now = NowNs();
        std::int64_t last = lastSweep_.load();
        if (now - last >= std::chrono::nanoseconds(kSweepPeriod).count() &&
            lastSweep_.compare_exchange_strong(last, now))
            Sweep();
    }
    if (got != 1)
        return;
    if (ready.data.u64 == kWakeTag) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    } else if (ready.data.u64 == kListenTag) {
        Accept(out, arm);
    } else {
        ReadConnection(static_cast<LONG>(ready.data.u64), out, arm);
    }
}

void Hub::Accept(std::vector<Event>& out, std::vector<Arming>& arm) {
    int listenFd;
    {
        std::lock_guard lock(connectionsMutex_);
        listenFd = listenFd_;
    }
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        // A peer that may not use the pipe never becomes a client, nor one
        // over the caps (closed unheard: the peer sees the end at once).
        auto connection = std::make_shared<Connection>();
        if (!ReadPeerCredentials(fd, &connection->peer) ||
            !PipePeerAllowed(connection->peer, peers_.load())) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(connectionsMutex_);
            if (!RoomFor(connection->peer.uid)) {
                ::close(fd);
                continue;
            }
            connection->fd = fd;
            connection->id = nextId_++;
            connections_.emplace(connection->id, connection);
            ++perUser_[connection->peer.uid];
        }
        out.push_back(Event{kConnected, connection->id, {}});
        arm.push_back(Arming{EPOLL_CTL_ADD, fd, static_cast<std::uint64_t>(connection->id)});
    }
    arm.push_back(Arming{EPOLL_CTL_MOD, listenFd, kListenTag});
}

void Hub::ReadConnection(LONG id, std::vector<Event>& out, std::vector<Arming>& arm) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionsMutex_);
        auto found = connections_.find(id);
        if (found == connections_.end())
            return;
        connection = found->second;
    }
    // Armed for one report, the connection is read by this thread only. A turn
    // ends after kFramesPerTurn frames, but never with whole frames left in the
    // reader's buffer, which no report of the socket would bring back.
    for (int frames = 0; frames < kFramesPerTurn || connection->reader.FrameBuffered(); ++frames) {
        std::string frame;
        const PipeFrameReader::Status status = connection->reader.Read(connection->fd, &frame);
        if (status == PipeFrameReader::Status::NeedMore)
            break;
        // A text is whole UTF-16 units: an odd frame is no message.
        if (status != PipeFrameReader::Status::Frame || frame.size() % 2 != 0) {
            Drop(id, out);
            return;
        }
        out.push_back(Event{kMessage, id, FromWire(frame)});
        // Told again when more arrives: no read just to hear that nothing has.
        if (connection->reader.Drained())
            break;
    }
    // Bytes came: a frame in part rests from now.
    const std::int64_t since = connection->reader.Partial() ? NowNs() : 0;
    const std::int64_t was = connection->partialSince.exchange(since);
    if ((was == 0) != (since == 0))
        partials_ += since != 0 ? 1 : -1;
    // After a full turn the connection is still readable and is reported again.
    arm.push_back(Arming{EPOLL_CTL_MOD, connection->fd, static_cast<std::uint64_t>(id)});
}

bool Hub::RoomFor(unsigned uid) const {
    const auto total = static_cast<int>(connections_.size());
    if (total >= limits_.maxConnections)
        return false;
    if (IsAgentUser(uid))
        return true;
    // The last eighth is kept for root and the server's own user.
    if (total >= limits_.maxConnections - limits_.maxConnections / 8)
        return false;
    auto count = perUser_.find(uid);
    return count == perUser_.end() || count->second < limits_.maxPerUser;
}

void Hub::Sweep() {
    const std::int64_t now = NowNs();
    const std::int64_t limit =
        std::chrono::nanoseconds(std::chrono::seconds(limits_.frameTimeoutSeconds)).count();
    std::vector<std::shared_ptr<Connection>> resting;
    {
        std::lock_guard lock(connectionsMutex_);
        for (const auto& [id, connection] : connections_) {
            const std::int64_t since = connection->partialSince.load();
            if (since != 0 && now - since > limit && !connection->closing.load())
                resting.push_back(connection);
        }
    }
    for (const auto& connection : resting) {
        // Bytes that wait unread (reading is paused for a slow sink) are no rest.
        int unread = 0;
        if (::ioctl(connection->fd, FIONREAD, &unread) == 0 && unread > 0)
            continue;
        // The reading thread sees the end and delivers the disconnected event.
        if (!connection->closing.exchange(true))
            ::shutdown(connection->fd, SHUT_RDWR);
    }
}

void Hub::Worker() {
    currentHub = this;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Delivery comes before reading, and dispatching_ reserves it for one thread, which keeps
        // the events in order. The lock is released around Fire so that the other thread can go on
        // queueing and the sink can call the hub.
        if (!dispatching_ && !queue_.empty()) {
            dispatching_ = true;
            Event event = std::move(queue_.front());
            queue_.pop_front();
            queueBytes_ -= event.text.size() * 2;
            if (pausedReaders_ > 0)
                changed_.notify_all();
            lock.unlock();
            sinks_.Fire(event, kind_ == Kind::Server);
            lock.lock();
            dispatching_ = false;
            continue;
        }
        // Reached with a full queue only while the other thread is delivering. That thread
        // notifies when it takes its next event, and the loop then tests everything afresh, so a
        // spurious wake does no harm.
        if (queue_.size() >= kMaxQueuedEvents || queueBytes_ >= kMaxQueuedBytes) {
            ++pausedReaders_;
            changed_.wait(lock);
            --pausedReaders_;
            continue;
        }
        lock.unlock();
        std::vector<Event> events;
        std::vector<Arming> arm;
        ReadOnce(events, arm);
        lock.lock();
        // No wake is needed: this thread goes round the loop and delivers, or the delivering
        // thread finds the events when its sinks return.
        for (Event& event : events) {
            queueBytes_ += event.text.size() * 2;
            queue_.push_back(std::move(event));
        }
        // Armed again only once its events are queued, so that the other
        // thread cannot queue a connection's later messages before them.
        if (!arm.empty()) {
            lock.unlock();
            for (const Arming& arming : arm)
                Arm(arming);
            lock.lock();
        }
    }
    lock.unlock();
    // The other thread may be waiting for the wake this one took.
    Wake();
}

} // namespace IpcLib
