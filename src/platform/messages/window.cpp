// Message queues, classes and windows of this process. Messages to and from
// windows of other processes go through the transport below
// (window_transport.h), which reaches these only through ProcessWindows.
#include "platform/messages/window.h"

#include "platform/base/deadline.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/messages/window_transport.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace Platform {

namespace WindowDetail {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void Signal(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// A message sent to a window, waiting for the window's thread.
struct SentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The data lParam points at, owned here so the message outlives its sender.
    std::vector<std::uint64_t> storage;
    COPYDATASTRUCT copy;
    // Told the result once: delivered is false when the window or its thread
    // went before the message was handled.
    std::function<void(LRESULT result, bool delivered)> complete;

    // Takes a copy of the payload and points lParam at it.
    void Attach(const Payload& payload);
};

// One thread's message queue.
struct Queue {
    Queue(DWORD thread, int any, int sent, std::shared_ptr<ConnectionSet> set)
        : threadId(thread), anyFd(any), sentFd(sent), connections(std::move(set)),
          connectionsFd(ConnectionsDescriptor(*connections)) {}
    ~Queue() {
        ::close(anyFd);
        ::close(sentFd);
        if (waitFd >= 0)
            ::close(waitFd);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const DWORD threadId;
    const int anyFd;  // readable while a posted or sent message may be waiting
    const int sentFd; // readable while a sent message or a reply may be waiting
    // The connections of other processes to this thread's windows.
    const std::shared_ptr<ConnectionSet> connections;
    const int connectionsFd;
    // Readable when anyFd or connectionsFd is: the queue for the waits of others.
    int waitFd = -1;

    std::mutex lock;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quitCode = 0;
    bool closed = false; // the thread has ended

    std::atomic<std::int64_t> lastLook{NowMs()};
    std::atomic<int> waiting{0};

    bool Hung() const { return waiting.load() == 0 && NowMs() - lastLook.load() > kHungAfterMs; }
    void Look() { lastLook.store(NowMs()); }
};

struct WindowClass {
    std::string name;
    ATOM atom = 0;
    WNDCLASS record;
    std::string menuName;
    std::vector<unsigned char> extra;
    int windows = 0;
};

struct Window {
    HWND handle = nullptr;
    std::uint32_t serial = 0;
    std::shared_ptr<WindowClass> windowClass;
    std::string title;
    WNDPROC procedure = nullptr;
    HINSTANCE instance = nullptr;
    HWND parent = nullptr;
    LONG_PTR id = 0;
    LONG style = 0;
    LONG exStyle = 0;
    LONG_PTR userData = 0;
    std::vector<unsigned char> extra;
    DWORD threadId = 0;
    std::shared_ptr<Queue> queue;
    bool destroying = false;
    bool hasSocket = false;
};

struct State {
    std::mutex lock;
    pid_t pid = 0;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::map<std::string, std::shared_ptr<WindowClass>> classes; // by lower-case name
    std::map<std::uint32_t, std::shared_ptr<Window>> windows;
    std::uint32_t nextSerial = 0;
    ATOM nextAtom = 0xC000;
};

State& TheState();
LocalWindows& TheProcessWindows();

// A fork in the middle of another thread's work on the windows must not leave
// the child with a lock that no thread of it will release.
void BeforeFork() {
    TheState().lock.lock();
    LockSocketsForFork();
}

void AfterFork() {
    UnlockSocketsAfterFork();
    TheState().lock.unlock();
}

// Never destroyed: threads may end while the process exits.
State& TheState() {
    static auto* state = [] {
        auto* made = new State;
        SetLocalWindows(TheProcessWindows());
        ::pthread_atfork(&BeforeFork, &AfterFork, &AfterFork);
        return made;
    }();
    return *state;
}

// The state of this process: in a child made by fork, what the parent had is
// forgotten (its windows and queues are the parent's). state.lock held.
void ForgetInheritedLocked(State& state) {
    pid_t self = ::getpid();
    if (state.pid == self)
        return;
    if (state.pid != 0) {
        // The queues' descriptors are copies the child may close; the windows'
        // sockets stay the parent's.
        state.queues.clear();
        state.windows.clear();
        state.classes.clear();
        ForgetInheritedSockets();
    }
    state.pid = self;
}

State& LockedState(std::unique_lock<std::mutex>& guard) {
    State& state = TheState();
    guard = std::unique_lock<std::mutex>(state.lock);
    ForgetInheritedLocked(state);
    return state;
}

void EndThread();

// The calling thread's queue, made on first use and removed when the thread ends.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    pid_t pid = 0;
    ~QueueHolder() {
        if (queue && pid == ::getpid())
            EndThread();
    }
};

thread_local QueueHolder holder;

std::shared_ptr<Queue> CurrentQueue(bool create) {
    if (holder.queue && holder.pid == ::getpid())
        return holder.queue;
    if (!create)
        return nullptr;
    auto set = MakeConnectionSet();
    if (!set)
        return nullptr;
    int any = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int sent = any >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (sent < 0) {
        SetLastErrorFromErrno();
        if (any >= 0)
            ::close(any);
        return nullptr;
    }
    auto queue = std::make_shared<Queue>(GetCurrentThreadId(), any, sent, std::move(set));
    queue->waitFd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {queue->anyFd, queue->connectionsFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (queue->waitFd < 0 || ::epoll_ctl(queue->waitFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
    }
    std::unique_lock<std::mutex> guard;
    State& state = LockedState(guard);
    state.queues[queue->threadId] = queue;
    holder.queue = queue;
    holder.pid = ::getpid();
    return queue;
}

bool IsLocal(HWND window) {
    return window != nullptr && window != HWND_BROADCAST && HandlePid(window) == GetCurrentProcessId();
}

std::shared_ptr<Window> FindLocalLocked(State& state, HWND window) {
    if (!IsLocal(window))
        return nullptr;
    auto found = state.windows.find(HandleSerial(window));
    return found == state.windows.end() ? nullptr : found->second;
}

std::shared_ptr<Window> FindLocal(HWND window) {
    std::unique_lock<std::mutex> guard;
    return FindLocalLocked(LockedState(guard), window);
}

LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        std::unique_lock<std::mutex> guard;
        auto found = FindLocalLocked(LockedState(guard), window);
        if (found)
            procedure = found->procedure;
    }
    return procedure != nullptr ? procedure(window, message, wParam, lParam) : 0;
}

// Delivers one sent message on the window's thread.
void Deliver(SentMessage& message) {
    auto window = FindLocal(message.window);
    if (!window || window->threadId != GetCurrentThreadId()) {
        if (message.complete)
            message.complete(0, false);
        return;
    }
    LRESULT result = CallProcedure(message.window, message.message, message.wParam, message.lParam);
    if (message.complete)
        message.complete(result, true);
}

// Delivers the sent messages waiting in the queue; true when there was one.
bool DeliverWaiting(Queue& queue) {
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> next;
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            if (queue.sent.empty())
                return any;
            next = std::move(queue.sent.front());
            queue.sent.pop_front();
        }
        any = true;
        Deliver(*next);
    }
}

// Queues a sent message for the window's thread; false when that thread has ended.
bool Enqueue(Queue& queue, std::shared_ptr<SentMessage> message) {
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.closed)
            return false;
        queue.sent.push_back(std::move(message));
    }
    Signal(queue.sentFd);
    Signal(queue.anyFd);
    return true;
}

bool Post(Queue& queue, const MSG& message) {
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.closed)
            return false;
        queue.posted.push_back(message);
    }
    Signal(queue.anyFd);
    return true;
}

void RemoveWindowLocked(State& state, const std::shared_ptr<Window>& window) {
    state.windows.erase(window->serial);
    --window->windowClass->windows;
}

// The calling thread ends: its windows go without messages (their objects may be
// gone already), and whoever waits on a message to it is answered.
void EndThread() {
    std::shared_ptr<Queue> queue = holder.queue;
    std::vector<std::shared_ptr<Window>> owned;
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        for (auto& [serial, window] : state.windows)
            if (window->queue == queue)
                owned.push_back(window);
        for (auto& window : owned)
            RemoveWindowLocked(state, window);
        state.queues.erase(queue->threadId);
    }
    for (auto& window : owned)
        if (window->hasSocket)
            CloseWindowSocket(window->serial);
    std::deque<std::shared_ptr<SentMessage>> left;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->closed = true;
        left.swap(queue->sent);
    }
    for (auto& message : left)
        if (message->complete)
            message->complete(0, false);
    holder.queue.reset();
}

bool Matches(const MSG& message, HWND window, UINT first, UINT last) {
    if (window != nullptr && message.hwnd != window)
        return false;
    if (first == 0 && last == 0)
        return true;
    return message.message >= first && message.message <= last;
}

enum class Take { Message, Quit, Nothing };

// Takes (or, without remove, looks at) the first posted message that passes the
// filter; the quit request once no posted message is left. queue.lock held.
Take TakePostedLocked(Queue& queue, MSG* out, HWND window, UINT first, UINT last, bool remove) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(*it, window, first, last))
            continue;
        if (out != nullptr)
            *out = *it;
        bool quit = it->message == WM_QUIT;
        if (remove)
            queue.posted.erase(it);
        return quit ? Take::Quit : Take::Message;
    }
    if (queue.quit && queue.posted.empty() &&
        ((first == 0 && last == 0) || (first <= WM_QUIT && WM_QUIT <= last))) {
        if (out != nullptr) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(static_cast<LPARAM>(queue.quitCode));
            out->time = GetTickCount();
        }
        if (remove)
            queue.quit = false;
        return Take::Quit;
    }
    return Take::Nothing;
}

// Waits up to ms (INFINITE: no limit) for the descriptor or the queue's
// connections, and serves those when they are readable.
void WaitAndServe(Queue& queue, int fd, DWORD ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {queue.connectionsFd, POLLIN, 0}};
    int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, INT_MAX));
    int n;
    do
        n = ::poll(p, 2, timeout);
    while (n < 0 && errno == EINTR);
    if (n > 0 && p[1].revents != 0)
        ServeConnections(queue.connections, true);
}

struct Waiting {
    explicit Waiting(Queue& queue) : queue_(queue) { ++queue_.waiting; }
    ~Waiting() {
        --queue_.waiting;
        queue_.Look();
    }
    Queue& queue_;
};

// The result of a message sent to a window of another thread of this process.
struct Reply {
    bool done = false;
    bool delivered = false;
    LRESULT result = 0;
};

enum class SendStatus { Done, NoWindow, TimedOut };

// Sends to a window of this process and waits up to ms for its answer,
// delivering messages sent to the calling thread meanwhile.
SendStatus SendLocal(HWND target, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD ms,
                     LRESULT& result) {
    auto window = FindLocal(target);
    if (!window || window->destroying)
        return SendStatus::NoWindow;
    if (window->threadId == GetCurrentThreadId()) {
        result = CallProcedure(target, message, wParam, lParam);
        return SendStatus::Done;
    }
    if ((flags & SMTO_ABORTIFHUNG) != 0 && window->queue->Hung())
        return SendStatus::TimedOut;
    auto own = CurrentQueue(true);
    if (!own)
        return SendStatus::NoWindow;
    auto reply = std::make_shared<Reply>();
    auto sent = std::make_shared<SentMessage>();
    sent->window = target;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->Attach(TakePayload(message, wParam, lParam));
    std::weak_ptr<Queue> weakOwn = own;
    sent->complete = [reply, weakOwn](LRESULT value, bool delivered) {
        auto queue = weakOwn.lock();
        if (!queue)
            return;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            reply->done = true;
            reply->delivered = delivered;
            reply->result = value;
        }
        Signal(queue->sentFd);
    };
    if (!Enqueue(*window->queue, sent))
        return SendStatus::NoWindow;
    Deadline deadline(ms);
    for (;;) {
        DeliverWaiting(*own);
        {
            std::lock_guard<std::mutex> guard(own->lock);
            if (reply->done) {
                result = reply->result;
                return reply->delivered ? SendStatus::Done : SendStatus::NoWindow;
            }
            if (own->sent.empty())
                Drain(own->sentFd);
            else
                continue;
        }
        DWORD left = deadline.Remaining();
        if (left == 0)
            return SendStatus::TimedOut;
        Waiting waiting(*own);
        WaitAndServe(*own, own->sentFd, left);
    }
}

std::vector<HWND> LocalTopLevel() {
    std::vector<HWND> found;
    std::unique_lock<std::mutex> guard;
    State& state = LockedState(guard);
    for (auto& [serial, window] : state.windows)
        if (window->parent == nullptr && !window->destroying)
            found.push_back(window->handle);
    return found;
}

bool SetIndexed(Window& window, int index, LONG_PTR value, LONG_PTR& previous, std::size_t width) {
    switch (index) {
    case GWLP_WNDPROC:
        if (width != sizeof(LONG_PTR) || value == 0)
            return false;
        previous = reinterpret_cast<LONG_PTR>(window.procedure);
        window.procedure = reinterpret_cast<WNDPROC>(value);
        return true;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(window.instance);
        window.instance = reinterpret_cast<HINSTANCE>(value);
        return true;
    case GWLP_ID:
        previous = window.id;
        window.id = value;
        return true;
    case GWL_STYLE:
        previous = window.style;
        window.style = static_cast<LONG>(value);
        return true;
    case GWL_EXSTYLE:
        previous = window.exStyle;
        window.exStyle = static_cast<LONG>(value);
        return true;
    case GWLP_USERDATA:
        previous = window.userData;
        window.userData = value;
        return true;
    default:
        break;
    }
    if (index < 0 || static_cast<std::size_t>(index) + width > window.extra.size())
        return false;
    previous = 0;
    if (width == sizeof(LONG)) {
        LONG old = 0;
        std::memcpy(&old, window.extra.data() + index, width);
        LONG now = static_cast<LONG>(value);
        std::memcpy(window.extra.data() + index, &now, width);
        previous = old;
    } else {
        std::memcpy(&previous, window.extra.data() + index, width);
        std::memcpy(window.extra.data() + index, &value, width);
    }
    return true;
}

bool GetIndexed(const Window& window, int index, LONG_PTR& value, std::size_t width) {
    switch (index) {
    case GWLP_WNDPROC:
        if (width != sizeof(LONG_PTR))
            return false;
        value = reinterpret_cast<LONG_PTR>(window.procedure);
        return true;
    case GWLP_HINSTANCE:
        value = reinterpret_cast<LONG_PTR>(window.instance);
        return true;
    case GWLP_HWNDPARENT:
        value = reinterpret_cast<LONG_PTR>(window.parent);
        return true;
    case GWLP_ID:
        value = window.id;
        return true;
    case GWL_STYLE:
        value = window.style;
        return true;
    case GWL_EXSTYLE:
        value = window.exStyle;
        return true;
    case GWLP_USERDATA:
        value = window.userData;
        return true;
    default:
        break;
    }
    if (index < 0 || static_cast<std::size_t>(index) + width > window.extra.size())
        return false;
    if (width == sizeof(LONG)) {
        LONG small = 0;
        std::memcpy(&small, window.extra.data() + index, width);
        value = small;
    } else {
        std::memcpy(&value, window.extra.data() + index, width);
    }
    return true;
}

LONG_PTR GetLong(HWND target, int index, std::size_t width) {
    std::unique_lock<std::mutex> guard;
    auto window = FindLocalLocked(LockedState(guard), target);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR value = 0;
    if (!GetIndexed(*window, index, value, width)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return value;
}

LONG_PTR SetLong(HWND target, int index, LONG_PTR value, std::size_t width) {
    std::unique_lock<std::mutex> guard;
    auto window = FindLocalLocked(LockedState(guard), target);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    if (!SetIndexed(*window, index, value, previous, width)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    if (previous == 0)
        SetLastError(ERROR_SUCCESS);
    return previous;
}

void SentMessage::Attach(const Payload& payload) {
    if (payload.kind == kNoPayload)
        return;
    // Room for the bytes and a terminating zero, aligned for the records.
    storage.assign(payload.bytes.size() / sizeof(std::uint64_t) + 1, 0);
    std::memcpy(storage.data(), payload.bytes.data(), payload.bytes.size());
    if (payload.kind == kCopyData) {
        copy.dwData = static_cast<ULONG_PTR>(payload.copyData);
        copy.cbData = static_cast<DWORD>(payload.bytes.size());
        copy.lpData = payload.bytes.empty() ? nullptr : storage.data();
        lParam = reinterpret_cast<LPARAM>(&copy);
    } else {
        lParam = reinterpret_cast<LPARAM>(storage.data());
    }
}

// Posts a message to one of this process's windows; false when there is none.
bool PostLocal(std::uint32_t serial, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window;
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        auto found = state.windows.find(serial);
        if (found == state.windows.end())
            return false;
        window = found->second;
    }
    MSG posted;
    posted.hwnd = window->handle;
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    posted.time = GetTickCount();
    return Post(*window->queue, posted);
}

// The class, title and thread of one of this process's windows.
bool DescribeLocal(std::uint32_t serial, std::string& className, std::string& title, DWORD& threadId) {
    std::unique_lock<std::mutex> guard;
    State& state = LockedState(guard);
    auto found = state.windows.find(serial);
    if (found == state.windows.end())
        return false;
    className = found->second->windowClass->name;
    title = found->second->title;
    threadId = found->second->threadId;
    return true;
}

// The windows and queues of this process as the transport reaches them.
class ProcessWindows final : public LocalWindows {
public:
    std::shared_ptr<ConnectionSet> ConnectionsOf(std::uint32_t serial) override {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        auto found = state.windows.find(serial);
        if (found == state.windows.end() || found->second->destroying)
            return nullptr;
        return found->second->queue->connections;
    }

    bool Describe(std::uint32_t serial, std::string& className, std::string& title,
                  DWORD& threadId) override {
        return DescribeLocal(serial, className, title, threadId);
    }

    bool Post(std::uint32_t serial, UINT message, WPARAM wParam, LPARAM lParam) override {
        return PostLocal(serial, message, wParam, lParam);
    }

    Handoff Send(std::uint32_t serial, IncomingSend incoming, bool here, bool abortIfHung) override {
        auto message = std::make_shared<SentMessage>();
        message->window = MakeHandle(GetCurrentProcessId(), serial);
        message->message = incoming.message;
        message->wParam = incoming.wParam;
        message->lParam = incoming.lParam;
        message->Attach(incoming.payload);
        message->complete = std::move(incoming.complete);
        if (here) {
            Deliver(*message);
            return Handoff::Queued;
        }
        std::shared_ptr<Queue> queue;
        {
            std::unique_lock<std::mutex> guard;
            State& state = LockedState(guard);
            auto found = state.windows.find(serial);
            if (found == state.windows.end() || found->second->destroying)
                return Handoff::NoWindow;
            queue = found->second->queue;
        }
        if (abortIfHung && queue->Hung())
            return Handoff::Hung;
        return Enqueue(*queue, std::move(message)) ? Handoff::Queued : Handoff::NoWindow;
    }

    std::vector<std::shared_ptr<ConnectionSet>> HungConnections() override {
        std::vector<std::shared_ptr<ConnectionSet>> hung;
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        for (auto& [id, queue] : state.queues)
            if (queue->Hung())
                hung.push_back(queue->connections);
        return hung;
    }

    void CallerDescriptors(int& sent, int& connections) override {
        auto queue = CurrentQueue(false);
        sent = queue ? queue->sentFd : -1;
        connections = queue ? queue->connectionsFd : -1;
    }

    void ServeCaller() override {
        if (auto queue = CurrentQueue(false)) {
            DeliverWaiting(*queue);
            ServeConnections(queue->connections, true);
        }
    }

    void CallerWaiting(bool waiting) override {
        if (auto queue = CurrentQueue(false)) {
            if (waiting) {
                ++queue->waiting;
            } else {
                --queue->waiting;
                queue->Look();
            }
        }
    }
};

LocalWindows& TheProcessWindows() {
    static auto* windows = new ProcessWindows;
    return *windows;
}

} // namespace

} // namespace WindowDetail

using namespace WindowDetail;

ATOM RegisterClass(const WNDCLASS& windowClass) {
    if (windowClass.lpszClassName == nullptr || *windowClass.lpszClassName == '\0' ||
        windowClass.lpfnWndProc == nullptr || windowClass.cbClsExtra < 0 || windowClass.cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::unique_lock<std::mutex> guard;
    State& state = LockedState(guard);
    std::string key = Text::ToLower(windowClass.lpszClassName);
    if (state.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto record = std::make_shared<WindowClass>();
    record->name = windowClass.lpszClassName;
    record->record = windowClass;
    if (windowClass.lpszMenuName != nullptr)
        record->menuName = windowClass.lpszMenuName;
    record->record.lpszMenuName = record->menuName.c_str();
    record->record.lpszClassName = record->name.c_str();
    record->extra.assign(static_cast<std::size_t>(windowClass.cbClsExtra), 0);
    record->atom = state.nextAtom == 0xFFFF ? 0xC000 : state.nextAtom++;
    state.classes.emplace(std::move(key), record);
    SetLastError(ERROR_SUCCESS);
    return record->atom;
}

bool UnregisterClass(const char* className, HINSTANCE /*instance*/) {
    if (className == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    std::unique_lock<std::mutex> guard;
    State& state = LockedState(guard);
    auto found = state.classes.find(Text::ToLower(className));
    if (found == state.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    if (found->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    state.classes.erase(found);
    return true;
}

HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    auto queue = CurrentQueue(true);
    if (!queue)
        return nullptr;
    auto window = std::make_shared<Window>();
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        auto found = state.classes.find(Text::ToLower(className != nullptr ? className : ""));
        if (found == state.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent != nullptr && !FindLocalLocked(state, parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window->serial = ++state.nextSerial;
        window->handle = MakeHandle(GetCurrentProcessId(), window->serial);
        window->windowClass = found->second;
        window->title = windowName != nullptr ? windowName : "";
        window->procedure = found->second->record.lpfnWndProc;
        window->instance = instance;
        window->parent = parent;
        window->id = reinterpret_cast<LONG_PTR>(menu);
        window->style = static_cast<LONG>(style);
        window->exStyle = static_cast<LONG>(exStyle);
        window->extra.assign(static_cast<std::size_t>(found->second->record.cbWndExtra), 0);
        window->threadId = queue->threadId;
        window->queue = queue;
        window->hasSocket = parent == nullptr;
        ++found->second->windows;
        state.windows.emplace(window->serial, window);
    }
    if (window->hasSocket) {
        DWORD error = OpenWindowSocket(window->serial, window->windowClass->name, window->title);
        if (error != ERROR_SUCCESS) {
            std::unique_lock<std::mutex> guard;
            RemoveWindowLocked(LockedState(guard), window);
            SetLastError(error);
            return nullptr;
        }
    }
    CREATESTRUCT create;
    create.lpCreateParams = param;
    create.hInstance = instance;
    create.hMenu = menu;
    create.hwndParent = parent;
    create.cx = width;
    create.cy = height;
    create.x = x;
    create.y = y;
    create.style = static_cast<LONG>(style);
    create.lpszName = window->title.c_str();
    create.lpszClass = window->windowClass->name.c_str();
    create.dwExStyle = exStyle;
    auto lParam = reinterpret_cast<LPARAM>(&create);
    if (CallProcedure(window->handle, WM_NCCREATE, 0, lParam) == 0 ||
        CallProcedure(window->handle, WM_CREATE, 0, lParam) == -1) {
        DestroyWindow(window->handle);
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return window->handle;
}

bool DestroyWindow(HWND target) {
    std::shared_ptr<Window> window;
    std::vector<HWND> children;
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        window = FindLocalLocked(state, target);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (window->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (window->destroying)
            return true;
        window->destroying = true;
        for (auto& [serial, other] : state.windows)
            if (other->parent == target)
                children.push_back(other->handle);
    }
    // No one reaches the window from outside from now on.
    if (window->hasSocket)
        CloseWindowSocket(window->serial);
    CallProcedure(target, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyWindow(child);
    CallProcedure(target, WM_NCDESTROY, 0, 0);
    {
        std::unique_lock<std::mutex> guard;
        RemoveWindowLocked(LockedState(guard), window);
    }
    {
        std::lock_guard<std::mutex> guard(window->queue->lock);
        auto& posted = window->queue->posted;
        posted.erase(
            std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == target; }),
            posted.end());
    }
    return true;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    switch (message) {
    case WM_NCCREATE:
        return 1;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
    return GetLong(window, index, sizeof(LONG_PTR));
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
    return SetLong(window, index, value, sizeof(LONG_PTR));
}

LONG GetWindowLong(HWND window, int index) {
    if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_USERDATA ||
        index == GWLP_HWNDPARENT) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return static_cast<LONG>(GetLong(window, index, sizeof(LONG)));
}

LONG SetWindowLong(HWND window, int index, LONG value) {
    if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_USERDATA ||
        index == GWLP_HWNDPARENT) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return static_cast<LONG>(SetLong(window, index, value, sizeof(LONG)));
}

bool IsWindow(HWND window) {
    if (window == nullptr || window == HWND_BROADCAST)
        return false;
    if (IsLocal(window)) {
        auto found = FindLocal(window);
        return found && !found->destroying;
    }
    std::string className, title;
    DWORD thread = 0;
    return RemoteDescribe(window, className, title, thread);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
    if (IsLocal(window)) {
        auto found = FindLocal(window);
        if (found) {
            if (processId != nullptr)
                *processId = GetCurrentProcessId();
            return found->threadId;
        }
    } else if (window != nullptr && window != HWND_BROADCAST) {
        std::string className, title;
        DWORD thread = 0;
        if (RemoteDescribe(window, className, title, thread)) {
            if (processId != nullptr)
                *processId = HandlePid(window);
            return thread;
        }
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

namespace {

bool Describe(HWND window, std::string* className, std::string* title) {
    std::string foundClass, foundTitle;
    DWORD thread = 0;
    bool ok = IsLocal(window) ? DescribeLocal(HandleSerial(window), foundClass, foundTitle, thread)
                              : (window != nullptr && window != HWND_BROADCAST &&
                                 RemoteDescribe(window, foundClass, foundTitle, thread));
    if (!ok) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (className != nullptr)
        *className = std::move(foundClass);
    if (title != nullptr)
        *title = std::move(foundTitle);
    return true;
}

} // namespace

bool GetClassName(HWND window, std::string& className) {
    return Describe(window, &className, nullptr);
}

bool GetWindowText(HWND window, std::string& text) {
    return Describe(window, nullptr, &text);
}

HWND FindWindow(const char* className, const char* windowName) {
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        for (auto& [serial, window] : state.windows) {
            if (window->parent != nullptr || window->destroying)
                continue;
            if ((className == nullptr || Text::EqualsNoCase(window->windowClass->name, className)) &&
                (windowName == nullptr || Text::EqualsNoCase(window->title, windowName)))
                return window->handle;
        }
    }
    for (const RemoteWindow& remote : ListRemoteWindows()) {
        if (FieldMatches(remote.className, remote.classHashed, className) &&
            FieldMatches(remote.title, remote.titleHashed, windowName))
            return remote.handle;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

bool EnumWindows(WNDENUMPROC function, LPARAM parameter) {
    if (function == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (HWND window : LocalTopLevel())
        if (!function(window, parameter))
            return false;
    for (const RemoteWindow& remote : ListRemoteWindows())
        if (!function(remote.handle, parameter))
            return false;
    return true;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> queue;
    {
        std::unique_lock<std::mutex> guard;
        State& state = LockedState(guard);
        auto found = state.queues.find(threadId);
        if (found != state.queues.end())
            queue = found->second;
    }
    MSG posted;
    posted.message = message;
    posted.wParam = wParam;
    posted.lParam = lParam;
    posted.time = GetTickCount();
    if (!queue || !Post(*queue, posted)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return true;
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (TakePayload(message, wParam, lParam).kind != kNoPayload) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return false;
    }
    if (window == HWND_BROADCAST) {
        for (HWND local : LocalTopLevel())
            PostLocal(HandleSerial(local), message, wParam, lParam);
        std::vector<HWND> remote;
        for (const RemoteWindow& found : ListRemoteWindows())
            remote.push_back(found.handle);
        RemoteSendAll(remote, true, message, wParam, lParam, 0, kHungAfterMs);
        return true;
    }
    if (IsLocal(window)) {
        if (PostLocal(HandleSerial(window), message, wParam, lParam))
            return true;
    } else if (window != nullptr) {
        LRESULT ignored = 0;
        if (RemoteSend(window, true, message, wParam, lParam, 0, kHungAfterMs, ignored) == RemoteStatus::Done)
            return true;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

void PostQuitMessage(int exitCode) {
    auto queue = CurrentQueue(true);
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    Signal(queue->anyFd);
}

int GetMessage(MSG* message, HWND window, UINT first, UINT last) {
    auto queue = CurrentQueue(true);
    if (!queue || message == nullptr) {
        if (queue)
            SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window != nullptr) {
        auto found = FindLocal(window);
        if (!found || found->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    ServeConnections(queue->connections, true);
    for (;;) {
        queue->Look();
        DeliverWaiting(*queue);
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            Take taken = TakePostedLocked(*queue, message, window, first, last, true);
            if (taken != Take::Nothing)
                return taken == Take::Quit ? 0 : 1;
            if (!queue->sent.empty())
                continue;
            Drain(queue->anyFd);
        }
        Waiting waiting(*queue);
        WaitAndServe(*queue, queue->anyFd, INFINITE);
    }
}

bool PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT remove) {
    auto queue = CurrentQueue(true);
    if (!queue)
        return false;
    queue->Look();
    ServeConnections(queue->connections, true);
    DeliverWaiting(*queue);
    std::lock_guard<std::mutex> guard(queue->lock);
    return TakePostedLocked(*queue, message, window, first, last, (remove & PM_REMOVE) != 0) != Take::Nothing;
}

bool TranslateMessage(const MSG* /*message*/) {
    return false;
}

LRESULT DispatchMessage(const MSG* message) {
    if (message == nullptr || message->hwnd == nullptr)
        return 0;
    auto window = FindLocal(message->hwnd);
    if (!window || window->threadId != GetCurrentThreadId())
        return 0;
    return CallProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    SendMessageTimeout(window, message, wParam, lParam, SMTO_NORMAL, INFINITE, &result);
    return static_cast<LRESULT>(result);
}

LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                           UINT timeoutMs, DWORD_PTR* result) {
    if (result != nullptr)
        *result = 0;
    if (window == HWND_BROADCAST) {
        // Other processes' windows all at once, in the background of the local ones.
        std::vector<HWND> remote;
        for (const RemoteWindow& found : ListRemoteWindows())
            remote.push_back(found.handle);
        std::vector<RemoteStatus> statuses;
        bool all = true;
        auto local = LocalTopLevel();
        if (!remote.empty())
            statuses = RemoteSendAll(remote, false, message, wParam, lParam, flags, timeoutMs);
        for (HWND target : local) {
            LRESULT ignored = 0;
            if (SendLocal(target, message, wParam, lParam, flags, timeoutMs, ignored) == SendStatus::TimedOut)
                all = false;
        }
        for (RemoteStatus status : statuses)
            if (status == RemoteStatus::TimedOut || status == RemoteStatus::Hung)
                all = false;
        if (!all) {
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        return 1;
    }
    LRESULT answer = 0;
    if (IsLocal(window)) {
        switch (SendLocal(window, message, wParam, lParam, flags, timeoutMs, answer)) {
        case SendStatus::Done:
            if (result != nullptr)
                *result = static_cast<DWORD_PTR>(answer);
            return 1;
        case SendStatus::TimedOut:
            SetLastError(ERROR_TIMEOUT);
            return 0;
        case SendStatus::NoWindow:
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (RemoteSend(window, false, message, wParam, lParam, flags, timeoutMs, answer)) {
    case RemoteStatus::Done:
        if (result != nullptr)
            *result = static_cast<DWORD_PTR>(answer);
        return 1;
    case RemoteStatus::Hung:
    case RemoteStatus::TimedOut:
        SetLastError(ERROR_TIMEOUT);
        return 0;
    case RemoteStatus::NoWindow:
        break;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD ms) {
    auto queue = CurrentQueue(true);
    if (!queue)
        return WAIT_FAILED;
    Deadline deadline(ms);
    for (;;) {
        queue->Look();
        ServeConnections(queue->connections, true);
        DeliverWaiting(*queue);
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            if (TakePostedLocked(*queue, nullptr, nullptr, 0, 0, false) != Take::Nothing)
                return WAIT_OBJECT_0 + count;
            if (!queue->sent.empty())
                continue;
            Drain(queue->anyFd);
        }
        WaitDescriptor fds[2] = {{queue->anyFd, false}, {queue->connectionsFd, false}};
        DWORD result;
        {
            Waiting waiting(*queue);
            result = WaitForObjectsAndDescriptors(count, handles, 2, fds, deadline.Remaining());
        }
        if (result != WAIT_OBJECT_0 + count && result != WAIT_OBJECT_0 + count + 1)
            return result;
    }
}

int MessageQueueDescriptor() {
    auto queue = CurrentQueue(true);
    return queue ? queue->waitFd : -1;
}

} // namespace Platform
