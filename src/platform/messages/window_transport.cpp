// The transport of window messages between processes: each top-level window
// listens on a Unix socket in the machine root's windows/ folder. One listener
// thread per process accepts connections and gives each to its window's
// thread, which reads and answers the requests itself while it waits for
// messages (so a message costs no hand-over between threads). For a thread
// that is hung the listener reads them instead: a send that may not wait for a
// hung window is answered at once, the others wait in the thread's queue. A
// sender keeps its connections to the windows it talked to for the next
// message. The windows and queues themselves are window.cpp's: they are
// reached only through the LocalWindows it hands over.
//
// A request and its answer, in the machine's own byte order:
//   request: RequestHeader, then header.size bytes of payload
//   answer:  ReplyHeader, then header.size bytes (class, NUL, title for a description)
// A connection carries one request at a time; anything else drops it.
#include "platform/messages/window_transport.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/files/security.h"
#include "platform/machine/root.h"
#include "platform/sockets/socket_folder.h"
#include "platform/threads/thread.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace Platform::WindowDetail {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMagic = 0x4E57564Du; // "MVWN"
constexpr std::uint32_t kMaxPayload = 4u << 20;

enum RequestKind : std::uint32_t { kSend = 1, kPost = 2, kDescribe = 3 };
enum ReplyStatus : std::uint32_t { kDone = 0, kHung = 1, kNoWindow = 2 };

struct RequestHeader {
    std::uint32_t magic = kMagic;
    std::uint32_t kind = 0;
    std::uint32_t flags = 0;
    std::uint32_t message = 0;
    std::uint64_t target = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint64_t copyData = 0;
    std::uint32_t payloadKind = 0;
    std::uint32_t size = 0;
};
static_assert(sizeof(RequestHeader) == 56);

struct ReplyHeader {
    std::uint32_t magic = kMagic;
    std::uint32_t status = kDone;
    std::int64_t result = 0;
    std::uint32_t threadId = 0;
    std::uint32_t size = 0;
};
static_assert(sizeof(ReplyHeader) == 24);

// --- This process's windows, as window.cpp hands them over -------------------------

// Before SetLocalWindows: no window and no queue in this process yet.
class NoLocalWindows final : public LocalWindows {
public:
    std::shared_ptr<ConnectionSet> ConnectionsOf(std::uint32_t) override { return nullptr; }
    bool Describe(std::uint32_t, std::string&, std::string&, DWORD&) override { return false; }
    bool Post(std::uint32_t, UINT, WPARAM, LPARAM) override { return false; }
    Handoff Send(std::uint32_t, IncomingSend, bool, bool) override { return Handoff::NoWindow; }
    std::vector<std::shared_ptr<ConnectionSet>> HungConnections() override { return {}; }
    void CallerDescriptors(int& sent, int& connections) override { sent = connections = -1; }
    void ServeCaller() override {}
    void CallerWaiting(bool) override {}
};

std::atomic<LocalWindows*> localWindows{nullptr};

// Never destroyed, like the windows it stands for: the listener may still run
// while the process exits.
LocalWindows& Local() {
    if (LocalWindows* windows = localWindows.load(std::memory_order_acquire))
        return *windows;
    static auto* none = new NoLocalWindows;
    return *none;
}

// --- Socket names ---------------------------------------------------------------

// A socket is reached as /proc/self/fd/<folder>/<name>, which must fit a Unix
// socket address (108 bytes): the name stays within 80 bytes.
constexpr std::size_t kFieldsRoom = 61; // after "<pid>+<number>+"
constexpr std::size_t kPlainField = 30; // each field when both do not fit

bool PlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_' || c == '.';
}

std::string Encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (PlainByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Text::kHexDigits[c >> 4];
            out += Text::kHexDigits[c & 15];
        }
    }
    return out;
}

bool Decode(std::string_view field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        if (i + 2 >= field.size())
            return false;
        int high = Text::HexValue(field[i + 1]);
        int low = Text::HexValue(field[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// FNV-1a over the lower-case form, as 16 hex digits after "#".
std::string Hashed(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(Text::Lower(c));
        hash *= 1099511628211ull;
    }
    std::string out = "#";
    for (int shift = 60; shift >= 0; shift -= 4)
        out += Text::kHexDigits[(hash >> shift) & 15];
    return out;
}

std::string SocketName(DWORD pid, std::uint32_t serial, const std::string& className,
                       const std::string& title) {
    std::string cls = Encode(className);
    std::string ttl = Encode(title);
    if (cls.size() + 1 + ttl.size() > kFieldsRoom) {
        if (cls.size() > kPlainField)
            cls = Hashed(className);
        if (ttl.size() > kPlainField)
            ttl = Hashed(title);
    }
    return std::to_string(pid) + "+" + std::to_string(serial) + "+" + cls + "+" + ttl;
}

bool ParseNumber(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 10)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool ParseField(std::string_view field, std::string& out, bool& hashed) {
    hashed = !field.empty() && field[0] == '#';
    if (hashed) {
        out = std::string(field);
        return field.size() == 17;
    }
    return Decode(field, out);
}

bool ParseSocketName(std::string_view name, RemoteWindow& window) {
    std::size_t first = name.find('+');
    std::size_t second = first == std::string_view::npos ? first : name.find('+', first + 1);
    std::size_t third = second == std::string_view::npos ? second : name.find('+', second + 1);
    if (third == std::string_view::npos || name.find('+', third + 1) != std::string_view::npos)
        return false;
    std::uint64_t pid = 0, serial = 0;
    if (!ParseNumber(name.substr(0, first), pid) ||
        !ParseNumber(name.substr(first + 1, second - first - 1), serial) || pid == 0 || pid > INT_MAX ||
        serial == 0 || serial > 0xFFFFFFFFull)
        return false;
    if (!ParseField(name.substr(second + 1, third - second - 1), window.className, window.classHashed) ||
        !ParseField(name.substr(third + 1), window.title, window.titleHashed))
        return false;
    window.handle = MakeHandle(static_cast<DWORD>(pid), static_cast<std::uint32_t>(serial));
    window.socketName = std::string(name);
    return true;
}

// --- The folder -----------------------------------------------------------------

fs::path WindowsFolder() {
    return RootPath("windows");
}

bool ProcessGone(DWORD pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// --- The listener and the connections ---------------------------------------------

constexpr std::uint64_t kListeningBit = 1ull << 63;

struct Listening {
    int fd = -1;
    fs::path path;
};

// Accepts connections on the sockets of this process's windows and hands each
// to its window's thread; every half second it serves the connections of the
// threads that are hung, so a send that may not wait for them is answered.
struct Listener {
    std::mutex lock;
    pid_t pid = 0;
    int epoll = -1;
    std::map<std::uint32_t, Listening> listening;
};

Listener& TheListener() {
    static auto* listener = new Listener;
    return *listener;
}

void Arm(int epoll, int fd, std::uint64_t id, int operation) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    ::epoll_ctl(epoll, operation, fd, &event);
}

struct Connection {
    int fd = -1;
    std::uint32_t serial = 0;
    std::uint64_t id = 0;
    std::string buffer;
};

} // namespace

// The connections to the windows of one thread. Each is in the set's epoll with
// EPOLLONESHOT: whoever takes its event (the thread, or the listener for a hung
// thread) has it alone until the answer re-arms it.
class ConnectionSet {
public:
    ConnectionSet() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~ConnectionSet() {
        // Closing is enough: in a child made by fork these are copies, and the
        // epoll is shared with the parent, which must keep its registrations.
        for (auto& [id, connection] : connections)
            ::close(connection->fd);
        if (epoll >= 0)
            ::close(epoll);
    }
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    const int epoll;
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t nextId = 1;
};

namespace {

// Answers on a connection and lets its next request be read.
void Answer(int epoll, int fd, std::uint64_t id, const ReplyHeader& header, const std::string& data) {
    std::string frame(sizeof header + data.size(), '\0');
    std::memcpy(frame.data(), &header, sizeof header);
    std::memcpy(frame.data() + sizeof header, data.data(), data.size());
    if (!SocketDetail::SendAll(fd, frame.data(), frame.size(),
                               Clock::now() + std::chrono::milliseconds(1000)))
        ::shutdown(fd, SHUT_RDWR); // its next reader sees the end and closes it
    Arm(epoll, fd, id, EPOLL_CTL_MOD);
}

void Drop(ConnectionSet& set, std::uint64_t id) {
    std::lock_guard<std::mutex> guard(set.lock);
    auto found = set.connections.find(id);
    if (found == set.connections.end())
        return;
    ::epoll_ctl(set.epoll, EPOLL_CTL_DEL, found->second->fd, nullptr);
    ::close(found->second->fd);
    set.connections.erase(found);
}

// Gives a connection accepted on a window's socket to the window's thread;
// false when the window has gone.
bool Adopt(std::uint32_t serial, int fd) {
    std::shared_ptr<ConnectionSet> found = Local().ConnectionsOf(serial);
    if (!found)
        return false;
    ConnectionSet& set = *found;
    std::lock_guard<std::mutex> guard(set.lock);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->serial = serial;
    connection->id = set.nextId++;
    set.connections[connection->id] = connection;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = connection->id;
    if (::epoll_ctl(set.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        set.connections.erase(connection->id);
        return false;
    }
    return true;
}

void AcceptOn(Listener& listener, std::uint32_t serial) {
    std::lock_guard<std::mutex> guard(listener.lock);
    auto found = listener.listening.find(serial);
    if (found == listener.listening.end())
        return;
    for (;;) {
        int fd = ::accept4(found->second.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (!PeerIsAgentUser(fd) || !Adopt(serial, fd))
            ::close(fd);
    }
}

// Handles one complete request: on the window's thread (owner) at once, else
// as the listener does for a hung thread.
void Handle(const std::shared_ptr<ConnectionSet>& set, Connection& connection, const RequestHeader& request,
            std::string payload, bool owner) {
    const int epoll = set->epoll;
    const int fd = connection.fd;
    const std::uint64_t id = connection.id;
    ReplyHeader reply;
    HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(request.target));
    if (HandlePid(target) != GetCurrentProcessId() || HandleSerial(target) != connection.serial) {
        reply.status = kNoWindow;
        Answer(epoll, fd, id, reply, {});
        return;
    }
    switch (request.kind) {
    case kDescribe: {
        std::string className, title;
        DWORD thread = 0;
        std::string data;
        if (Local().Describe(connection.serial, className, title, thread)) {
            reply.threadId = thread;
            data = className + '\0' + title;
            reply.size = static_cast<std::uint32_t>(data.size());
        } else {
            reply.status = kNoWindow;
        }
        Answer(epoll, fd, id, reply, data);
        return;
    }
    case kPost: {
        // Answered before it is queued: once queued, the window's thread may
        // handle it and end the process before an answer written afterwards.
        std::string className, title;
        DWORD thread = 0;
        bool exists = Local().Describe(connection.serial, className, title, thread);
        reply.status = exists ? kDone : kNoWindow;
        Answer(epoll, fd, id, reply, {});
        if (exists)
            Local().Post(connection.serial, request.message, static_cast<WPARAM>(request.wParam),
                         static_cast<LPARAM>(request.lParam));
        return;
    }
    case kSend: {
        IncomingSend message;
        message.message = request.message;
        message.wParam = static_cast<WPARAM>(request.wParam);
        message.lParam = static_cast<LPARAM>(request.lParam);
        message.payload.kind = request.payloadKind;
        message.payload.copyData = request.copyData;
        message.payload.bytes = std::move(payload);
        if (message.payload.kind == kNoPayload &&
            (request.message == WM_COPYDATA || request.message == WM_SETTINGCHANGE ||
             request.message == WM_DEVICECHANGE))
            message.lParam = 0; // a pointer of another process means nothing here
        std::shared_ptr<ConnectionSet> keep = set;
        message.complete = [keep, fd, id](LRESULT result, bool delivered) {
            ReplyHeader answer;
            answer.status = delivered ? kDone : kNoWindow;
            answer.result = result;
            Answer(keep->epoll, fd, id, answer, {});
        };
        switch (Local().Send(connection.serial, std::move(message), owner,
                             (request.flags & SMTO_ABORTIFHUNG) != 0)) {
        case Handoff::Queued:
            return;
        case Handoff::Hung:
            reply.status = kHung;
            break;
        case Handoff::NoWindow:
            reply.status = kNoWindow;
            break;
        }
        Answer(epoll, fd, id, reply, {});
        return;
    }
    default:
        ::shutdown(fd, SHUT_RDWR);
        Arm(epoll, fd, id, EPOLL_CTL_MOD);
        return;
    }
}

void Serve(const std::shared_ptr<ConnectionSet>& set, std::uint64_t id, bool owner) {
    std::shared_ptr<Connection> found;
    {
        std::lock_guard<std::mutex> guard(set->lock);
        auto it = set->connections.find(id);
        if (it == set->connections.end())
            return;
        found = it->second;
    }
    Connection& connection = *found;
    char chunk[16384];
    bool ended = false;
    for (;;) {
        ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            connection.buffer.append(chunk, static_cast<std::size_t>(n));
            if (connection.buffer.size() > sizeof(RequestHeader) + kMaxPayload) {
                ended = true;
                break;
            }
            if (connection.buffer.size() >= sizeof(RequestHeader)) {
                // A whole request: its sender waits for the answer before it sends more.
                std::uint32_t size = 0;
                std::memcpy(&size, connection.buffer.data() + offsetof(RequestHeader, size), sizeof size);
                if (connection.buffer.size() == sizeof(RequestHeader) + size)
                    break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || errno != EAGAIN;
        break;
    }
    if (connection.buffer.size() >= sizeof(RequestHeader)) {
        RequestHeader request;
        std::memcpy(&request, connection.buffer.data(), sizeof request);
        if (request.magic != kMagic || request.size > kMaxPayload) {
            Drop(*set, id);
            return;
        }
        std::size_t total = sizeof request + request.size;
        if (connection.buffer.size() > total) {
            Drop(*set, id); // one request at a time
            return;
        }
        if (connection.buffer.size() == total) {
            std::string payload = connection.buffer.substr(sizeof request);
            connection.buffer.clear();
            if (ended) {
                Drop(*set, id);
                return;
            }
            Handle(set, connection, request, std::move(payload), owner);
            return;
        }
    }
    if (ended) {
        Drop(*set, id);
        return;
    }
    Arm(set->epoll, connection.fd, id, EPOLL_CTL_MOD);
}

constexpr int kHungCheckMs = 500;

void ListenerBody(Listener* listener, int epoll) {
    epoll_event events[32];
    auto nextCheck = Clock::now() + std::chrono::milliseconds(kHungCheckMs);
    for (;;) {
        int n = ::epoll_wait(epoll, events, 32, kHungCheckMs);
        if (n < 0 && errno != EINTR)
            return;
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            if ((id & kListeningBit) != 0)
                AcceptOn(*listener, static_cast<std::uint32_t>(id & 0xFFFFFFFFu));
        }
        if (Clock::now() >= nextCheck) {
            for (const auto& set : Local().HungConnections())
                ServeConnections(set, false);
            nextCheck = Clock::now() + std::chrono::milliseconds(kHungCheckMs);
        }
    }
}

// The listener of this process, started on first use. listener.lock held.
DWORD StartListenerLocked(Listener& listener) {
    if (listener.epoll >= 0 && listener.pid == ::getpid())
        return ERROR_SUCCESS;
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return ErrorFromErrno(errno);
    try {
        std::thread(ListenerBody, &listener, epoll).detach();
    } catch (const std::system_error&) {
        ::close(epoll);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    listener.epoll = epoll;
    listener.pid = ::getpid();
    return ERROR_SUCCESS;
}

// --- Connections of a sender -----------------------------------------------------

// The connections a thread keeps to the windows it has talked to.
struct ConnectionCache {
    pid_t pid = 0;
    std::map<std::uintptr_t, int> fds;
    ~ConnectionCache() {
        if (pid == ::getpid())
            for (auto& [window, fd] : fds)
                ::close(fd);
    }
    bool Has(HWND window) {
        Forget();
        return fds.count(reinterpret_cast<std::uintptr_t>(window)) != 0;
    }
    void Forget() {
        if (pid != ::getpid()) {
            // Copies of the parent's connections: never used here.
            for (auto& [handle, fd] : fds)
                ::close(fd);
            fds.clear();
            pid = ::getpid();
        }
    }
    int Take(HWND window) {
        Forget();
        auto found = fds.find(reinterpret_cast<std::uintptr_t>(window));
        if (found == fds.end())
            return -1;
        int fd = found->second;
        fds.erase(found);
        return fd;
    }
    void Give(HWND window, int fd) {
        if (fds.size() >= 16) {
            ::close(fds.begin()->second);
            fds.erase(fds.begin());
        }
        fds[reinterpret_cast<std::uintptr_t>(window)] = fd;
    }
};

thread_local ConnectionCache cache;

// The socket names of the windows (empty for those not found), from one look at the folder.
std::vector<std::string> SocketNames(const std::vector<HWND>& windows) {
    std::vector<std::string> names(windows.size());
    DIR* folder = ::opendir(WindowsFolder().c_str());
    if (folder == nullptr)
        return names;
    while (dirent* entry = ::readdir(folder)) {
        RemoteWindow parsed;
        if (entry->d_name[0] == '.' || !ParseSocketName(entry->d_name, parsed))
            continue;
        for (std::size_t i = 0; i < windows.size(); ++i)
            if (windows[i] == parsed.handle)
                names[i] = parsed.socketName;
    }
    ::closedir(folder);
    return names;
}

enum class ConnectResult { Connected, NoWindow, Busy };

// Connects to a window's socket; a socket nobody listens on any more is removed.
ConnectResult Connect(const std::string& name, int& fd) {
    fd = -1;
    if (name.empty())
        return ConnectResult::NoWindow;
    int error = 0;
    fd = SocketDetail::ConnectInFolder(WindowsFolder(), name, &error, PeerIsAgentUser);
    if (fd >= 0)
        return ConnectResult::Connected;
    if (error == ECONNREFUSED)
        SocketDetail::RemoveStaleSocket(WindowsFolder(), name); // its window has gone
    return error == EAGAIN ? ConnectResult::Busy : ConnectResult::NoWindow;
}

// One request on its way.
struct Exchange {
    HWND window = nullptr;
    std::string name;
    int fd = -1;
    bool cached = false;
    bool retried = false;
    std::string request;
    std::size_t written = 0;
    std::string reply;
    bool finished = false;
    RemoteStatus status = RemoteStatus::TimedOut;
    ReplyHeader header;
    std::string data;
};

std::string MakeRequest(HWND window, RequestKind kind, UINT message, WPARAM wParam, LPARAM lParam,
                        UINT flags) {
    RequestHeader header;
    header.kind = kind;
    header.flags = flags;
    header.message = message;
    header.target = reinterpret_cast<std::uintptr_t>(window);
    header.wParam = wParam;
    header.lParam = lParam;
    Payload payload;
    if (kind == kSend)
        payload = TakePayload(message, wParam, lParam);
    header.payloadKind = payload.kind;
    header.copyData = payload.copyData;
    header.size = static_cast<std::uint32_t>(std::min<std::size_t>(payload.bytes.size(), kMaxPayload));
    std::string frame(sizeof header + header.size, '\0');
    std::memcpy(frame.data(), &header, sizeof header);
    std::memcpy(frame.data() + sizeof header, payload.bytes.data(), header.size);
    return frame;
}

void Failed(Exchange& exchange);

bool Open(Exchange& exchange) {
    exchange.written = 0;
    exchange.reply.clear();
    int fd = exchange.retried ? -1 : cache.Take(exchange.window);
    exchange.cached = fd >= 0;
    if (fd < 0 && exchange.name.empty())
        exchange.name = SocketNames({exchange.window})[0];
    if (fd < 0) {
        switch (Connect(exchange.name, fd)) {
        case ConnectResult::Connected:
            break;
        case ConnectResult::NoWindow:
            exchange.status = RemoteStatus::NoWindow;
            exchange.finished = true;
            return false;
        case ConnectResult::Busy:
            exchange.status = RemoteStatus::TimedOut;
            exchange.finished = true;
            return false;
        }
    }
    exchange.fd = fd;
    // Most requests fit the socket's buffer at once: no wait for room first.
    ssize_t n = ::send(fd, exchange.request.data(), exchange.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        exchange.written = static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        Failed(exchange);
    return true;
}

// The exchange's connection failed: a kept connection that failed before any
// answer may have been closed by the other side meanwhile; try once afresh.
void Failed(Exchange& exchange) {
    ::close(exchange.fd);
    exchange.fd = -1;
    if (exchange.cached && !exchange.retried && exchange.reply.empty()) {
        exchange.retried = true;
        Open(exchange); // on failure it finishes the exchange
        return;
    }
    exchange.status = RemoteStatus::NoWindow;
    exchange.finished = true;
}

void Step(Exchange& exchange, short revents) {
    if (exchange.written < exchange.request.size()) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        ssize_t n = ::send(exchange.fd, exchange.request.data() + exchange.written,
                           exchange.request.size() - exchange.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            exchange.written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            Failed(exchange);
        return;
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0)
        return;
    char chunk[4096];
    ssize_t n = ::recv(exchange.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Failed(exchange);
        return;
    }
    exchange.reply.append(chunk, static_cast<std::size_t>(n));
    if (exchange.reply.size() < sizeof(ReplyHeader))
        return;
    std::memcpy(&exchange.header, exchange.reply.data(), sizeof exchange.header);
    if (exchange.header.magic != kMagic || exchange.header.size > kMaxPayload) {
        ::close(exchange.fd);
        exchange.fd = -1;
        exchange.status = RemoteStatus::NoWindow;
        exchange.finished = true;
        return;
    }
    std::size_t total = sizeof(ReplyHeader) + exchange.header.size;
    if (exchange.reply.size() < total)
        return;
    exchange.data = exchange.reply.substr(sizeof(ReplyHeader), exchange.header.size);
    exchange.finished = true;
    exchange.status = exchange.header.status == kDone   ? RemoteStatus::Done
                      : exchange.header.status == kHung ? RemoteStatus::Hung
                                                        : RemoteStatus::NoWindow;
    if (exchange.reply.size() == total)
        cache.Give(exchange.window, exchange.fd);
    else
        ::close(exchange.fd);
    exchange.fd = -1;
}

// Runs the exchanges together until each has its answer or the time is up,
// delivering the messages sent to the calling thread meanwhile.
void RunAll(std::vector<Exchange>& exchanges, DWORD timeoutMs) {
    auto end = timeoutMs == INFINITE ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The socket names of the windows without a kept connection, from one look at the folder.
    std::vector<HWND> unknown;
    std::vector<Exchange*> unnamed;
    for (auto& exchange : exchanges) {
        if (!exchange.finished && !cache.Has(exchange.window)) {
            unknown.push_back(exchange.window);
            unnamed.push_back(&exchange);
        }
    }
    if (!unknown.empty()) {
        std::vector<std::string> names = SocketNames(unknown);
        for (std::size_t i = 0; i < unnamed.size(); ++i)
            unnamed[i]->name = names[i];
    }
    for (auto& exchange : exchanges)
        if (!exchange.finished)
            Open(exchange);
    std::vector<pollfd> polls;
    std::vector<Exchange*> owners;
    for (;;) {
        polls.clear();
        owners.clear();
        for (auto& exchange : exchanges) {
            if (exchange.finished)
                continue;
            bool writing = exchange.written < exchange.request.size();
            polls.push_back({exchange.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
            owners.push_back(&exchange);
        }
        if (owners.empty())
            return;
        // Messages for the calling thread's own windows are served meanwhile.
        int sentFd = -1, connectionsFd = -1;
        Local().CallerDescriptors(sentFd, connectionsFd);
        std::size_t incoming = polls.size();
        if (sentFd >= 0)
            polls.push_back({sentFd, POLLIN, 0});
        if (connectionsFd >= 0)
            polls.push_back({connectionsFd, POLLIN, 0});
        int timeout = -1;
        if (end != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                break;
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        Local().CallerWaiting(true);
        int n = ::poll(polls.data(), polls.size(), timeout);
        Local().CallerWaiting(false);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        for (std::size_t i = 0; i < owners.size(); ++i)
            if (polls[i].revents != 0)
                Step(*owners[i], polls[i].revents);
        for (std::size_t i = incoming; i < polls.size(); ++i) {
            if (polls[i].revents != 0) {
                Local().ServeCaller();
                break;
            }
        }
    }
    // Time is up: a late answer must not be taken for the next request's.
    for (auto& exchange : exchanges) {
        if (!exchange.finished) {
            ::close(exchange.fd);
            exchange.fd = -1;
            exchange.finished = true;
            exchange.status = RemoteStatus::TimedOut;
        }
    }
}

std::vector<Exchange> Prepare(const std::vector<HWND>& windows, RequestKind kind, UINT message, WPARAM wParam,
                              LPARAM lParam, UINT flags) {
    std::vector<Exchange> exchanges(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        exchanges[i].window = windows[i];
        exchanges[i].request = MakeRequest(windows[i], kind, message, wParam, lParam, flags);
    }
    return exchanges;
}

} // namespace

void SetLocalWindows(LocalWindows& windows) {
    localWindows.store(&windows, std::memory_order_release);
}

Payload TakePayload(UINT message, WPARAM wParam, LPARAM lParam) {
    Payload payload;
    if (lParam == 0)
        return payload;
    if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        payload.kind = kCopyData;
        payload.copyData = copy->dwData;
        if (copy->cbData > 0 && copy->lpData != nullptr)
            payload.bytes.assign(static_cast<const char*>(copy->lpData), copy->cbData);
    } else if (message == WM_DEVICECHANGE && wParam >= DBT_DEVICEARRIVAL && wParam <= DBT_CUSTOMEVENT) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        DWORD size = std::clamp<DWORD>(header->dbch_size, sizeof(DEV_BROADCAST_HDR), kMaxDeviceRecord);
        payload.kind = kDeviceRecord;
        payload.bytes.assign(reinterpret_cast<const char*>(lParam), size);
    } else if (message == WM_SETTINGCHANGE) {
        payload.kind = kText;
        payload.bytes = reinterpret_cast<const char*>(lParam);
    }
    return payload;
}

DWORD OpenWindowSocket(std::uint32_t serial, const std::string& className, const std::string& title) {
    fs::path folder = WindowsFolder();
    if (DWORD error = SocketDetail::EnsureSocketFolder(folder, SocketDetail::FolderAccess::Search);
        error != ERROR_SUCCESS)
        return error;
    std::string name = SocketName(GetCurrentProcessId(), serial, className, title);
    int fd = -1;
    DWORD error = SocketDetail::ListenInFolder(folder, name, true, &fd, SocketDetail::SocketMode::Owner);
    if (error == ERROR_SUCCESS) {
        Listener& listener = TheListener();
        std::lock_guard<std::mutex> guard(listener.lock);
        error = StartListenerLocked(listener);
        if (error == ERROR_SUCCESS) {
            listener.listening[serial] = Listening{fd, folder / name};
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kListeningBit | serial;
            if (::epoll_ctl(listener.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                error = ErrorFromErrno(errno);
                listener.listening.erase(serial);
            }
        }
        if (error != ERROR_SUCCESS)
            ::unlink((folder / name).c_str());
    }
    if (error != ERROR_SUCCESS && fd >= 0)
        ::close(fd);
    return error;
}

void CloseWindowSocket(std::uint32_t serial) {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> guard(listener.lock);
    auto found = listener.listening.find(serial);
    if (found == listener.listening.end())
        return;
    ::unlink(found->second.path.c_str());
    ::epoll_ctl(listener.epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
    ::close(found->second.fd);
    listener.listening.erase(found);
}

void LockSocketsForFork() {
    TheListener().lock.lock();
}

void UnlockSocketsAfterFork() {
    TheListener().lock.unlock();
}

void ForgetInheritedSockets() {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> guard(listener.lock);
    if (listener.pid == ::getpid())
        return;
    for (auto& [serial, entry] : listener.listening)
        ::close(entry.fd);
    listener.listening.clear();
    if (listener.epoll >= 0)
        ::close(listener.epoll);
    listener.epoll = -1;
    listener.pid = ::getpid();
}

std::shared_ptr<ConnectionSet> MakeConnectionSet() {
    auto set = std::make_shared<ConnectionSet>();
    if (set->epoll < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return set;
}

int ConnectionsDescriptor(const ConnectionSet& set) {
    return set.epoll;
}

void ServeConnections(const std::shared_ptr<ConnectionSet>& set, bool owner) {
    if (!set)
        return;
    epoll_event events[16];
    int n;
    do
        n = ::epoll_wait(set->epoll, events, 16, 0);
    while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i)
        Serve(set, events[i].data.u64, owner);
}

std::vector<RemoteWindow> ListRemoteWindows() {
    std::vector<RemoteWindow> found;
    fs::path folder = WindowsFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return found;
    const DWORD self = GetCurrentProcessId();
    while (dirent* entry = ::readdir(dir)) {
        RemoteWindow window;
        if (entry->d_name[0] == '.' || !ParseSocketName(entry->d_name, window))
            continue;
        DWORD pid = HandlePid(window.handle);
        if (pid == self)
            continue;
        if (ProcessGone(pid)) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
            continue;
        }
        found.push_back(std::move(window));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const RemoteWindow& a, const RemoteWindow& b) {
        return reinterpret_cast<std::uintptr_t>(a.handle) < reinterpret_cast<std::uintptr_t>(b.handle);
    });
    return found;
}

bool FieldMatches(const std::string& field, bool hashed, const char* wanted) {
    if (wanted == nullptr)
        return true;
    return hashed ? field == Hashed(wanted) : Text::EqualsNoCase(field, wanted);
}

RemoteStatus RemoteSend(HWND window, bool post, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        DWORD timeoutMs, LRESULT& result) {
    auto exchanges = Prepare({window}, post ? kPost : kSend, message, wParam, lParam, flags);
    RunAll(exchanges, timeoutMs);
    if (exchanges[0].status == RemoteStatus::Done)
        result = static_cast<LRESULT>(exchanges[0].header.result);
    return exchanges[0].status;
}

std::vector<RemoteStatus> RemoteSendAll(const std::vector<HWND>& windows, bool post, UINT message,
                                        WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs) {
    auto exchanges = Prepare(windows, post ? kPost : kSend, message, wParam, lParam, flags);
    RunAll(exchanges, timeoutMs);
    std::vector<RemoteStatus> statuses;
    for (const auto& exchange : exchanges)
        statuses.push_back(exchange.status);
    return statuses;
}

bool RemoteDescribe(HWND window, std::string& className, std::string& title, DWORD& threadId) {
    auto exchanges = Prepare({window}, kDescribe, 0, 0, 0, 0);
    RunAll(exchanges, kHungAfterMs);
    const Exchange& exchange = exchanges[0];
    if (exchange.status != RemoteStatus::Done)
        return false;
    std::size_t cut = exchange.data.find('\0');
    if (cut == std::string::npos)
        return false;
    className = exchange.data.substr(0, cut);
    title = exchange.data.substr(cut + 1);
    threadId = exchange.header.threadId;
    return true;
}

} // namespace Platform::WindowDetail
