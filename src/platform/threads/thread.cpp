#include "platform/threads/thread.h"

#include "platform/base/errors.h"
#include "platform/threads/sync.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace Platform {

namespace {

// What a thread and its handle share; lives as long as either of them.
struct ThreadState {
    enum class Gate { Held, Go, Cancel };

    ~ThreadState() {
        if (doneFd >= 0)
            ::close(doneFd);
    }

    std::mutex lock;
    std::condition_variable changed;
    Gate gate = Gate::Go;
    bool started = false; // the identifier is known
    DWORD id = 0;
    DWORD exitCode = STILL_ACTIVE;
    std::atomic<bool> finished{false};
    int doneFd = -1; // eventfd, readable for ever once the thread has ended
};

class ThreadObject final : public WaitableObject {
public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}

    ~ThreadObject() override {
        // A thread that was never let run ends without running its work.
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->gate == ThreadState::Gate::Held) {
            state_->gate = ThreadState::Gate::Cancel;
            state_->changed.notify_all();
        }
    }

    DWORD TryWait() override { return state_->finished.load() ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
    int Descriptor() const override { return state_->doneFd; }

    ThreadState& State() { return *state_; }

private:
    std::shared_ptr<ThreadState> state_;
};

void ThreadBody(std::shared_ptr<ThreadState> state, ThreadStart start) {
    bool run;
    {
        std::unique_lock<std::mutex> guard(state->lock);
        state->id = GetCurrentThreadId();
        state->started = true;
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->gate != ThreadState::Gate::Held; });
        run = state->gate == ThreadState::Gate::Go;
    }
    DWORD code = 0;
    if (run)
        code = start();
    // The work and what it holds are gone before anyone is told that the thread ended.
    start = nullptr;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->exitCode = code;
    }
    state->finished.store(true);
    std::uint64_t one = 1;
    while (::write(state->doneFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

ThreadObject* AsThread(HANDLE h) {
    auto* thread = IsValidHandle(h) ? dynamic_cast<ThreadObject*>(h) : nullptr;
    if (thread == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

} // namespace

HANDLE CreateThread(ThreadStart start, bool suspended, DWORD* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<ThreadState> state;
    ThreadObject* handle = nullptr;
    try {
        state = std::make_shared<ThreadState>();
        handle = new ThreadObject(state);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->gate = suspended ? ThreadState::Gate::Held : ThreadState::Gate::Go;
    state->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->doneFd < 0) {
        DWORD error = SetLastErrorFromErrno();
        delete handle;
        SetLastError(error);
        return nullptr;
    }
    try {
        std::thread(ThreadBody, state, std::move(start)).detach();
    } catch (const std::system_error& e) {
        delete handle;
        SetLastError(e.code().value() != 0 ? ErrorFromErrno(e.code().value()) : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    } catch (const std::bad_alloc&) {
        delete handle;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> guard(state->lock);
        state->changed.wait(guard, [&] { return state->started; });
        if (threadId != nullptr)
            *threadId = state->id;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

DWORD ResumeThread(HANDLE thread) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr)
        return 0xFFFFFFFFu;
    ThreadState& state = object->State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.gate != ThreadState::Gate::Held)
        return 0;
    state.gate = ThreadState::Gate::Go;
    state.changed.notify_all();
    return 1;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr)
        return false;
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ThreadState& state = object->State();
    std::lock_guard<std::mutex> guard(state.lock);
    *exitCode = state.exitCode;
    return true;
}

DWORD GetThreadId(HANDLE thread) {
    ThreadObject* object = AsThread(thread);
    if (object == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(object->State().lock);
    return object->State().id;
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::gettid());
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        ::sched_yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace Platform
