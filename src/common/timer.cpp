#include "common/timer.h"

#include "platform/machine/os_version.h"
#include "platform/threads/timer_queue.h"

#include <algorithm>
#include <utility>

namespace Common {

namespace {
constexpr DWORD kOldestQueueTimerMajor = 5;
// The timer whose OnTimer runs on this thread, if any.
thread_local const CTimer* firing = nullptr;
std::atomic<unsigned> longestMediaPeriodForTesting{0};
} // namespace

void CTimer::SetLongestMediaPeriodForTesting(unsigned milliseconds) {
    longestMediaPeriodForTesting = milliseconds;
}

CTimer::CTimer(ITimerEvents& sink) : sink_(sink) {
    if (Platform::OsMajorVersion() >= kOldestQueueTimerMajor)
        return;
    // Older systems have multimedia timers only: ask once for the finest
    // resolution they support. It is kept for the life of the process.
    useMediaTimer_ = true;
    Platform::TIMECAPS caps;
    if (Platform::timeGetDevCaps(&caps, sizeof(caps)) == Platform::TIMERR_NOERROR) {
        resolution_ = std::min(std::max(caps.wPeriodMin, 1u), caps.wPeriodMax);
        longestPeriod_ = caps.wPeriodMax;
    }
    if (const unsigned longest = longestMediaPeriodForTesting.load(); longest != 0)
        longestPeriod_ = longestPeriod_ == 0 ? longest : std::min(longestPeriod_, longest);
    Platform::timeBeginPeriod(resolution_);
}

CTimer::~CTimer() {
    Stop();
}

bool CTimer::IsRunning() const {
    std::lock_guard lock(stateMutex_);
    return handle_ != nullptr || mediaTimer_ != 0;
}

void CTimer::Fire() {
    {
        std::lock_guard lock(stateMutex_);
        ++running_;
    }
    const CTimer* outer = std::exchange(firing, this);
    try {
        sink_.OnTimer(id_.load());
    } catch (...) {
        // A tick's failure never reaches the platform thread.
    }
    firing = outer;
    // Notified under the lock: once a waiting Stop sees the count drop, this
    // call touches the timer no more.
    std::lock_guard lock(stateMutex_);
    --running_;
    idle_.notify_all();
}

// The platform waits for its own callbacks when a timer is deleted from
// outside. This covers the one case it cannot: the timer was deleted from
// inside OnTimer (by Stop or Start there) while the owner stops it too.
void CTimer::WaitIdle() {
    if (firing == this)
        return; // inside our own OnTimer: never wait for ourselves
    std::unique_lock lock(stateMutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void CTimer::OnQueueTimer(void* parameter, bool /*fired*/) {
    static_cast<CTimer*>(parameter)->Fire();
}

void CTimer::OnMediaTimer(unsigned /*timerId*/, unsigned /*message*/, std::uintptr_t user, std::uintptr_t,
                          std::uintptr_t) {
    CTimer* timer = reinterpret_cast<CTimer*>(user);
    const unsigned parts = timer->parts_.load();
    if (parts > 1) {
        // Only the last tick of each interval counts; a one-shot timer counts once.
        if (++timer->partsDone_ % parts != 0)
            return;
        if (timer->mode_.load() == ModeOneShot && timer->oneShotFired_.exchange(true))
            return;
    }
    timer->Fire();
}

bool CTimer::Start(DWORD mode) {
    Stop();
    const DWORD interval = interval_.load();
    if (useMediaTimer_) {
        // Longer than the platform's longest period: equal shorter ticks, each
        // last one of an interval calling the sink (an hour is four of 900 s).
        unsigned parts = 1;
        unsigned period = interval;
        if (longestPeriod_ != 0 && interval > longestPeriod_) {
            parts = (interval + longestPeriod_ - 1) / longestPeriod_;
            period = interval / parts;
        }
        parts_ = parts;
        partsDone_ = 0;
        oneShotFired_ = false;
        mode_ = mode;
        const DWORD tickMode = parts > 1 ? ModePeriodic : mode;
        unsigned id = Platform::timeSetEvent(period, resolution_, &CTimer::OnMediaTimer,
                                             reinterpret_cast<std::uintptr_t>(this),
                                             tickMode | Platform::TIME_KILL_SYNCHRONOUS);
        if (id == 0)
            return false;
        unsigned previous;
        {
            std::lock_guard lock(stateMutex_);
            previous = std::exchange(mediaTimer_, id);
        }
        if (previous != 0) // started by another thread meanwhile: only one stays
            Platform::timeKillEvent(previous);
        return true;
    }
    auto create = kernel32_.GetFunctionAs<Platform::PFN_CreateTimerQueueTimer>("CreateTimerQueueTimer");
    Platform::HANDLE timer = nullptr;
    if (!create(&timer, nullptr, &CTimer::OnQueueTimer, this, interval, interval,
                Platform::WT_EXECUTELONGFUNCTION))
        return false;
    Platform::HANDLE previous;
    {
        std::lock_guard lock(stateMutex_);
        previous = std::exchange(handle_, timer);
    }
    if (previous != nullptr) {
        try {
            auto remove =
                kernel32_.GetFunctionAs<Platform::PFN_DeleteTimerQueueTimer>("DeleteTimerQueueTimer");
            remove(nullptr, previous, Platform::INVALID_HANDLE_VALUE);
        } catch (...) {
        }
    }
    return true;
}

void CTimer::Stop() {
    try {
        if (useMediaTimer_) {
            unsigned id;
            {
                std::lock_guard lock(stateMutex_);
                id = std::exchange(mediaTimer_, 0u);
            }
            if (id != 0)
                Platform::timeKillEvent(id);
        } else if (IsRunning()) {
            auto remove =
                kernel32_.GetFunctionAs<Platform::PFN_DeleteTimerQueueTimer>("DeleteTimerQueueTimer");
            Platform::HANDLE timer;
            {
                std::lock_guard lock(stateMutex_);
                timer = std::exchange(handle_, nullptr);
            }
            // Waits for a running OnTimer unless called from inside it; the
            // result is of no interest either way.
            if (timer != nullptr)
                remove(nullptr, timer, Platform::INVALID_HANDLE_VALUE);
        }
        WaitIdle();
    } catch (...) {
        // Stopping never fails its caller.
    }
}

} // namespace Common
