#include "common/sync.h"

#include "platform/base/errors.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include "support/child_process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

using namespace Common;
using Platform::WaitForSingleObject;
using TestSupport::ChildProcess;

namespace {

constexpr DWORD kLong = 30000;

// Runs work on another thread of this process and returns its result.
DWORD OnOtherThread(std::function<DWORD()> work) {
    Platform::HANDLE thread = Platform::CreateThread(std::move(work), false, nullptr);
    // This start value is what callers see when the thread could not be made or did not end in
    // time, so neither case passes for a result of the work.
    DWORD code = Platform::WAIT_FAILED;
    if (thread != nullptr && WaitForSingleObject(thread, kLong) == Platform::WAIT_OBJECT_0)
        Platform::GetExitCodeThread(thread, &code);
    Platform::CloseHandle(thread);
    return code;
}

TEST(WinHandle, CloseOfNoHandleDoesNothing) {
    CWinHandle empty;
    empty.Close();
    empty.Close();
    EXPECT_EQ(empty.Handle(), nullptr);

    // INVALID_HANDLE_VALUE counts as no handle as well, and Close turns it into null.
    CWinHandle invalid(Platform::INVALID_HANDLE_VALUE);
    invalid.Close();
    EXPECT_EQ(invalid.Handle(), nullptr);

    CWinHandle owner(Platform::CreateEvent(false, false));
    EXPECT_TRUE(owner.IsOpen());
    owner.Close();
    EXPECT_FALSE(owner.IsOpen());
    EXPECT_EQ(owner.Handle(), nullptr);
}

class MutexSynchronizer : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
};

TEST_F(MutexSynchronizer, HeldByAnotherProcess) {
    ChildProcess child([](ChildProcess& self) {
        CMutexSynchronizer mutex;
        if (mutex.Create("CORE.xad_MUTEX", false) != 0 || mutex.Lock(nullptr) != 0)
            return 1;
        // The letter tells the parent that the mutex is held; the child then blocks in Receive,
        // still holding it, until the parent answers.
        self.Send('l');
        self.Receive();
        return 0; // the destructor releases it
    });
    ASSERT_EQ(child.Receive(), 'l');

    CMutexSynchronizer mutex;
    // Created by the other process first: 183, with a usable handle.
    EXPECT_EQ(mutex.Create("CORE.xad_MUTEX", false), Platform::ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(mutex.IsOpen());
    DWORD none = 0;
    EXPECT_EQ(mutex.Lock(&none), Platform::WAIT_TIMEOUT);
    // A failed Lock gives no ownership, so there is nothing to release.
    EXPECT_EQ(mutex.Unlock(), Platform::ERROR_NOT_OWNER);
    child.Send('q');
    EXPECT_EQ(child.Wait(), 0);
    DWORD wait = kLong;
    // The child has ended by now. The result is 0, as for a mutex released in order.
    EXPECT_EQ(mutex.Lock(&wait), 0u);
    EXPECT_EQ(mutex.Unlock(), 0u);
}

TEST_F(MutexSynchronizer, ReentrantAndReleasedByItsDestructor) {
    CMutexSynchronizer mutex;
    EXPECT_EQ(mutex.Create("Queue", false), 0u);
    EXPECT_EQ(mutex.Lock(nullptr), 0u);
    {
        // This is the second lock by the same thread. It ends with the block, leaving the first
        // one for the explicit Unlock below.
        CScopedLock again(mutex);
        EXPECT_EQ(OnOtherThread([] {
                      CMutexSynchronizer other;
                      DWORD none = 0;
                      // The value 1 stands for a name that was not found to exist; it differs from
                      // the expected timeout, so the check fails in that case.
                      return other.Create("Queue", false) == Platform::ERROR_ALREADY_EXISTS
                                 ? other.Lock(&none)
                                 : 1;
                  }),
                  Platform::WAIT_TIMEOUT);
    }
    EXPECT_EQ(mutex.Unlock(), 0u);
    EXPECT_EQ(mutex.Unlock(), Platform::ERROR_NOT_OWNER);

    // An owner destroyed while holding it releases it: the next owner finds it
    // in order, not abandoned.
    EXPECT_EQ(OnOtherThread([] {
                  CMutexSynchronizer other;
                  other.Create("Queue", false);
                  return other.Lock(nullptr);
              }),
              0u);
    DWORD none = 0;
    EXPECT_EQ(mutex.Lock(&none), 0u);
    EXPECT_EQ(mutex.Unlock(), 0u);

    // Create again closes the previous handle first.
    EXPECT_EQ(mutex.Create("Other", true), 0u);
    EXPECT_EQ(mutex.Unlock(), 0u);
}

TEST_F(MutexSynchronizer, FailuresComeBackAsCodes) {
    CMutexSynchronizer never;
    EXPECT_EQ(never.Lock(nullptr), Platform::ERROR_INVALID_HANDLE);
    EXPECT_EQ(never.Unlock(), Platform::ERROR_INVALID_HANDLE);
    // The name is refused for its length, and the object stays without a handle.
    EXPECT_EQ(never.Create(std::string(300, 'n').c_str(), false), Platform::ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(never.IsOpen());
}

TEST(EventSynchronizer, LockResetsUnlockSignalsOneWaiter) {
    CEventSynchronizer event;
    EXPECT_EQ(event.Lock(), Platform::ERROR_INVALID_HANDLE);
    ASSERT_EQ(event.Create(), 0u);
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), Platform::WAIT_TIMEOUT);
    EXPECT_EQ(event.Unlock(), 0u);
    // Lock does not wait here: it takes back the signal Unlock has just set, so the next probe
    // times out.
    EXPECT_EQ(event.Lock(), 0u);
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), Platform::WAIT_TIMEOUT);

    EXPECT_EQ(event.Unlock(), 0u);
    Platform::HANDLE h = event.Handle();
    EXPECT_EQ(OnOtherThread([h] { return WaitForSingleObject(h, kLong); }), Platform::WAIT_OBJECT_0);
    // The waiter's wake reset it.
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), Platform::WAIT_TIMEOUT);

    // Create again gives a fresh event, not signalled.
    event.Unlock();
    // The old event was signalled just before, so keeping it instead of making a new one would
    // show in the probe below.
    ASSERT_EQ(event.Create(), 0u);
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), Platform::WAIT_TIMEOUT);
}

} // namespace
