#include "platform/threads/sync.h"

#include "platform/base/deadline.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/root.h"
#include "platform/threads/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Growing pauses between looks at something that cannot wake us: 1 ms, doubling up to 50 ms.
class Backoff {
public:
    DWORD Next() {
        DWORD pause = next_;
        next_ = std::min<DWORD>(next_ * 2, 50);
        return pause;
    }

private:
    DWORD next_ = 1;
};

// A poll time-out for the time left, at most cap milliseconds (INFINITE: no cap).
int PollTimeout(DWORD left, DWORD cap) {
    DWORD ms = std::min(left, cap);
    if (ms == INFINITE)
        return -1;
    return static_cast<int>(std::min<DWORD>(ms, INT_MAX));
}

DWORD Fail(DWORD code) {
    SetLastError(code);
    return WAIT_FAILED;
}

DWORD FailFromErrno() {
    SetLastErrorFromErrno();
    return WAIT_FAILED;
}

// --- Events -----------------------------------------------------------------

class EventObject final : public WaitableObject {
public:
    EventObject(int fd, bool manualReset) : fd_(fd), manualReset_(manualReset) {}
    ~EventObject() override { ::close(fd_); }

    DWORD TryWait() override {
        if (manualReset_) {
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, 0);
            if (n < 0 && errno != EINTR)
                return FailFromErrno();
            return n > 0 ? WAIT_OBJECT_0 : SourceReady();
        }
        // Waiters race for the signal here: the one whose read succeeds takes it
        // (and resets the counter), the others see EAGAIN and wait on.
        for (;;) {
            std::uint64_t value = 0;
            if (::read(fd_, &value, sizeof value) == sizeof value)
                return WAIT_OBJECT_0;
            if (errno == EAGAIN)
                return SourceReady();
            if (errno != EINTR)
                return FailFromErrno();
        }
    }

    int Descriptor() const override { return fd_; }
    int SourceDescriptor() const override { return source_.load(); }
    void SetSource(int fd) { source_.store(fd); }

    bool Set() {
        std::uint64_t one = 1;
        for (;;) {
            if (::write(fd_, &one, sizeof one) == sizeof one)
                return true;
            if (errno != EINTR) {
                SetLastErrorFromErrno();
                return false;
            }
        }
    }

    bool Reset() {
        for (;;) {
            std::uint64_t value = 0;
            if (::read(fd_, &value, sizeof value) == sizeof value || errno == EAGAIN)
                return true;
            if (errno != EINTR) {
                SetLastErrorFromErrno();
                return false;
            }
        }
    }

private:
    DWORD SourceReady() const {
        const int source = source_.load();
        if (source < 0)
            return WAIT_TIMEOUT;
        pollfd p{source, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    int fd_;
    bool manualReset_;
    std::atomic<int> source_{-1};
};

EventObject* AsEvent(HANDLE h) {
    auto* event = IsValidHandle(h) ? dynamic_cast<EventObject*>(h) : nullptr;
    if (event == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

// --- Named mutexes ----------------------------------------------------------
//
// One state per mutex name and process, shared by all handles of the process:
// - the lock file "<name>.lock": LOCK_EX while a thread of this process owns the
//   mutex; holds the owner's pid while owned, so that a new owner sees that the
//   previous one ended without releasing;
// - the companion "<name>.open": LOCK_SH while this process has a handle open;
//   whoever can take it exclusively has no other process beside it;
// - the owning thread and its count, guarded by the state's lock; threads of the
//   process exclude each other here, since the flock belongs to the process's
//   open file, not to a thread.
// Opening the first handle of a process and testing for other processes happen
// under an exclusive flock of the mutexes folder, so two processes never both
// believe they created the mutex.

struct MutexState {
    std::string key; // path of the lock file; empty for a mutex of this process only
    pid_t pid = 0;   // process whose state this is (a forked child inherits a copy)
    int lockFd = -1;
    int openFd = -1;
    int handles = 0; // open handles in this process; guarded by the registry's lock

    std::mutex lock;
    std::condition_variable released;
    DWORD owner = 0; // owning thread, 0 for none
    DWORD count = 0;
};

struct MutexRegistry {
    std::mutex lock;
    pid_t pid = 0;
    std::map<std::string, std::shared_ptr<MutexState>> states;
};

// Never destroyed: handles may still be closed while the process ends.
MutexRegistry& Registry() {
    static auto* registry = new MutexRegistry;
    return *registry;
}

// In a forked child, the states of the parent are copies whose descriptors share
// the parent's open files (and so its locks): close the child's copies without
// unlocking, and start with no mutexes open.
void ForgetInherited(MutexRegistry& registry) {
    pid_t self = ::getpid();
    if (registry.pid == self)
        return;
    for (auto& entry : registry.states) {
        MutexState& state = *entry.second;
        if (state.lockFd >= 0)
            ::close(state.lockFd);
        if (state.openFd >= 0)
            ::close(state.openFd);
        state.lockFd = state.openFd = -1;
    }
    registry.states.clear();
    registry.pid = self;
}

bool ThreadAlive(DWORD tid) {
    return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), 0) == 0 || errno != ESRCH;
}

int FlockRetry(int fd, int operation) {
    int rc;
    do
        rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void WriteOwnerPid(int fd) {
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(length), 0) < 0) {
        // Without the mark a later owner cannot tell abandonment; ownership itself holds.
    }
}

// One attempt to take the mutex for thread self; state.lock held.
DWORD TryAcquireLocked(MutexState& state, DWORD self) {
    if (state.owner == self) {
        ++state.count;
        return WAIT_OBJECT_0;
    }
    if (state.owner != 0) {
        if (ThreadAlive(state.owner))
            return WAIT_TIMEOUT;
        // The owning thread ended without releasing: the mutex passes on, abandoned.
        state.owner = self;
        state.count = 1;
        return WAIT_ABANDONED;
    }
    bool abandoned = false;
    if (state.lockFd >= 0) {
        if (::flock(state.lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK || errno == EINTR)
                return WAIT_TIMEOUT;
            return FailFromErrno();
        }
        char mark[32];
        abandoned = ::pread(state.lockFd, mark, sizeof mark, 0) > 0;
        WriteOwnerPid(state.lockFd);
    }
    state.owner = self;
    state.count = 1;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

class MutexObject final : public WaitableObject {
public:
    explicit MutexObject(std::shared_ptr<MutexState> state) : state_(std::move(state)) {}

    ~MutexObject() override {
        if (state_->key.empty())
            return;
        MutexRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        if (state_->pid != ::getpid() || --state_->handles > 0)
            return;
        // The last handle of this process. A thread that still owns the mutex
        // abandons it: its pid stays in the lock file for the next owner to see.
        registry.states.erase(state_->key);
        std::lock_guard<std::mutex> stateGuard(state_->lock);
        for (int* fd : {&state_->lockFd, &state_->openFd}) {
            if (*fd >= 0) {
                ::flock(*fd, LOCK_UN); // also for copies of the descriptor in forked children
                ::close(*fd);
                *fd = -1;
            }
        }
        state_->owner = 0;
        state_->count = 0;
    }

    DWORD TryWait() override {
        if (!Usable())
            return Fail(ERROR_INVALID_HANDLE);
        std::lock_guard<std::mutex> guard(state_->lock);
        return TryAcquireLocked(*state_, GetCurrentThreadId());
    }

    DWORD Wait(DWORD ms) override {
        if (!Usable())
            return Fail(ERROR_INVALID_HANDLE);
        DWORD self = GetCurrentThreadId();
        Deadline deadline(ms);
        Backoff backoff;
        std::unique_lock<std::mutex> guard(state_->lock);
        for (;;) {
            DWORD result = TryAcquireLocked(*state_, self);
            if (result != WAIT_TIMEOUT)
                return result;
            DWORD left = deadline.Remaining();
            if (left == 0)
                return WAIT_TIMEOUT;
            if (state_->owner != 0) {
                // Held by another thread of this process: its release wakes us; look
                // again now and then in case that thread ends without releasing.
                state_->released.wait_for(guard, std::chrono::milliseconds(std::min<DWORD>(left, 100)));
            } else {
                // Held by another process: flock cannot be waited on with a time-out.
                guard.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, backoff.Next())));
                guard.lock();
            }
        }
    }

    bool Release() {
        if (!Usable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->owner != GetCurrentThreadId() || state_->count == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--state_->count > 0)
            return true;
        if (state_->lockFd >= 0) {
            if (::ftruncate(state_->lockFd, 0) != 0) {
                // The pid stays: the next owner is told the mutex was abandoned.
            }
            FlockRetry(state_->lockFd, LOCK_UN);
        }
        state_->owner = 0;
        state_->released.notify_all();
        return true;
    }

    MutexState& State() { return *state_; }

private:
    // False for a handle inherited through fork: it belongs to the parent.
    bool Usable() const { return state_->pid == ::getpid(); }

    std::shared_ptr<MutexState> state_;
};

// The lock file's base name for a mutex name: letters, digits and " -_." as they
// are, every other byte as %XX, so that different names give different files and
// none leaves the folder. Empty when too long for a file name.
std::string MutexFileName(std::string_view name) {
    using Text::kHexDigits;
    std::string file;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                     c == '-' || c == '_' || c == '.';
        if (plain) {
            file += static_cast<char>(c);
        } else {
            file += '%';
            file += kHexDigits[c >> 4];
            file += kHexDigits[c & 15];
        }
    }
    if (file.size() > 240)
        return {};
    return file;
}

// Opens (or makes) a lock or open-mark file of the mutexes folder: never
// through a link, owner-only, and only a file of this process's user with no
// second name. A file another user left there (or made in a folder that let
// him, or a second name of some other file) is not used: it is removed and made
// anew, so that no other user holds an open file of the agent's mutex. -1 with
// errno on failure (EACCES for a file that cannot be replaced).
int OpenMarkFile(int folder, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != ELOOP)
            return -1;
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_nlink == 1) {
            if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
                // Still ours; the folder keeps others out.
            }
            return fd;
        }
        if (fd >= 0)
            ::close(fd);
        if (attempt == 0 && ::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            break;
    }
    errno = EACCES;
    return -1;
}

// The mutexes folder, made owner-only (0700) when missing and made so again
// when it is wider. Other users have no business there: a folder that is a link
// or belongs to another user is refused (EACCES).
int OpenMutexFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EACCES;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        // Left as it was; the lock files themselves are owner-only.
    }
    return fd;
}

// Takes the mutex for the creating thread when it asked to own a mutex it created.
DWORD InitialOwnership(MutexObject& mutex, bool created, bool initialOwner) {
    if (!created || !initialOwner)
        return WAIT_OBJECT_0;
    return mutex.TryWait();
}

// The handle with last error 0 or 183, or, when the initial ownership could not be
// taken (result of InitialOwnership), null with the last error.
HANDLE FinishCreate(MutexObject* mutex, bool created, DWORD ownership) {
    if (ownership != WAIT_OBJECT_0 && ownership != WAIT_ABANDONED) {
        DWORD error = ownership == WAIT_FAILED ? GetLastError() : ERROR_BUSY;
        delete mutex;
        SetLastError(error);
        return nullptr;
    }
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return mutex;
}

// Opens the mutex's state for a new handle; registry.lock held. Sets created when
// no handle of any process had it open.
MutexObject* OpenNamedMutexLocked(MutexRegistry& registry, const std::filesystem::path& folder,
                                  const std::string& file, bool& created) {
    std::filesystem::path lockPath = folder / (file + ".lock");
    std::string key = lockPath.string();
    ForgetInherited(registry);
    if (auto found = registry.states.find(key); found != registry.states.end()) {
        auto* mutex = new MutexObject(found->second);
        ++found->second->handles;
        created = false;
        return mutex;
    }

    // The first handle of this process: under the folder's lock, find out whether
    // another process has the mutex open and mark it open for this one.
    auto state = std::make_shared<MutexState>();
    state->key = key;
    state->pid = ::getpid();
    int folderFd = OpenMutexFolder(folder);
    if (folderFd < 0 || FlockRetry(folderFd, LOCK_EX) != 0) {
        SetLastErrorFromErrno();
        if (folderFd >= 0)
            ::close(folderFd);
        return nullptr;
    }
    state->lockFd = OpenMarkFile(folderFd, file + ".lock");
    state->openFd = state->lockFd >= 0 ? OpenMarkFile(folderFd, file + ".open") : -1;
    bool ok = state->openFd >= 0;
    if (ok) {
        created = ::flock(state->openFd, LOCK_EX | LOCK_NB) == 0;
        ok = created || errno == EWOULDBLOCK;
    }
    // A mutex that nobody had open is a new one: an owner mark left in the lock
    // file belongs to an earlier mutex of that name.
    if (ok && created && ::ftruncate(state->lockFd, 0) != 0)
        ok = false;
    // Converting the lock is not atomic, but every test of other processes is
    // made under the folder's lock, which we hold.
    if (ok)
        ok = FlockRetry(state->openFd, LOCK_SH) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
        DWORD error = GetLastError();
        for (int fd : {state->lockFd, state->openFd})
            if (fd >= 0)
                ::close(fd);
        ::close(folderFd);
        SetLastError(error);
        return nullptr;
    }
    ::close(folderFd);

    try {
        auto* mutex = new MutexObject(state);
        registry.states.emplace(key, state);
        state->handles = 1;
        return mutex;
    } catch (const std::bad_alloc&) {
        ::close(state->lockFd);
        ::close(state->openFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE CreateNamedMutex(const std::string& file, bool initialOwner) {
    std::filesystem::path folder = MachineRoot() / "mutexes";
    MutexRegistry& registry = Registry();
    MutexObject* mutex = nullptr;
    bool created = false;
    DWORD ownership = WAIT_OBJECT_0;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        mutex = OpenNamedMutexLocked(registry, folder, file, created);
        if (mutex == nullptr)
            return nullptr;
        // Still under the registry's lock, so that no other thread of the process
        // opens the new mutex and takes it first.
        ownership = InitialOwnership(*mutex, created, initialOwner);
    }
    return FinishCreate(mutex, created, ownership);
}

MutexObject* AsMutex(HANDLE h) {
    auto* mutex = IsValidHandle(h) ? dynamic_cast<MutexObject*>(h) : nullptr;
    if (mutex == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return mutex;
}

// --- Waits ------------------------------------------------------------------

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD fdCount, const WaitDescriptor* fds, DWORD ms) {
    if (count > MAXIMUM_WAIT_OBJECTS || fdCount > MAXIMUM_WAIT_OBJECTS || count + fdCount == 0 ||
        count + fdCount > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) ||
        (fdCount > 0 && fds == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);

    std::vector<WaitableObject*> objects;
    std::vector<pollfd> polls;
    bool undescribed = false; // an object without a descriptor must be looked at from time to time
    for (DWORD i = 0; i < count; ++i) {
        auto* object = IsValidHandle(handles[i]) ? dynamic_cast<WaitableObject*>(handles[i]) : nullptr;
        if (object == nullptr)
            return Fail(ERROR_INVALID_HANDLE);
        objects.push_back(object);
        if (int fd = object->Descriptor(); fd >= 0)
            polls.push_back({fd, POLLIN, 0});
        else
            undescribed = true;
        if (int source = object->SourceDescriptor(); source >= 0)
            polls.push_back({source, POLLIN, 0});
    }
    const std::size_t firstPlain = polls.size();
    for (DWORD j = 0; j < fdCount; ++j) {
        if (fds[j].fd < 0)
            return Fail(ERROR_INVALID_HANDLE);
        polls.push_back({fds[j].fd, static_cast<short>(fds[j].forWrite ? POLLOUT : POLLIN), 0});
    }

    Deadline deadline(ms);
    Backoff backoff;
    bool last = false;
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            DWORD result = objects[i]->TryWait();
            if (result == WAIT_FAILED)
                return result;
            if (result != WAIT_TIMEOUT)
                return result + i;
        }
        if (last)
            return WAIT_TIMEOUT;
        DWORD left = deadline.Remaining();
        last = left == 0;
        int n =
            ::poll(polls.data(), polls.size(), PollTimeout(left, undescribed ? backoff.Next() : INFINITE));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return FailFromErrno();
        }
        for (std::size_t j = firstPlain; j < polls.size(); ++j) {
            if (polls[j].revents & POLLNVAL)
                return Fail(ERROR_INVALID_HANDLE);
            if (polls[j].revents != 0)
                return WAIT_OBJECT_0 + count + static_cast<DWORD>(j - firstPlain);
        }
    }
}

} // namespace

DWORD WaitableObject::Wait(DWORD ms) {
    HANDLE self = this;
    return WaitAny(1, &self, 0, nullptr, ms);
}

HANDLE CreateEvent(bool manualReset, bool initialState) {
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    auto* event = new (std::nothrow) EventObject(fd, manualReset);
    if (event == nullptr) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return event;
}

bool SetEvent(HANDLE event) {
    EventObject* object = AsEvent(event);
    return object != nullptr && object->Set();
}

bool ResetEvent(HANDLE event) {
    EventObject* object = AsEvent(event);
    return object != nullptr && object->Reset();
}

int EventDescriptor(HANDLE event) {
    EventObject* object = AsEvent(event);
    return object != nullptr ? object->Descriptor() : -1;
}

bool SetEventSource(HANDLE event, int fd) {
    EventObject* object = AsEvent(event);
    if (object == nullptr)
        return false;
    object->SetSource(fd < 0 ? -1 : fd);
    return true;
}

HANDLE CreateMutex(const char* name, bool initialOwner) {
    try {
        if (name == nullptr || *name == '\0') {
            auto state = std::make_shared<MutexState>();
            state->pid = ::getpid();
            auto* mutex = new MutexObject(state);
            return FinishCreate(mutex, true, InitialOwnership(*mutex, true, initialOwner));
        }
        std::string file = MutexFileName(name);
        if (file.empty()) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return nullptr;
        }
        return CreateNamedMutex(file, initialOwner);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

bool ReleaseMutex(HANDLE mutex) {
    MutexObject* object = AsMutex(mutex);
    return object != nullptr && object->Release();
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms) {
    auto* waitable = IsValidHandle(object) ? dynamic_cast<WaitableObject*>(object) : nullptr;
    if (waitable == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    return waitable->Wait(ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD ms) {
    return WaitAny(count, handles, 0, nullptr, ms);
}

DWORD WaitForObjectsAndDescriptors(DWORD count, const HANDLE* handles, DWORD fdCount,
                                   const WaitDescriptor* fds, DWORD ms) {
    return WaitAny(count, handles, fdCount, fds, ms);
}

} // namespace Platform
