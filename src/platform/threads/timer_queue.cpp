#include "platform/threads/timer_queue.h"

#include "platform/base/errors.h"
#include "platform/base/handle.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// One timer: a thread that sleeps on a condition variable until the next
// expiry or its cancellation, and runs the callback without any lock held.
class PeriodicTimer {
public:
    // Throws std::system_error when no thread can be started.
    PeriodicTimer(std::function<void()> fire, DWORD dueMs, DWORD periodMs)
        : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread(&PeriodicTimer::Run, shared_, std::move(fire), dueMs, periodMs);
    }

    ~PeriodicTimer() { Stop(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Ends the timer: no callback starts afterwards. From another thread it
    // waits for a running callback and returns true; from the timer's own
    // thread (inside the callback) it cannot wait for itself and returns false.
    bool Stop() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->cancelled = true;
        }
        shared_->wake.notify_all();
        if (!thread_.joinable())
            return true;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach(); // the thread keeps its own share of the state
            return false;
        }
        thread_.join();
        return true;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
    };

    static void Run(std::shared_ptr<Shared> shared, std::function<void()> fire, DWORD dueMs, DWORD periodMs) {
        const auto period = std::chrono::milliseconds(periodMs);
        auto next = Clock::now() + std::chrono::milliseconds(dueMs);
        std::unique_lock lock(shared->mutex);
        while (true) {
            if (shared->wake.wait_until(lock, next, [&] { return shared->cancelled; }))
                return;
            lock.unlock();
            try {
                fire();
            } catch (...) {
                // A callback's failure stays on this thread; the timer goes on.
            }
            lock.lock();
            if (periodMs == 0 || shared->cancelled)
                return;
            // Expiries missed while the callback ran late are skipped, not
            // delivered in a burst.
            next += period;
            auto now = Clock::now();
            if (next <= now)
                next += ((now - next) / period + 1) * period;
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// A timer-queue timer behind a handle.
class QueueTimer final : public KernelObject {
public:
    QueueTimer(WaitOrTimerCallback callback, void* parameter, DWORD dueMs, DWORD periodMs)
        : timer_([callback, parameter] { callback(parameter, true); }, dueMs, periodMs) {}
    ~QueueTimer() override;

    bool Stop() { return timer_.Stop(); }

private:
    PeriodicTimer timer_;
};

// The live timers, so that a stale or foreign handle is refused rather than
// used. Never destroyed: timers may be deleted from static destructors.
struct TimerTables {
    std::mutex mutex;
    std::set<const KernelObject*> queueTimers;
    std::map<UINT, std::unique_ptr<PeriodicTimer>> mediaTimers;
    UINT nextMediaId = 1;
};

TimerTables& Tables() {
    static auto* tables = new TimerTables;
    return *tables;
}

// A timer handle closed with CloseHandle instead of DeleteTimerQueueTimer
// still ends its timer.
QueueTimer::~QueueTimer() {
    auto& tables = Tables();
    std::lock_guard lock(tables.mutex);
    tables.queueTimers.erase(this);
}

} // namespace

bool CreateTimerQueueTimer(HANDLE* newTimer, HANDLE queue, WaitOrTimerCallback callback, void* parameter,
                           DWORD dueTime, DWORD period, DWORD flags) {
    if (newTimer == nullptr || callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (queue != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if ((flags & WT_EXECUTEONLYONCE) != 0)
        period = 0;
    auto& tables = Tables();
    // Held while the thread starts, so that a first callback that deletes its
    // own timer finds it registered.
    std::lock_guard lock(tables.mutex);
    try {
        auto* timer = new QueueTimer(callback, parameter, dueTime, period);
        tables.queueTimers.insert(timer);
        *newTimer = timer;
        return true;
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

bool DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE /*completionEvent*/) {
    if (queue != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto& tables = Tables();
    {
        std::lock_guard lock(tables.mutex);
        if (tables.queueTimers.erase(timer) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    auto* queueTimer = static_cast<QueueTimer*>(timer);
    bool complete = queueTimer->Stop(); // outside the lock: a running callback may create or delete timers
    delete queueTimer;
    if (!complete) {
        SetLastError(ERROR_IO_PENDING);
        return false;
    }
    return true;
}

// ---- Multimedia timers -----------------------------------------------------

namespace {
constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;
} // namespace

UINT timeGetDevCaps(TIMECAPS* caps, UINT size) {
    if (caps == nullptr || size < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    caps->wPeriodMin = kPeriodMin;
    caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

UINT timeBeginPeriod(UINT period) {
    return period < kPeriodMin || period > kPeriodMax ? TIMERR_NOCANDO : TIMERR_NOERROR;
}

UINT timeEndPeriod(UINT period) {
    return timeBeginPeriod(period);
}

UINT timeSetEvent(UINT delay, UINT /*resolution*/, TimeCallback callback, DWORD_PTR user, UINT event) {
    if (callback == nullptr || delay < kPeriodMin || delay > kPeriodMax)
        return 0;
    auto& tables = Tables();
    std::lock_guard lock(tables.mutex);
    UINT id = tables.nextMediaId;
    while (id == 0 || tables.mediaTimers.count(id) != 0)
        ++id;
    tables.nextMediaId = id + 1;
    DWORD period = (event & TIME_PERIODIC) != 0 ? delay : 0;
    try {
        tables.mediaTimers.emplace(
            id, std::make_unique<PeriodicTimer>([callback, id, user] { callback(id, 0, user, 0, 0); }, delay,
                                                period));
    } catch (const std::exception&) {
        return 0;
    }
    return id;
}

UINT timeKillEvent(UINT timerId) {
    auto& tables = Tables();
    std::unique_ptr<PeriodicTimer> timer;
    {
        std::lock_guard lock(tables.mutex);
        auto it = tables.mediaTimers.find(timerId);
        if (it == tables.mediaTimers.end())
            return TIMERR_NOCANDO;
        timer = std::move(it->second);
        tables.mediaTimers.erase(it);
    }
    timer->Stop();
    return TIMERR_NOERROR;
}

} // namespace Platform
