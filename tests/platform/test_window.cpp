// Message queues, window classes and windows, in one process and across processes.
#include "platform/messages/window.h"

#include "platform/base/errors.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"
#include "support/child_process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// What the test procedures saw; one test at a time uses it.
struct Seen {
    // Guards the fields below, since the procedure may run on a window's own thread while the test
    // thread reads them.
    std::mutex lock;
    std::vector<UINT> messages;
    // The thread that handled the last message of the kinds RecordingProc tracks; creation and
    // destruction messages do not change it.
    DWORD thread = 0;
    std::string bytes;
    ULONG_PTR copyData = 0;
    DWORD unitMask = 0;
    std::string section;
    HWND reentry = nullptr; // a window the procedure sends to in turn

    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        messages.clear();
        thread = 0;
        bytes.clear();
        copyData = 0;
        unitMask = 0;
        section.clear();
        reentry = nullptr;
    }
};

// Shared by all recording windows of a process, so two of them write to the same record. What a
// child process sees is reported back through its exit code.
Seen seen;

// Records the message, then answers it. The lock is held only in the inner block: the nested send
// below can bring this procedure into play again on another thread, which needs the same lock
// before it can answer.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        seen.messages.push_back(message);
        if (message >= WM_USER || message == WM_COPYDATA || message == WM_DEVICECHANGE ||
            message == WM_SETTINGCHANGE)
            seen.thread = GetCurrentThreadId();
        if (message == WM_COPYDATA && lParam != 0) {
            auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            seen.copyData = copy->dwData;
            // Copies by cbData and not up to a zero, so binary data with zeros inside is kept
            // whole.
            seen.bytes.assign(static_cast<const char*>(copy->lpData), copy->cbData);
        }
        if (message == WM_DEVICECHANGE && wParam == DBT_DEVICEARRIVAL && lParam != 0) {
            auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            // The common header is looked at first; only its type says that the record may be read
            // as a volume record.
            if (header->dbch_devicetype == DBT_DEVTYP_VOLUME)
                seen.unitMask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam)->dbcv_unitmask;
        }
        if (message == WM_SETTINGCHANGE && lParam != 0)
            seen.section = reinterpret_cast<const char*>(lParam);
    }
    // A fixed answer that the sender compares with, to prove that the procedure's result travels
    // back.
    if (message == WM_COPYDATA)
        return 0x5150;
    // Doubles wParam, so the expected answer follows from the input: 21 gives 42.
    if (message == WM_USER + 1)
        return static_cast<LRESULT>(wParam) * 2;
    if (message == WM_USER + 2) {
        // Sends back to a window of the thread that is waiting on this very message.
        HWND other = nullptr;
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            other = seen.reentry;
        }
        // The nested message doubles 20 to 40 and this adds 1, so the outer sender gets 41. The
        // lock is already released here.
        return SendMessage(other, WM_USER + 1, 20, 0) + 1;
    }
    // WM_CLOSE ends up here too, and the default handling destroys the window. The child loops
    // that check IsWindow rely on that.
    return DefWindowProc(window, message, wParam, lParam);
}

// Answers 77 to every message and records nothing, so a window that uses it leaves no trace in
// seen.
LRESULT OtherProc(HWND, UINT, WPARAM, LPARAM) {
    return 77;
}

void Register(const char* name) {
    WNDCLASS record;
    record.lpfnWndProc = &RecordingProc;
    // Room for two 4-byte values or one 8-byte value, which the window long test reads both ways.
    record.cbWndExtra = 8;
    record.lpszClassName = name;
    if (RegisterClass(record) == 0) {
        // A repeated registration is expected, because SetUp registers the same class before each
        // test; any other error fails.
        ASSERT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    }
}

// The window belongs to the calling thread, so call this on the thread that is to handle its
// messages.
HWND MakeWindow(const char* className, const char* title) {
    return CreateWindowEx(0, className, title, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                          nullptr, nullptr, nullptr, nullptr);
}

// A thread that owns one window and runs a message loop until WM_QUIT.
class WindowThread {
public:
    WindowThread(const char* className, const char* title) {
        // A local captured by reference. This holds because the constructor does not return before
        // the thread has set the value, and the thread does not use it afterwards.
        std::promise<std::pair<HWND, DWORD>> made;
        auto ready = made.get_future();
        thread_ = std::thread([&made, className, title, this] {
            HWND window = MakeWindow(className, title);
            made.set_value({window, GetCurrentThreadId()});
            MSG message;
            // Ends on 0, which means WM_QUIT, and also on a negative result, so an error cannot
            // keep the loop spinning.
            while (GetMessage(&message, nullptr, 0, 0) > 0)
                DispatchMessage(&message);
            exitCode_ = static_cast<int>(message.wParam);
            // Done here because only the thread that made a window may destroy it.
            if (window != nullptr)
                DestroyWindow(window);
        });
        // Blocks until the window has been made, or has failed to be made, so Window and ThreadId
        // are valid as soon as the constructor returns. A failure shows as a null window.
        std::tie(window_, threadId_) = ready.get();
    }
    ~WindowThread() { Stop(0); }

    HWND Window() const { return window_; }
    DWORD ThreadId() const { return threadId_; }

    int Stop(int code) {
        // After the first call the thread is no longer joinable, so the destructor's Stop(0) does
        // nothing once a test has called Stop itself. The join also makes it correct to read
        // exitCode_ without a lock.
        if (thread_.joinable()) {
            PostThreadMessage(threadId_, WM_QUIT, static_cast<WPARAM>(code), 0);
            thread_.join();
        }
        return exitCode_;
    }

private:
    std::thread thread_;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    int exitCode_ = -1;
};

std::vector<std::string> SocketFiles(const TestSupport::TempRoot& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code passed in, a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(root / "windows", ec))
        names.push_back(entry.path().filename().string());
    return names;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops what the previous test recorded, since seen outlives the fixture.
        seen.Clear();
        Register("Test.Recording");
    }
    TestSupport::TempRoot root;
};

TEST_F(WindowTest, ClassesAreRegisteredOnce) {
    WNDCLASS record;
    record.lpfnWndProc = &RecordingProc;
    record.lpszClassName = "test.RECORDING"; // names compare without regard to case
    EXPECT_EQ(RegisterClass(record), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    record.lpszClassName = nullptr;
    EXPECT_EQ(RegisterClass(record), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(MakeWindow("No.Such.Class", ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowTest, QuitEndsTheLoopWithItsCodeAfterThePostedMessages) {
    std::atomic<int> result{-1};
    std::vector<UINT> got;
    std::promise<DWORD> started;
    std::thread loop([&] {
        MSG message;
        // Has to come before the id is handed out: the test posts to this thread as soon as it
        // knows the id, and the queue must exist by then.
        PeekMessage(&message, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
        started.set_value(GetCurrentThreadId());
        int code;
        while ((code = GetMessage(&message, nullptr, 0, 0)) > 0)
            got.push_back(message.message);
        // Only a proper WM_QUIT passes its code on. An error from GetMessage gives -2, which
        // differs from both the expected 42 and the initial -1.
        result = code == 0 && message.message == WM_QUIT ? static_cast<int>(message.wParam) : -2;
    });
    DWORD id = started.get_future().get();
    ASSERT_TRUE(PostThreadMessage(id, WM_USER + 5, 0, 0));
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 42, 0));
    loop.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(got, std::vector<UINT>{WM_USER + 5});

    // PostQuitMessage: the quit comes once the posted messages are taken.
    MSG message;
    // Called before the message is posted, yet GetMessage below delivers the posted message first
    // and then returns 0 with the quit code 3.
    PostQuitMessage(3);
    HWND window = MakeWindow("Test.Recording", "");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessage(window, WM_USER + 9, 0, 0));
    EXPECT_EQ(GetMessage(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, WM_USER + 9u);
    EXPECT_EQ(GetMessage(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(message.wParam, 3u);
    // The quit was taken by the GetMessage before, so it is not reported twice and the queue is
    // empty for later tests on this thread.
    EXPECT_FALSE(PeekMessage(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(DestroyWindow(window));

    EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(WindowTest, MessagesAreHandledOnTheOwnersThread) {
    WindowThread owner("Test.Recording", "owner");
    ASSERT_NE(owner.Window(), nullptr);
    EXPECT_EQ(SendMessage(owner.Window(), WM_USER + 1, 21, 0), 42);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(seen.thread, owner.ThreadId());
    }

    // The owner sends back to a window of the waiting thread: no deadlock.
    HWND mine = MakeWindow("Test.Recording", "mine");
    ASSERT_NE(mine, nullptr);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        // Set under the lock because the owner's thread reads it while handling WM_USER + 2.
        seen.reentry = mine;
    }
    // This thread waits for the owner, and the owner waits for an answer from a window of this
    // thread. That works only if a waiting sender still handles messages sent to its own windows.
    EXPECT_EQ(SendMessage(owner.Window(), WM_USER + 2, 0, 0), 41);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(seen.thread, GetCurrentThreadId()); // the inner send ran here
    }
    EXPECT_FALSE(DestroyWindow(owner.Window())); // only its own thread may
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DestroyWindow(mine));
    EXPECT_FALSE(IsWindow(mine));
    // The code goes out as the wParam of WM_QUIT and comes back through the loop of the other
    // thread.
    EXPECT_EQ(owner.Stop(5), 5);
}

TEST_F(WindowTest, SendingToABusyThreadTimesOut) {
    // Manual reset and unset, so the busy thread stays blocked until the send has timed out.
    HANDLE release = CreateEvent(true, false);
    std::promise<HWND> made;
    std::thread busy([&] {
        HWND window = MakeWindow("Test.Recording", "busy");
        made.set_value(window);
        WaitForSingleObject(release, INFINITE); // does not look at its queue meanwhile
        MSG message;
        while (PeekMessage(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&message);
        DestroyWindow(window);
    });
    HWND window = made.get_future().get();
    // Starts at 1 to show that a timed-out send writes 0 to the result.
    DWORD_PTR result = 1;
    EXPECT_EQ(SendMessageTimeout(window, WM_USER + 1, 1, 0, SMTO_NORMAL, 100, &result), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(result, 0u);
    SetEvent(release);
    busy.join();
    CloseHandle(release);
}

TEST_F(WindowTest, WindowLongsReplaceTheProcedureAndAddressExtraBytes) {
    HWND window = MakeWindow("Test.Recording", "longs");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindowLongPtr(window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&RecordingProc));
    // Setting a value returns the one it replaces, here the procedure the class was registered
    // with. The message sent next must reach the new one.
    EXPECT_EQ(SetWindowLongPtr(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&OtherProc)),
              reinterpret_cast<LONG_PTR>(&RecordingProc));
    EXPECT_EQ(SendMessage(window, WM_USER + 1, 1, 0), 77);

    EXPECT_EQ(SetWindowLong(window, 4, 0x1234), 0);
    EXPECT_EQ(GetWindowLong(window, 4), 0x1234);
    // The 8 bytes from offset 0 cover both halves. The lower half was never set and the upper one
    // holds 0x1234 from offset 4, so the old value reads as 0x1234 shifted left by 32 bits on a
    // little-endian machine.
    EXPECT_EQ(SetWindowLongPtr(window, 0, 99), static_cast<LONG_PTR>(0x1234) << 32);
    EXPECT_EQ(GetWindowLongPtr(window, 0), 99);
    EXPECT_EQ(GetWindowLong(window, 5), 0); // 4 bytes from offset 5 pass the 8 extra bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    EXPECT_EQ(SetWindowLongPtr(window, GWLP_USERDATA, 5), 0);
    EXPECT_EQ(GetWindowLongPtr(window, GWLP_USERDATA), 5);

    // Put back so that the destruction is recorded; the other procedure would swallow it. The
    // record is then cleared to leave nothing but the messages of DestroyWindow.
    SetWindowLongPtr(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordingProc));
    seen.Clear();
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_EQ(GetWindowLongPtr(window, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, MessageQueueIsWaitableBesideOtherHandles) {
    HANDLE event = CreateEvent(false, false);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0), WAIT_TIMEOUT);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0), WAIT_OBJECT_0);

    DWORD self = GetCurrentThreadId();
    // The id is taken outside the lambda, since inside it GetCurrentThreadId would name the
    // posting thread.
    std::thread poster([self] { PostThreadMessage(self, WM_USER + 3, 0, 0); });
    // The queue counts as one more entry after the handles, so with one handle it is index 1. The
    // event is unset again, as the wait before took its signal.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 10000), WAIT_OBJECT_0 + 1);
    poster.join();

    WaitDescriptor queue{MessageQueueDescriptor(), false};
    // The message has only been announced, not taken, so the queue's descriptor is still readable.
    // It too comes after the single handle, at index 1.
    EXPECT_EQ(WaitForObjectsAndDescriptors(1, &event, 1, &queue, 0), WAIT_OBJECT_0 + 1);
    MSG message;
    ASSERT_TRUE(PeekMessage(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 3u);
    CloseHandle(event);
}

// --- Across processes ---------------------------------------------------------

TEST_F(WindowTest, CopyDataFromAnotherProcessArrivesWithItsBytes) {
    WindowThread owner("Test.Recording", "Copy Target");
    ASSERT_NE(owner.Window(), nullptr);
    // The length is given because the text has a zero inside. The 25 bytes are the 24 visible in
    // the literal plus its closing zero.
    std::string bytes("binary\0data \xFF with zeros", 25);
    TestSupport::ChildProcess child([&](TestSupport::ChildProcess&) {
        HWND target = FindWindow("test.recording", "copy target");
        // A window handle has the same value in both processes, so the child can compare it with
        // the one it knows from the parent.
        if (target != owner.Window())
            return 1;
        COPYDATASTRUCT copy;
        copy.dwData = 0xABCDEF;
        copy.cbData = static_cast<DWORD>(bytes.size());
        copy.lpData = bytes.data();
        if (SendMessage(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)) != 0x5150)
            return 2;
        // A second message reuses the connection.
        if (SendMessage(target, WM_USER + 1, 8, 0) != 16)
            return 3;
        // Data may not be posted.
        if (PostMessage(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)) ||
            GetLastError() != ERROR_MESSAGE_SYNC_ONLY)
            return 4;
        return 0;
    });
    // The child ends only after its sends were answered, so the record is complete when it is read
    // below.
    EXPECT_EQ(child.Wait(), 0);
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.bytes, bytes);
    EXPECT_EQ(seen.copyData, 0xABCDEFu);
    EXPECT_EQ(seen.thread, owner.ThreadId());
}

TEST_F(WindowTest, WindowOfAnotherProcessSendsBackWhileTheSenderWaits) {
    // The child's window, handling the message, sends to a window of this very
    // thread: the thread serves it while it waits for its own answer, well
    // before it could count as hung and be served by its listener. The child is
    // forked before this process has a window (and the listener thread that
    // comes with it), so that it inherits no lock that thread held.
    TestSupport::ChildProcess child([](TestSupport::ChildProcess& self) {
        seen.Clear();
        Register("Test.Recording");
        HWND window = MakeWindow("Test.Recording", "sends back");
        if (window == nullptr)
            return 1;
        self.Send('r');
        if (self.Receive() != 'g')
            return 2;
        HWND waiting = FindWindow("Test.Recording", "waiting sender");
        if (waiting == nullptr)
            return 3;
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            seen.reentry = waiting;
        }
        self.Send('f');
        MSG message;
        while (IsWindow(window) && GetMessage(&message, nullptr, 0, 0) > 0)
            DispatchMessage(&message);
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'r');
    HWND mine = MakeWindow("Test.Recording", "waiting sender");
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(child.Send('g'));
    ASSERT_EQ(child.Receive(), 'f');
    HWND theirs = FindWindow("Test.Recording", "sends back");
    ASSERT_NE(theirs, nullptr);
    DWORD_PTR result = 0;
    EXPECT_EQ(SendMessageTimeout(theirs, WM_USER + 2, 0, 0, SMTO_NORMAL, kHungAfterMs / 2, &result), 1);
    EXPECT_EQ(result, 41u);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(seen.thread, GetCurrentThreadId()); // the inner send ran here
    }
    EXPECT_TRUE(PostMessage(theirs, WM_CLOSE, 0, 0));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(DestroyWindow(mine));
}

TEST_F(WindowTest, FindWindowAcrossProcessesByClassAndTitle) {
    const std::string longTitle(120, 'T'); // too long for the socket name: kept as a hash
    TestSupport::ChildProcess child([&](TestSupport::ChildProcess& self) {
        WNDCLASS record;
        record.lpfnWndProc = &DefWindowProc;
        // The slash would split a file name, but the class must still be found under this name and
        // reported unchanged by GetClassName.
        record.lpszClassName = "Child/Class";
        RegisterClass(record);
        HWND short1 = MakeWindow("Child/Class", "Short title");
        HWND long1 = MakeWindow("Child/Class", longTitle.c_str());
        if (short1 == nullptr || long1 == nullptr)
            return 1;
        self.Send('r');
        MSG message;
        // Receive(0) returns 0 while no byte has come. The wait of at most 20 ms in the loop wakes
        // for messages and otherwise brings the loop back here to see the parent's byte.
        while (self.Receive(0) == 0) { // serve until told to end
            while (PeekMessage(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&message);
            MsgWaitForMultipleObjects(0, nullptr, 20);
        }
        DestroyWindow(short1);
        DestroyWindow(long1);
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'r');

    HWND found = FindWindow("CHILD/CLASS", "short TITLE");
    ASSERT_NE(found, nullptr);
    DWORD pid = 0;
    GetWindowThreadProcessId(found, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(child.Pid()));
    std::string text;
    EXPECT_TRUE(GetWindowText(found, text));
    EXPECT_EQ(text, "Short title");

    // Differs from the real title in case only. The lookup must ignore case even for a hashed
    // title, while GetWindowText still returns the title as it was given.
    std::string lower(longTitle.size(), 't');
    HWND hashed = FindWindow("Child/Class", lower.c_str());
    ASSERT_NE(hashed, nullptr);
    EXPECT_NE(hashed, found);
    EXPECT_TRUE(GetWindowText(hashed, text));
    EXPECT_EQ(text, longTitle);
    std::string className;
    EXPECT_TRUE(GetClassName(hashed, className));
    EXPECT_EQ(className, "Child/Class");

    EXPECT_EQ(FindWindow("Child/Class", "Other"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    // Only the root's users reach a window; the socket goes with its window.
    for (const auto& name : SocketFiles(root)) {
        struct stat info {};
        ASSERT_EQ(::lstat((root / "windows" / name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode)) << name;
        // The lowest three mode bits are the rights of other users; none of them may be set.
        EXPECT_EQ(info.st_mode & 0007, 0u) << name;
    }
    // One socket for each of the child's two windows. Destroying the windows must remove both
    // files, as checked after the child has ended.
    EXPECT_EQ(SocketFiles(root).size(), 2u);
    child.Send('q');
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(SocketFiles(root).empty());
    EXPECT_EQ(FindWindow("Child/Class", nullptr), nullptr);
}

TEST_F(WindowTest, StaleWindowSocketIsSkippedAndRemoved) {
    TestSupport::ChildProcess child([](TestSupport::ChildProcess&) {
        WNDCLASS record;
        record.lpfnWndProc = &DefWindowProc;
        record.lpszClassName = "Stale.Class";
        RegisterClass(record);
        return MakeWindow("Stale.Class", "gone") != nullptr ? 0 : 1; // ends without destroying it
    });
    ASSERT_EQ(child.Wait(), 0);
    ASSERT_EQ(SocketFiles(root).size(), 1u);
    // A null title matches any title, so only the dead process keeps this window from being found.
    // The search itself clears away the leftover file.
    EXPECT_EQ(FindWindow("Stale.Class", nullptr), nullptr);
    EXPECT_TRUE(SocketFiles(root).empty());

    // A socket whose process is alive but no longer listens: a send finds it
    // refused, answers 1400 and removes it.
    HWND stale = nullptr;
    TestSupport::ChildProcess second([](TestSupport::ChildProcess& self) {
        WNDCLASS record;
        record.lpfnWndProc = &DefWindowProc;
        record.lpszClassName = "Stale.Class";
        RegisterClass(record);
        if (MakeWindow("Stale.Class", "closed") == nullptr)
            return 1;
        // Close the listening socket but leave the file, as a crash inside the
        // process would, and stay alive.
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
                ::close(fd);
        }
        self.Send('r');
        self.Receive();
        return 0;
    });
    ASSERT_EQ(second.Receive(), 'r');
    stale = FindWindow("Stale.Class", "closed");
    // The search still yields a handle here because the process is alive; only the send discovers
    // that nobody listens.
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(SendMessage(stale, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(SocketFiles(root).empty());
    second.Send('q');
    EXPECT_EQ(second.Wait(), 0);
}

TEST_F(WindowTest, BroadcastWithAHungWindowReturnsWithinTheTimeout) {
    WindowThread owner("Test.Recording", "listening");
    ASSERT_NE(owner.Window(), nullptr);
    TestSupport::ChildProcess hung([](TestSupport::ChildProcess& self) {
        WNDCLASS record;
        record.lpfnWndProc = &DefWindowProc;
        record.lpszClassName = "Hung.Class";
        RegisterClass(record);
        if (MakeWindow("Hung.Class", "") == nullptr)
            return 1;
        self.Send('r');
        // Keeps the process and its window alive while the thread handles no messages, so every
        // broadcast in this test meets a window that does not answer.
        self.Receive(); // never looks at its queue
        return 0;
    });
    ASSERT_EQ(hung.Receive(), 'r');
    TestSupport::ChildProcess listener([](TestSupport::ChildProcess& self) {
        // Starts the child with an empty record of its own; SetUp has run only for the parent.
        seen.Clear();
        Register("Test.Recording");
        HWND window = MakeWindow("Test.Recording", "child");
        if (window == nullptr)
            return 1;
        self.Send('r');
        MSG message;
        // IsWindow is checked first because closing the window posts no WM_QUIT here, and
        // GetMessage would block for good after the window is gone.
        while (IsWindow(window) && GetMessage(&message, nullptr, 0, 0) > 0)
            DispatchMessage(&message);
        std::lock_guard<std::mutex> guard(seen.lock);
        // The child's record cannot be read from the parent, so the child checks both broadcasts
        // itself and answers 0 only if the volume mask and the text arrived.
        return seen.unitMask == (1u << 4) && seen.section == "Windows" ? 0 : 2;
    });
    ASSERT_EQ(listener.Receive(), 'r');

    DEV_BROADCAST_VOLUME volume;
    // Bit 0 stands for drive A, so bit 4 is drive E.
    volume.dbcv_unitmask = 1u << 4; // E:
    volume.dbcv_flags = DBTF_MEDIA;
    DWORD_PTR result = 0;
    LRESULT sent = SendMessageTimeout(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                      reinterpret_cast<LPARAM>(&volume), SMTO_ABORTIFHUNG, 300, &result);
    EXPECT_EQ(sent, 0); // the hung window did not answer
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        // One window that does not answer makes the broadcast fail as a whole, but the others must
        // have received the record all the same.
        EXPECT_EQ(seen.unitMask, 1u << 4); // the window of this process got the record
    }

    // The settings text reaches the other process's window too; then it quits.
    const char* section = "Windows";
    SendMessageTimeout(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(section),
                       SMTO_ABORTIFHUNG, 300, &result);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(seen.section, "Windows");
    }
    // The window in this process has the same class, so the title is needed to pick the
    // listener's.
    HWND child = FindWindow("Test.Recording", "child");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(PostMessage(child, WM_CLOSE, 0, 0)); // its loop ends with its window
    EXPECT_EQ(listener.Wait(), 0);
    hung.Send('q');
    EXPECT_EQ(hung.Wait(), 0);
}

TEST_F(WindowTest, HungWindowIsAnsweredAtOnceWhenTheSenderMayNotWait) {
    // The child's thread makes its window, then does not look at its queue for
    // longer than a thread may before it counts as hung.
    TestSupport::ChildProcess child([](TestSupport::ChildProcess&) {
        Register("Test.Recording");
        HWND window = MakeWindow("Test.Recording", "sleepy");
        if (window == nullptr)
            return 1;
        // Sleeps 2500 ms beyond the limit, while the parent sends about 500 ms beyond it. That
        // leaves roughly two seconds in which the thread counts as hung and is still asleep.
        Sleep(kHungAfterMs + 2500);
        MSG message;
        while (IsWindow(window) && GetMessage(&message, nullptr, 0, 0) > 0)
            DispatchMessage(&message);
        return 0;
    });
    HWND window = nullptr;
    // Up to 500 tries with 10 ms between them. The child is not asked to report, so polling is how
    // the parent learns that the window exists.
    for (int i = 0; i < 500 && window == nullptr; ++i, Sleep(10))
        window = FindWindow("Test.Recording", "sleepy");
    ASSERT_NE(window, nullptr);
    Sleep(kHungAfterMs + 500);
    DWORD_PTR result = 0;
    // Were it not answered as hung, the child would answer 4 once it wakes up, within the time-out.
    EXPECT_EQ(SendMessageTimeout(window, WM_USER + 1, 2, 0, SMTO_ABORTIFHUNG, 20000, &result), 0);
    // The error is the same as for a wait that ran out, although the call does not wait for its 20
    // seconds.
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Without SMTO_ABORTIFHUNG the message waits for the thread and is handled once it looks again.
    EXPECT_EQ(SendMessageTimeout(window, WM_USER + 1, 2, 0, SMTO_NORMAL, 20000, &result), 1);
    // The child has woken up and doubled 2 to 4. The return value of 1 only says that an answer
    // came; the answer itself is in result.
    EXPECT_EQ(result, 4u);
    EXPECT_TRUE(PostMessage(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(child.Wait(), 0);
}

} // namespace
