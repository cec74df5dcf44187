// A periodic timer that calls back a sink on a platform thread, never on the
// owner's thread.
#pragma once

#include "common/runtime_library.h"
#include "platform/base/types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Common {

using Platform::DWORD;

class ITimerEvents {
public:
    // Called on each expiry with the timer's id. Runs on a platform thread:
    // lock what is shared with other threads. Errors never leave it.
    virtual void OnTimer(DWORD id) = 0;

protected:
    ~ITimerEvents() = default;
};

class CTimer {
public:
    // The modes of Start. Timer-queue timers are always periodic.
    static constexpr DWORD ModeOneShot = 0;
    static constexpr DWORD ModePeriodic = 1;

    // Interval 1000 ms, id 0, stopped.
    explicit CTimer(ITimerEvents& sink);
    // Stops the timer if its owner has not (so no callback outlives it) and
    // frees the library object.
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Set both before Start.
    void SetInterval(DWORD milliseconds) { interval_ = milliseconds; }
    void SetId(DWORD id) { id_ = id; }
    DWORD Interval() const { return interval_; }
    DWORD Id() const { return id_; }
    bool IsRunning() const;

    // Stops the timer if it runs (failures ignored), then starts it with the
    // current interval. False when the platform refuses the timer; raises the
    // library exception when the timer functions cannot be loaded.
    bool Start(DWORD mode = ModePeriodic);

    // For tests: the longest period a multimedia timer takes, in place of the
    // platform's (0: the platform's again). Timers made afterwards use it.
    static void SetLongestMediaPeriodForTesting(unsigned milliseconds);

    // Deletes the timer if it runs. From another thread it returns once a
    // running OnTimer has finished; from inside OnTimer it does not wait for
    // itself. Swallows every error; when the timer functions cannot be loaded
    // the timer stays as it is.
    void Stop();

private:
    std::atomic<DWORD> interval_{1000};
    std::atomic<DWORD> id_{0};
    Platform::HANDLE handle_ = nullptr; // timer-queue timer
    unsigned mediaTimer_ = 0;           // multimedia timer (older systems)
    ITimerEvents& sink_;
    CRuntimeLibrary kernel32_{"KERNEL32.DLL"};
    bool useMediaTimer_ = false;
    unsigned resolution_ = 1;
    // Multimedia timers run at most wPeriodMax (1000 s): a longer interval is
    // made of `parts` equal ticks, of which every last one calls the sink.
    unsigned longestPeriod_ = 0;
    std::atomic<unsigned> parts_{1};
    std::atomic<unsigned> partsDone_{0};
    std::atomic<bool> oneShotFired_{false};
    std::atomic<DWORD> mode_{ModePeriodic};
    // Guards the two timer fields and the count of running OnTimer calls; never
    // held across a platform call or a callback.
    mutable std::mutex stateMutex_;
    std::condition_variable idle_;
    int running_ = 0;

    static void OnQueueTimer(void* parameter, bool fired);
    static void OnMediaTimer(unsigned timerId, unsigned message, std::uintptr_t user, std::uintptr_t,
                             std::uintptr_t);
    void Fire();
    void WaitIdle();
};

} // namespace Common
