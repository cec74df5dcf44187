#include "platform/base/errors.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"

#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace Platform;
using TestSupport::ChildProcess;

namespace {

constexpr DWORD kLong = 30000; // a wait that only a fault lets run out

// Closes its handles at the end of the scope.
struct Handles {
    // Closed in the order added. A handle that a test closes by hand has to be left out or taken
    // off the list, otherwise the destructor closes it a second time.
    std::vector<HANDLE> list;
    ~Handles() {
        for (HANDLE h : list)
            CloseHandle(h);
    }
    // Returns its argument so that a create call can be wrapped in it. It makes no platform call,
    // so a GetLastError that follows still speaks of the wrapped create call. A null result is
    // stored as well.
    HANDLE Add(HANDLE h) {
        list.push_back(h);
        return h;
    }
};

// Polls a condition for up to kLong milliseconds.
template <class F>
bool Eventually(F condition) {
    // Counts only the time slept, in steps of 5 ms, so a slow condition stretches the total. With
    // kLong at 30000 that is at most 6000 rounds.
    for (DWORD waited = 0; waited < kLong; waited += 5) {
        if (condition())
            return true;
        Sleep(5);
    }
    // One more look after the last sleep, for a condition that became true during it.
    return condition();
}

// Runs work on a platform thread and waits for it.
DWORD RunOnThread(std::function<DWORD()> work) {
    // The thread starts at once. If work takes a mutex it must release it before it returns,
    // unless the test wants the mutex abandoned, because the thread ends right after.
    HANDLE thread = CreateThread(std::move(work), false, nullptr);
    if (thread == nullptr)
        return WAIT_FAILED;
    // This value stays when the thread does not end in time, and the same value is returned when
    // it cannot be created. No caller expects WAIT_FAILED, so either case shows up as a failed
    // comparison.
    DWORD code = WAIT_FAILED;
    if (WaitForSingleObject(thread, kLong) == WAIT_OBJECT_0)
        GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

class NamedMutex : public ::testing::Test {
protected:
    // Declared before handles and therefore destroyed after it: the mutex handles are closed while
    // the temporary root still exists.
    TestSupport::TempRoot root;
    Handles handles;
};

TEST_F(NamedMutex, SecondCreateInThisProcessReportsAlreadyExists) {
    HANDLE first = handles.Add(CreateMutex("CORE.xad_MUTEX", false));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Not given to handles, because the test closes this one itself further down.
    HANDLE second = CreateMutex("CORE.xad_MUTEX", true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The second creator asked for ownership of an existing mutex: it did not get it.
    EXPECT_FALSE(ReleaseMutex(second));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Either handle serves.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    // The wait went through the second handle and the release goes through the first. Ownership
    // lies with the thread and the mutex, not with the handle that was used.
    EXPECT_TRUE(ReleaseMutex(first));
    // Names differ by case.
    handles.Add(CreateMutex("core.xad_MUTEX", false));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Once every handle is closed the mutex is gone; the next create makes a new one.
    CloseHandle(second);
    CloseHandle(first);
    // The first handle was added first, so it sits at the front. The handle of the lower-case name
    // stays on the list and is closed at the end of the test.
    handles.list.erase(handles.list.begin());
    handles.Add(CreateMutex("CORE.xad_MUTEX", false));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(NamedMutex, CreateReportsAlreadyExistsAcrossProcesses) {
    // This process first: the child sees 183.
    HANDLE mine = handles.Add(CreateMutex("MV Agent Mutex", true));
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    ChildProcess child([](ChildProcess&) {
        HANDLE h = CreateMutex("MV Agent Mutex", true);
        if (h == nullptr)
            return 1;
        // Read before the wait below, which may set a last error of its own. The child then
        // returns 183 only if the wait timed out; 1 means no handle and 2 an unexpected wait
        // result.
        DWORD error = GetLastError();
        // Usable, and held by the parent.
        return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? static_cast<int>(error) : 2;
    });
    EXPECT_EQ(child.Wait(), static_cast<int>(ERROR_ALREADY_EXISTS));
    CloseHandle(mine);
    handles.list.clear();

    // The child first: this process sees 183 while the child keeps it open.
    ChildProcess holder([](ChildProcess& self) {
        HANDLE h = CreateMutex("MV Agent Mutex", false);
        if (h == nullptr || GetLastError() != ERROR_SUCCESS)
            return 1;
        // Tells the parent that the mutex exists. The Receive after it keeps the child, and with
        // it the open handle, alive until the parent has made its own create call.
        self.Send('c');
        self.Receive();
        return 0;
    });
    ASSERT_EQ(holder.Receive(), 'c');
    HANDLE again = handles.Add(CreateMutex("MV Agent Mutex", false));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    holder.Send('q');
    EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(NamedMutex, ExcludesAnotherProcess) {
    HANDLE mutex = handles.Add(CreateMutex("Queue", true));
    ASSERT_NE(mutex, nullptr);
    // The child reports 't' once its immediate wait has timed out and 'a' once it owns the mutex.
    // Exit codes 1 to 4 name the step that failed.
    ChildProcess child([](ChildProcess& self) {
        HANDLE h = CreateMutex("Queue", false);
        if (h == nullptr)
            return 1;
        if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT)
            return 2;
        self.Send('t');
        if (WaitForSingleObject(h, kLong) != WAIT_OBJECT_0)
            return 3;
        self.Send('a');
        self.Receive();
        return ReleaseMutex(h) ? 0 : 4;
    });
    ASSERT_EQ(child.Receive(), 't');
    // The child waits while this process owns the mutex.
    EXPECT_EQ(child.Receive(200), 0);
    // Lets the child's long wait finish. The 'a' that follows proves the child took ownership, so
    // the immediate wait after it must time out here.
    ASSERT_TRUE(ReleaseMutex(mutex));
    ASSERT_EQ(child.Receive(), 'a');
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    // The child releases only after this byte. Sent any earlier, it could let the child free the
    // mutex before the check above saw it as held.
    child.Send('r');
    // Released properly: not abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(NamedMutex, KilledOwnerLeavesItAbandoned) {
    HANDLE mutex = handles.Add(CreateMutex("Queue", false));
    ASSERT_NE(mutex, nullptr);
    ChildProcess child([](ChildProcess& self) {
        HANDLE h = CreateMutex("Queue", false);
        if (h == nullptr || WaitForSingleObject(h, kLong) != WAIT_OBJECT_0)
            return 1;
        // Sent only once the child owns the mutex, so the kill below cannot come before ownership
        // is taken.
        self.Send('o');
        self.Receive(); // until killed
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'o');
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    child.Kill();
    // An abandoned wait still hands over ownership, which is why the release that follows must
    // succeed. The abandonment is reported once: the next wait gives a plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(mutex, kLong), WAIT_ABANDONED);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(NamedMutex, ReentrantForTheOwnerAndExclusiveForOtherThreads) {
    // Creating it as owned counts as the first hold. The two waits below raise the count to three,
    // matching the three releases in the loop.
    HANDLE mutex = handles.Add(CreateMutex("Queue", true));
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(RunOnThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
    // The last error is read inside the lambda, on the thread whose release failed, and carried
    // out as the exit code.
    EXPECT_EQ(RunOnThread([mutex] { return static_cast<DWORD>(ReleaseMutex(mutex) ? 0 : GetLastError()); }),
              ERROR_NOT_OWNER);
    // The count goes 3, 2, 1, 0. After i = 0 and i = 1 another thread must still time out; after i
    // = 2 the mutex is free and a fourth release fails.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ReleaseMutex(mutex));
        // Still owned until the last release.
        if (i < 2) {
            EXPECT_EQ(RunOnThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        }
    }
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Releases inside the thread and returns the earlier wait result, so the thread does not end
    // as owner.
    EXPECT_EQ(RunOnThread([mutex] {
                  DWORD r = WaitForSingleObject(mutex, 0);
                  ReleaseMutex(mutex);
                  return r;
              }),
              WAIT_OBJECT_0);
}

TEST_F(NamedMutex, ThreadsOfOneProcessExcludeEachOther) {
    // Each thread has its own handle, as two objects of the process would.
    HANDLE a = handles.Add(CreateMutex("Counter", false));
    HANDLE b = handles.Add(CreateMutex("Counter", false));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    // A plain int on purpose: only the mutex protects it, so broken exclusion can show as a lost
    // increment.
    int counter = 0;
    auto work = [&](HANDLE h) {
        // The handle is captured by value because h is a parameter of the outer lambda and is gone
        // when the thread runs. The counters are captured by reference and shared by both threads.
        return [&, h]() -> DWORD {
            for (int i = 0; i < 300; ++i) {
                if (WaitForSingleObject(h, kLong) != WAIT_OBJECT_0)
                    return 1;
                // fetch_add returns the number of threads that were inside before this one.
                // Anything but 0 means both hold the mutex at the same time.
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                // Read and write are kept apart, with a yield between them in every 16th round, to
                // widen the window for a lost update. Two threads of 300 rounds must end at
                // exactly 600.
                int seen = counter;
                if (i % 16 == 0)
                    Sleep(0);
                counter = seen + 1;
                inside.fetch_sub(1);
                if (!ReleaseMutex(h))
                    return 2;
            }
            return 0;
        };
    };
    HANDLE t1 = handles.Add(CreateThread(work(a), false, nullptr));
    HANDLE t2 = handles.Add(CreateThread(work(b), false, nullptr));
    HANDLE threads[] = {t1, t2};
    for (HANDLE t : threads) {
        ASSERT_EQ(WaitForSingleObject(t, 2 * kLong), WAIT_OBJECT_0);
        // Neither thread returns 9, so a failed exit code query cannot pass for success.
        DWORD code = 9;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u);
    }
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 600);
}

TEST_F(NamedMutex, ThreadEndingAsOwnerLeavesItAbandoned) {
    HANDLE mutex = handles.Add(CreateMutex("Queue", false));
    // The thread gets the mutex and ends without releasing it, which is the case under test. The
    // next wait reports it as abandoned but still gives ownership.
    EXPECT_EQ(RunOnThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, kLong), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(NamedMutex, NamesStayInsideTheMutexFolder) {
    // Holds separators, parent references, a drive path and an absolute path. "a/b" and "a%2Fb"
    // stand together because writing the slash as %2F without also escaping the percent sign would
    // give both the same file.
    const char* names[] = {"../escape", "a/b", "a%2Fb", "..", "C:\\temp\\x", "/etc/passwd"};
    for (const char* name : names) {
        handles.Add(CreateMutex(name, false));
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << name; // all different mutexes
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path())) {
        auto relative = entry.path().lexically_relative(root.Path());
        // The first component below the root must be the mutex folder. The check on regular files
        // then demands that they lie directly in it, not in a subfolder made from a name.
        EXPECT_EQ(*relative.begin(), "mutexes") << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(entry.path().parent_path(), root / "mutexes") << entry.path();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root.Path().parent_path() / "escape.lock"));
    EXPECT_EQ(CreateMutex(std::string(300, 'x').c_str(), false), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(NamedMutex, NoOtherUserCanOpenOrHoldTheAgentsMutexes) {
    const auto user = TestSupport::UsersGroupMember();
    if (!user)
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    namespace fs = std::filesystem;
    const char* const names[] = {"MV Agent Mutex", "CORE.xad_MUTEX"};
    // A mutexes folder an earlier version left open, in which the user made and
    // locked the lock files first, as he would to hang the agent.
    fs::create_directories(root / "mutexes");
    ::chmod((root / "mutexes").c_str(), 0777);
    TestSupport::LetOthersReach(root / "mutexes");
    ChildProcess squatter([&](ChildProcess& self) {
        if (!TestSupport::BecomeUser(*user))
            return 1;
        for (const char* name : names)
            for (const char* suffix : {".lock", ".open"}) {
                int fd =
                    ::open((root / "mutexes" / (std::string(name) + suffix)).c_str(), O_RDWR | O_CREAT, 0666);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    return 2;
            }
        self.Send('h');
        self.Receive();
        // Now the agent has them: the user can neither open them nor reach the folder.
        for (const char* name : names) {
            if (CreateMutex(name, false) != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
                return 3;
            if (::open((root / "mutexes" / (std::string(name) + ".lock")).c_str(), O_RDONLY) >= 0)
                return 4;
        }
        return 0;
    });
    ASSERT_EQ(squatter.Receive(), 'h');
    for (const char* name : names) {
        SCOPED_TRACE(name);
        HANDLE mutex = handles.Add(CreateMutex(name, true)); // taken at once, as the single instance takes it
        ASSERT_NE(mutex, nullptr) << GetLastError();
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        struct stat info {};
        ASSERT_EQ(::stat((root / "mutexes" / (std::string(name) + ".lock")).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
    struct stat folder {};
    ::stat((root / "mutexes").c_str(), &folder);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    squatter.Send('g');
    EXPECT_EQ(squatter.Wait(), 0);
}

TEST_F(NamedMutex, AMutexFolderThatIsNotOursIsRefused) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "mutexes");
    EXPECT_EQ(CreateMutex("CORE.xad_MUTEX", false), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(NamedMutex, UnnamedMutexIsItsOwn) {
    HANDLE a = handles.Add(CreateMutex(nullptr, true));
    // A null name and an empty name both give an unnamed mutex. The first is owned by this thread,
    // so if the two were one, the other thread could not take the second below.
    HANDLE b = handles.Add(CreateMutex("", false));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(RunOnThread([a] { return WaitForSingleObject(a, 0); }), WAIT_TIMEOUT);
    EXPECT_EQ(RunOnThread([b] {
                  DWORD r = WaitForSingleObject(b, 0);
                  ReleaseMutex(b);
                  return r;
              }),
              WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(a));
}

TEST(Event, AutoResetWakesExactlyOneWaiterPerSignal) {
    Handles handles;
    HANDLE event = handles.Add(CreateEvent(false, false));
    ASSERT_NE(event, nullptr);
    std::atomic<int> woken{0};
    auto waiter = [&]() -> DWORD {
        // Waits twice kLong because Eventually alone may use up one kLong before the second signal
        // is sent.
        DWORD r = WaitForSingleObject(event, 2 * kLong);
        if (r == WAIT_OBJECT_0)
            ++woken;
        return r;
    };
    HANDLE t1 = handles.Add(CreateThread(waiter, false, nullptr));
    HANDLE t2 = handles.Add(CreateThread(waiter, false, nullptr));
    Sleep(50); // let both wait; the result does not depend on it
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(Eventually([&] { return woken == 1; }));
    // Gives a wrongly woken second waiter time to raise the counter before it is checked again.
    Sleep(100);
    EXPECT_EQ(woken, 1);
    // The waker reset it.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    HANDLE both[] = {t1, t2};
    for (HANDLE t : both) {
        ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
        // Starts at 1, which differs from WAIT_OBJECT_0, so an exit code that was never written
        // fails the comparison.
        DWORD code = 1;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, WAIT_OBJECT_0);
    }
    EXPECT_EQ(woken, 2);
}

TEST(Event, InitialStateResetAndManualReset) {
    Handles handles;
    HANDLE set = handles.Add(CreateEvent(false, true));
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    // The wait before this one took the signal: an event that is not manual goes back to unset
    // when a wait succeeds.
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_TIMEOUT);
    // Two signals before a wait are one signal.
    SetEvent(set);
    SetEvent(set);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_TIMEOUT);
    SetEvent(set);
    EXPECT_TRUE(ResetEvent(set));
    // Resetting an event that is already unset succeeds too.
    EXPECT_TRUE(ResetEvent(set));
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_TIMEOUT);

    HANDLE manual = handles.Add(CreateEvent(true, true));
    // With manual reset a wait takes nothing, so the second wait also succeeds, until ResetEvent
    // clears it.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // The handles are valid but of the wrong kind: an event call on a mutex and a mutex call on an
    // event both report an invalid handle.
    HANDLE mutex = handles.Add(CreateMutex(nullptr, false));
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// An event with a source is set while the source is readable, for as long as
// it is, and wakes a waiter in another thread when data arrives.
TEST(Event, ASourceSetsTheEventWhileItIsReadable) {
    Handles handles;
    HANDLE event = handles.Add(CreateEvent(false, false));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(SetEventSource(event, pair[0]));
    HANDLE other = handles.Add(CreateEvent(false, false));
    // The event that is never signalled comes first, so a wake by the source has to report index 1
    // and not merely the lowest index.
    HANDLE both[] = {other, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0), WAIT_TIMEOUT);

    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, kLong), WAIT_OBJECT_0 + 1);
    sender.join();
    // Level: set until drained, and the wait takes nothing from the source.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    char byte = 0;
    // MSG_DONTWAIT makes this fail instead of block if the waits had taken the byte. Reading it
    // empties the socket, so the next wait times out.
    EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The event's own signal still works, and a detached source sets nothing.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // A descriptor of -1 detaches the source. The byte sent afterwards makes the socket readable,
    // yet the event stays unset.
    ASSERT_TRUE(SetEventSource(event, -1));
    ASSERT_EQ(::send(pair[1], "y", 1, 0), 1);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    HANDLE mutex = handles.Add(CreateMutex(nullptr, false));
    EXPECT_FALSE(SetEventSource(mutex, pair[0]));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(Wait, SeveralHandlesAndDescriptors) {
    TestSupport::TempRoot root;
    Handles handles;
    HANDLE e0 = handles.Add(CreateEvent(false, false));
    HANDLE e1 = handles.Add(CreateEvent(false, false));
    HANDLE mutex = handles.Add(CreateMutex("Wait", false));
    // The results below are positions in this array: 0 for e0, 1 for e1 and 2 for the mutex.
    HANDLE set[] = {e0, e1, mutex};

    // Held by another thread: nothing is signalled.
    HANDLE owned = handles.Add(CreateEvent(false, false));
    HANDLE go = handles.Add(CreateEvent(false, false));
    // Takes the mutex first and sets owned second. The main thread waits for owned before it
    // touches the set, otherwise its own wait could take the free mutex.
    HANDLE holder = handles.Add(CreateThread(
        [mutex, owned, go]() -> DWORD {
            WaitForSingleObject(mutex, 0);
            SetEvent(owned);
            WaitForSingleObject(go, kLong);
            return 0; // ends as owner
        },
        false, nullptr));
    ASSERT_EQ(WaitForSingleObject(owned, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, set, 50), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, set, 0), WAIT_TIMEOUT);

    SetEvent(e1);
    EXPECT_EQ(WaitForMultipleObjects(3, set, kLong), WAIT_OBJECT_0 + 1);
    // The lowest index wins; each wait takes one signal.
    SetEvent(e1);
    // Signalled after e1 yet reported first, so position decides and not the order of the signals.
    // The signal of e1 is left for the next wait.
    SetEvent(e0);
    EXPECT_EQ(WaitForMultipleObjects(3, set, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, set, kLong), WAIT_OBJECT_0 + 1);

    // A signal from another thread while waiting.
    HANDLE setter = handles.Add(CreateThread(
        [e1]() -> DWORD {
            Sleep(20);
            return SetEvent(e1) ? 0 : 1;
        },
        false, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(3, set, kLong), WAIT_OBJECT_0 + 1);

    // The holder ends as owner: the mutex comes out abandoned, at its index.
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(holder, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, set, kLong), WAIT_ABANDONED + 2);
    ReleaseMutex(mutex);

    // Threads are signalled once they end, and stay so.
    HANDLE threads[] = {e0, setter};
    EXPECT_EQ(WaitForMultipleObjects(2, threads, kLong), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, 0), WAIT_OBJECT_0 + 1);

    // Plain descriptors beside handles.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    WaitDescriptor readable{fds[0], false};
    // Passes only the first two handles. The mutex was released above and is free, so including it
    // would end the wait at once.
    EXPECT_EQ(WaitForObjectsAndDescriptors(2, set, 1, &readable, 20), WAIT_TIMEOUT);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // Descriptors are numbered after the handles: with two handles, the first descriptor is index
    // 2. The byte stays unread, so the descriptor is still ready in the next wait.
    EXPECT_EQ(WaitForObjectsAndDescriptors(2, set, 1, &readable, kLong), WAIT_OBJECT_0 + 2);
    SetEvent(e0);
    EXPECT_EQ(WaitForObjectsAndDescriptors(2, set, 1, &readable, kLong), WAIT_OBJECT_0); // objects first
    WaitDescriptor writable{fds[1], true};
    // Without handles the descriptor numbering starts at 0. The true flag asks for writable
    // instead of readable.
    EXPECT_EQ(WaitForObjectsAndDescriptors(0, nullptr, 1, &writable, kLong), WAIT_OBJECT_0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Wait, BadArgumentsFail) {
    Handles handles;
    HANDLE event = handles.Add(CreateEvent(false, false));
    HANDLE bad[] = {event, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(0, bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One more than the allowed number, all the same valid handle, so only the count can be the
    // reason for the failure.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WaitDescriptor closed{-1, false};
    EXPECT_EQ(WaitForObjectsAndDescriptors(1, &event, 1, &closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Thread, SuspendedThreadRunsOnResumeAndReportsItsExitCode) {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> seenId{0};
    DWORD id = 0;
    // Created suspended, so the id, the wait and the exit code can be checked before the work
    // runs. The lambda refers to locals, hence the wait for its end before they go out of scope.
    HANDLE thread = CreateThread(
        [&]() -> DWORD {
            ran = true;
            seenId = GetCurrentThreadId();
            return 42;
        },
        true, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(thread), id);
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ran);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call: 1 for the first, and 0 for the
    // second, when nothing is left to resume.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(seenId, id);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(thread));

    // A thread never let run does not run its work when its handle is closed.
    std::atomic<bool> cancelledRan{false};
    HANDLE held = CreateThread(
        [&cancelledRan]() -> DWORD {
            cancelledRan = true;
            return 0;
        },
        true, nullptr);
    ASSERT_NE(held, nullptr);
    CloseHandle(held);
    // Leaves time for the work to run by mistake before the flag is checked.
    Sleep(50);
    EXPECT_FALSE(cancelledRan);
    EXPECT_EQ(CreateThread(nullptr, false, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
