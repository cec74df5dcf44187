#include "common/exception.h"
#include "common/timer.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "platform/threads/timer_queue.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Common;
using namespace std::chrono_literals;

namespace {

// Generous: the machine may be loaded.
constexpr auto kPatience = 20s;

// A sink that records its ticks and runs an optional action on each.
class RecordingSink : public ITimerEvents {
public:
    // Not guarded by the mutex, so it may be changed only while no tick can run: before Start or
    // after the timer has stopped.
    std::function<void(int tick)> action;

    void OnTimer(DWORD id) override {
        int tick;
        {
            std::lock_guard lock(mutex_);
            ids_.push_back(id);
            threads_.insert(std::this_thread::get_id());
            // Ticks count from 1, as the size of the list after this tick was added.
            tick = static_cast<int>(ids_.size());
        }
        changed_.notify_all();
        // Runs without the lock, so an action may sleep, throw or stop the timer while the test
        // thread still reads the counts.
        if (action)
            action(tick);
    }

    // Waits until at least count ticks came; false when they did not in time.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so ticks that came before the call count as
        // well.
        return changed_.wait_for(lock, kPatience, [&] { return ids_.size() >= count; });
    }

    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return ids_.size();
    }
    // Returns a copy, which the caller can walk while further ticks arrive.
    std::vector<DWORD> Ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Also starts the tick numbers again from 1, since they are taken from the size of the list.
    void Reset() {
        std::lock_guard lock(mutex_);
        ids_.clear();
        threads_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DWORD> ids_;
    std::set<std::thread::id> threads_;
};

// A flag one thread raises and another waits for.
class Signal {
public:
    void Raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        // The flag stays up once raised, so a Raise that comes before the Wait is not lost.
        return cv_.wait_for(lock, kPatience, [&] { return raised_; });
    }
    bool IsRaised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

} // namespace

TEST(Timer, TicksWithItsIdOnAnotherThread) {
    RecordingSink sink;
    CTimer timer(sink);
    // The values of a timer that was never configured: one second and id 0.
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_EQ(timer.Id(), 0u);
    EXPECT_FALSE(timer.IsRunning());

    timer.SetInterval(50);
    timer.SetId(7);
    ASSERT_TRUE(timer.Start(CTimer::ModePeriodic));
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(sink.WaitFor(3));
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());

    for (DWORD id : sink.Ids())
        EXPECT_EQ(id, 7u);
    // The test thread itself must not be among the threads that delivered ticks.
    EXPECT_EQ(sink.Threads().count(std::this_thread::get_id()), 0u);

    // Stopped means stopped: no tick comes after Stop returns.
    std::size_t count = sink.Count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Count(), count);
}

TEST(Timer, OnTheOlderFamilyAnIntervalBeyondTheLongestPeriodStillTicks) {
    TestSupport::TempRoot root;
    root.WriteFile("machine.ini", "[System]\nFamily=9x\nMajor=4\nMinor=10\n");
    Platform::ReloadMachineFacts();
    ASSERT_LT(Platform::OsMajorVersion(), 5u);
    {
        // An hour is beyond the multimedia timer's longest period (1000 s).
        RecordingSink sink;
        CTimer timer(sink);
        timer.SetInterval(3600 * 1000);
        EXPECT_TRUE(timer.Start(CTimer::ModePeriodic));
        EXPECT_TRUE(timer.IsRunning());
        timer.Stop();
    }
    // Made of shorter ticks, it calls its sink on each interval, and a
    // one-shot timer once.
    CTimer::SetLongestMediaPeriodForTesting(20);
    for (DWORD mode : {CTimer::ModePeriodic, CTimer::ModeOneShot}) {
        SCOPED_TRACE(mode);
        RecordingSink sink;
        CTimer timer(sink);
        timer.SetInterval(90);
        timer.SetId(102);
        ASSERT_TRUE(timer.Start(mode));
        ASSERT_TRUE(sink.WaitFor(mode == CTimer::ModePeriodic ? 3 : 1));
        if (mode == CTimer::ModeOneShot) {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(sink.Count(), 1u);
        }
        timer.Stop();
        for (DWORD id : sink.Ids())
            EXPECT_EQ(id, 102u);
    }
    CTimer::SetLongestMediaPeriodForTesting(0);
    root.WriteFile("machine.ini", "");
    Platform::ReloadMachineFacts();
}

TEST(Timer, StartTwiceLeavesOneTimer) {
    RecordingSink sink;
    CTimer timer(sink);
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(sink.WaitFor(1));
    ASSERT_TRUE(timer.Start());
    // Forgets the ticks of the first run, whose thread would otherwise be counted along with that
    // of the second.
    sink.Reset();
    // Each platform timer ticks on a thread of its own: two timers running at
    // once would show as two threads among these ticks.
    ASSERT_TRUE(sink.WaitFor(10));
    timer.Stop();
    EXPECT_EQ(sink.Threads().size(), 1u);
}

TEST(Timer, FailingTickDoesNotStopTheTimer) {
    RecordingSink sink;
    // The tick is recorded before the action throws, so the count goes on rising. The exception
    // has to be caught on the timer's side: leaving the thread's function, it would end the
    // process through std::terminate.
    sink.action = [](int) { throw CSystemException(5); };
    CTimer timer(sink);
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    EXPECT_TRUE(sink.WaitFor(3));
    timer.Stop();
}

TEST(Timer, StopFromItsOwnTickDoesNotWaitForItself) {
    RecordingSink sink;
    CTimer timer(sink);
    Signal stopped;
    sink.action = [&](int tick) {
        if (tick == 1) {
            timer.Stop();
            stopped.Raise();
        }
    };
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(stopped.Wait()); // a deadlock would never get here
    EXPECT_FALSE(timer.IsRunning());
    std::this_thread::sleep_for(200ms);
    // 200 ms is ten intervals, so a timer still running would have added ticks by now.
    EXPECT_EQ(sink.Count(), 1u);

    // The timer starts again after stopping itself.
    sink.action = nullptr;
    ASSERT_TRUE(timer.Start());
    EXPECT_TRUE(sink.WaitFor(3));
    timer.Stop();
}

TEST(Timer, StopFromOutsideWaitsForTheRunningTick) {
    RecordingSink sink;
    CTimer timer(sink);
    Signal entered, finished;
    sink.action = [&](int tick) {
        if (tick == 1) {
            entered.Raise();
            std::this_thread::sleep_for(300ms);
            finished.Raise();
        }
    };
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    // Makes sure that Stop is called while the first tick is asleep and not before it began.
    ASSERT_TRUE(entered.Wait());
    timer.Stop();
    EXPECT_TRUE(finished.IsRaised());
    // The tick lasts 15 intervals, yet no second one ran beside it or after it.
    EXPECT_EQ(sink.Count(), 1u);
}

TEST(Timer, StopFromOutsideWaitsEvenWhenTheTickStoppedItself) {
    RecordingSink sink;
    CTimer timer(sink);
    Signal selfStopped, finished;
    sink.action = [&](int tick) {
        if (tick == 1) {
            timer.Stop();
            selfStopped.Raise();
            std::this_thread::sleep_for(300ms);
            finished.Raise();
        }
    };
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(selfStopped.Wait());
    // The timer already counts as stopped here, but its callback is still running. Returning early
    // because nothing seems to run would leave that callback with a sink that may be gone.
    timer.Stop(); // the owner may destroy the sink as soon as this returns
    EXPECT_TRUE(finished.IsRaised());
}

TEST(Timer, DestructionStopsATimerLeftRunning) {
    RecordingSink sink;
    {
        CTimer timer(sink);
        timer.SetInterval(20);
        ASSERT_TRUE(timer.Start());
        ASSERT_TRUE(sink.WaitFor(1));
    }
    // Read after the destructor has returned, so any later tick would raise the count.
    std::size_t count = sink.Count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.Count(), count);
}

// ---- The platform timers underneath -----------------------------------------

namespace {

// The mutex guards the handle, the count and the results. The results start as the opposite of
// what the deletion should give, so a callback that never stored them fails the test.
struct QueueProbe {
    Platform::HANDLE timer = nullptr;
    Signal deleted;
    std::mutex mutex;
    int ticks = 0;
    bool deleteResult = true;
    DWORD deleteError = 0;
};

void DeleteOwnTimer(void* parameter, bool) {
    auto* probe = static_cast<QueueProbe*>(parameter);
    std::lock_guard lock(probe->mutex);
    // Only the first tick deletes; later ones would still be counted, which is how the test
    // notices a timer that went on.
    if (++probe->ticks == 1) {
        probe->deleteResult = Platform::DeleteTimerQueueTimer(nullptr, probe->timer, nullptr);
        // Read at once and on the same thread, before another platform call can replace the error.
        probe->deleteError = Platform::GetLastError();
        probe->deleted.Raise();
    }
}

void CountTick(void* parameter, bool) {
    auto* probe = static_cast<QueueProbe*>(parameter);
    {
        std::lock_guard lock(probe->mutex);
        ++probe->ticks;
    }
    // Here the signal only means that a tick came; this callback deletes nothing.
    probe->deleted.Raise();
}

struct SlowProbe {
    Signal entered, finished;
};

void SlowTick(void* parameter, bool) {
    auto* probe = static_cast<SlowProbe*>(parameter);
    // Ticks after the first return at once, so only one slow callback has to be waited for.
    if (probe->entered.IsRaised())
        return;
    probe->entered.Raise();
    std::this_thread::sleep_for(300ms);
    probe->finished.Raise();
}

} // namespace

TEST(TimerQueue, DeletionFromOutsideWaitsForTheRunningCallback) {
    SlowProbe probe;
    Platform::HANDLE timer = nullptr;
    ASSERT_TRUE(Platform::CreateTimerQueueTimer(&timer, nullptr, &SlowTick, &probe, 10, 10, 0));
    ASSERT_TRUE(probe.entered.Wait());
    // Called from outside, the deletion returns once the callback has ended. From inside a
    // callback, as in the next test, it reports a pending deletion instead, since it cannot wait
    // for itself.
    EXPECT_TRUE(Platform::DeleteTimerQueueTimer(nullptr, timer, nullptr));
    EXPECT_TRUE(probe.finished.IsRaised());
}

TEST(TimerQueue, DeletionFromInsideAndBadHandles) {
    QueueProbe probe;
    {
        // Created under the probe's lock so the first tick sees the handle.
        std::lock_guard lock(probe.mutex);
        ASSERT_TRUE(Platform::CreateTimerQueueTimer(&probe.timer, nullptr, &DeleteOwnTimer, &probe, 0, 10,
                                                    Platform::WT_EXECUTELONGFUNCTION));
    }
    ASSERT_TRUE(probe.deleted.Wait());
    {
        std::lock_guard lock(probe.mutex);
        EXPECT_FALSE(probe.deleteResult); // pending: the timer ends when its callback returns
        EXPECT_EQ(probe.deleteError, Platform::ERROR_IO_PENDING);
    }
    // Ten periods of 10 ms, enough for further ticks to show.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(probe.mutex);
        EXPECT_EQ(probe.ticks, 1);
    }
    // The handle is gone; foreign and missing arguments are refused.
    EXPECT_FALSE(Platform::DeleteTimerQueueTimer(nullptr, probe.timer, nullptr));
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(Platform::DeleteTimerQueueTimer(nullptr, nullptr, nullptr));
    Platform::HANDLE unused = nullptr;
    // A timer without a callback is refused when it is created.
    EXPECT_FALSE(Platform::CreateTimerQueueTimer(&unused, nullptr, nullptr, nullptr, 10, 10, 0));
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_PARAMETER);
}

TEST(TimerQueue, OneShotFiresOnce) {
    QueueProbe probe;
    // The period of 10 ms is given as well, but the flag limits the timer to a single tick.
    ASSERT_TRUE(Platform::CreateTimerQueueTimer(&probe.timer, nullptr, &CountTick, &probe, 10, 10,
                                                Platform::WT_EXECUTEONLYONCE));
    ASSERT_TRUE(probe.deleted.Wait());
    std::this_thread::sleep_for(100ms);
    // A one-shot timer keeps its handle after firing, so it still has to be deleted.
    EXPECT_TRUE(Platform::DeleteTimerQueueTimer(nullptr, probe.timer, Platform::INVALID_HANDLE_VALUE));
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.ticks, 1);
}

namespace {

struct MediaProbe {
    std::mutex mutex;
    std::vector<unsigned> ids;
    std::vector<std::uintptr_t> users;
    Signal killed;
};

void MediaTick(unsigned id, unsigned, std::uintptr_t user, std::uintptr_t, std::uintptr_t) {
    // The user value given at creation is the address of the probe, carried as an integer.
    auto* probe = reinterpret_cast<MediaProbe*>(user);
    std::lock_guard lock(probe->mutex);
    probe->ids.push_back(id);
    probe->users.push_back(user);
    // Exactly the third tick kills the timer. A fourth would make the list longer than the three
    // entries the test expects.
    if (probe->ids.size() == 3) {
        // The timer was set with the synchronous kill flag, and this call comes from its own
        // callback, so it must return without waiting for that callback to end.
        EXPECT_EQ(Platform::timeKillEvent(id), Platform::TIMERR_NOERROR);
        probe->killed.Raise();
    }
}

} // namespace

TEST(MediaTimer, TicksWithIdAndKillsItself) {
    Platform::TIMECAPS caps;
    ASSERT_EQ(Platform::timeGetDevCaps(&caps, sizeof(caps)), Platform::TIMERR_NOERROR);
    EXPECT_GE(caps.wPeriodMin, 1u);
    EXPECT_EQ(Platform::timeBeginPeriod(caps.wPeriodMin), Platform::TIMERR_NOERROR);

    MediaProbe probe;
    unsigned id =
        Platform::timeSetEvent(10, caps.wPeriodMin, &MediaTick, reinterpret_cast<std::uintptr_t>(&probe),
                               Platform::TIME_PERIODIC | Platform::TIME_KILL_SYNCHRONOUS);
    // An id of 0 means that no timer was made.
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(probe.killed.Wait());
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.ids, std::vector<unsigned>(3, id));
    EXPECT_EQ(probe.users, std::vector<std::uintptr_t>(3, reinterpret_cast<std::uintptr_t>(&probe)));
    // The timer is already gone, so a second kill finds nothing under this id.
    EXPECT_EQ(Platform::timeKillEvent(id), Platform::TIMERR_NOCANDO);
}
