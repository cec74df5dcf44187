// The thread, application and window frame: start and stop of worker threads,
// command-line parameters, one instance per machine, the message loop, and
// window objects bound to their windows.
#include "common/application.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/window.h"
#include "platform/base/errors.h"
#include "platform/sockets/service.h"
#include "platform/threads/sync.h"
#include "platform/threads/thread.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Common;
using Platform::DWORD;

namespace {

// --- CThread ------------------------------------------------------------------

// Runs until asked to stop; counts its runs and the stop requests.
class LoopingThread : public CThread {
public:
    // The counters are atomic because the worker thread and the test thread both use them.
    std::atomic<int> runs{0};
    std::atomic<int> stopRequests{0};
    std::atomic<int> exits{0};

    // The base call must stay: this class has no stop flag of its own, and Run ends only once
    // ShouldRun answers false.
    void RequestStop() override {
        ++stopRequests;
        CThread::RequestStop();
    }

protected:
    DWORD Run() override {
        ++runs;
        while (ShouldRun())
            Platform::Sleep(1);
        // The value has no meaning beyond being recognisable when Result hands it back.
        return 7;
    }
    void OnExit() override { ++exits; }
};

TEST(Thread, StopRightAfterStartAlwaysReachesTheRunningThread) {
    // A stop that comes while the thread is still starting waits for it to run,
    // then asks it to stop; otherwise the loop below would never end.
    LoopingThread thread;
    // Ten rounds give the race between start and stop several chances to show, and they also prove
    // that a finished object can be started again.
    for (int round = 1; round <= 10; ++round) {
        thread.Start();
        ASSERT_EQ(thread.Stop(5000), Platform::WAIT_OBJECT_0) << "round " << round;
        EXPECT_EQ(thread.GetState(), CThread::StateFinished);
        EXPECT_EQ(thread.Result(), 7u);
    }
    // Ten of each means one run, one stop request and one exit per round, with none lost or
    // repeated.
    EXPECT_EQ(thread.runs.load(), 10);
    EXPECT_EQ(thread.stopRequests.load(), 10);
    EXPECT_EQ(thread.exits.load(), 10);
}

// The object is both the thread and the listener for its own end, so one class covers the failing
// work and the announcement.
class ThrowingThread : public CThread, public IThreadListener {
public:
    // A promise can be set once; a second announcement would throw std::future_error.
    std::promise<DWORD> told;

    // Reading the result inside the callback checks that it is already stored when the listener is
    // told.
    void OnThreadEnd(CThread& thread) override { told.set_value(thread.Result()); }

protected:
    // The exception's code, 1234, is what must turn up as the thread's result instead of a return
    // value.
    DWORD Run() override { throw CStructException("TEST", 1234, "failed"); }
};

TEST(Thread, AnErrorOfTheWorkBecomesTheResultAndTheEndIsAnnounced) {
    ThrowingThread thread;
    Platform::HANDLE ended = Platform::CreateEvent(true, false);
    // The event starts unsignalled, so the wait below can succeed only after the thread has
    // signalled it.
    thread.SetCompletionEvent(ended);
    thread.SetCompletionListener(&thread);
    auto told = thread.told.get_future();
    thread.Start();
    EXPECT_EQ(Platform::WaitForSingleObject(ended, 5000), Platform::WAIT_OBJECT_0);
    // This get has no time limit: if the listener were not called, the test would hang here rather
    // than fail.
    EXPECT_EQ(told.get(), 1234u);
    EXPECT_EQ(thread.Stop(5000), Platform::WAIT_OBJECT_0);
    EXPECT_EQ(thread.Result(), 1234u);
    // Stopping a finished thread again, or one never started, is harmless.
    EXPECT_EQ(thread.Stop(0), Platform::WAIT_OBJECT_0);
    // The thread holds this handle as its completion event, so it is closed after Stop has
    // confirmed the end.
    Platform::CloseHandle(ended);
}

// --- Parameters -----------------------------------------------------------------

TEST(Application, CommandLineParameters) {
    struct Case {
        const char* line;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"/FILE=C:\\a b.zip /X", {{"FILE", "C:\\a b.zip"}, {"X", ""}}},
        // The quotes of arguments holding a blank, however they are placed.
        {"\"/FILE=C:\\a b.zip\" /X", {{"FILE", "C:\\a b.zip"}, {"X", ""}}},
        {"/FILE=\"C:\\a b.zip\" \"/X\"", {{"FILE", "C:\\a b.zip"}, {"X", ""}}},
        {"a=b=c", {{"A=B=C", ""}}},
        {" file = x.rls | /  / debug", {{"FILE", "x.rls"}, {"DEBUG", ""}}},
        {"/File=", {{"FILE", ""}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        CMyList<CParameter> parameters;
        CWinApplication::ParseParameters(c.line, parameters);
        std::vector<std::pair<std::string, std::string>> got;
        parameters.ForEach([&](const CParameter& p) { got.emplace_back(p.name.str(), p.value.str()); });
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

// --- One instance, the run and its errors ------------------------------------------

class RecordingApp : public CWinApplication {
public:
    // Holds the callbacks in the order they ran. When the application runs on another thread, read
    // it after joining that thread.
    std::vector<std::string> calls;
    std::promise<DWORD> looping; // the message loop's thread, once it runs
    // Zero lets the message loop begin; another value makes RunApplication skip it and return that
    // value.
    DWORD startCode = 0;
    bool throwOnStart = false;

protected:
    void OnInit() override { calls.push_back("init"); }
    // The value returned here becomes the result of RunApplication for the second instance.
    DWORD OnAlreadyRunning() override {
        calls.push_back("already running");
        return 183;
    }
    DWORD OnStart() override {
        calls.push_back("start");
        if (throwOnStart)
            throw CStructException("TEST", 42, "cannot start");
        if (startCode == 0) {
            // The thread's queue exists before anyone is told to post to it.
            Platform::MSG message;
            Platform::PeekMessage(&message, nullptr, 0, 0, Platform::PM_NOREMOVE);
            // Set after the peek, because the waiting test posts to this thread as soon as it has
            // the id.
            looping.set_value(MainThreadId());
        }
        return startCode;
    }
    void OnStop() override { calls.push_back("stop"); }
    void OnThreadMessage(const Platform::MSG& message) override {
        calls.push_back("thread message " + std::to_string(message.message));
    }
};

TEST(Application, ASecondInstanceGets183AndStartsNothing) {
    TestSupport::TempRoot root;
    RecordingApp first;
    auto looping = first.looping.get_future();
    // RunApplication stays in the message loop until it is told to quit, so the first instance
    // needs its own thread. Its result, 5, is the code posted with WM_QUIT below.
    std::thread running([&] { EXPECT_EQ(first.RunApplication("First", "", "Frame Test Mutex"), 5u); });
    // Waiting here ensures the first instance has reached OnStart before the second one tries the
    // same mutex name.
    const DWORD thread = looping.get();

    RecordingApp second;
    EXPECT_EQ(second.RunApplication("Second", "/FILE=x", "Frame Test Mutex"), Platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second.calls, std::vector<std::string>{"already running"});
    // The command line held /FILE=x, so an empty list shows that the second instance gave up
    // before filling its parameters.
    EXPECT_TRUE(second.Parameters().IsEmpty());

    // The first one's loop sees thread messages and ends with the quit code.
    EXPECT_TRUE(Platform::PostThreadMessage(thread, Platform::WM_USER + 5, 0, 0));
    EXPECT_TRUE(Platform::PostThreadMessage(thread, Platform::WM_QUIT, 5, 0));
    // The join must come before first.calls is read, since the vector has no lock of its own.
    running.join();
    EXPECT_EQ(first.calls,
              (std::vector<std::string>{"init", "start",
                                        "thread message " + std::to_string(Platform::WM_USER + 5), "stop"}));
}

TEST(Application, ARefusedStartSkipsTheLoopAndAnEscapingErrorEndsTheRunWithItsCode) {
    TestSupport::TempRoot root;
    RecordingApp refused;
    // Converted to an unsigned 32-bit value, -300 is 4294966996; both sides use the same cast, so
    // negative codes pass through unchanged.
    refused.startCode = static_cast<DWORD>(-300);
    EXPECT_EQ(refused.RunApplication("Refused", "", "Frame Refused Mutex"), static_cast<DWORD>(-300));
    // OnStop runs after a refused start too, so it must cope with a start that was not completed.
    // The failing application below shows the contrast: an escaping exception leaves out the stop
    // call.
    EXPECT_EQ(refused.calls, (std::vector<std::string>{"init", "start", "stop"}));

    RecordingApp failing;
    failing.throwOnStart = true;
    // The error box appears as text on standard error, so capturing starts before the run and ends
    // right after it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(failing.RunApplication("Failing App", "", "Frame Failing Mutex"), 42u);
    const std::string box = testing::internal::GetCapturedStderr();
    EXPECT_NE(box.find("Failing App: TEST ERROR:\nUnhandled exception\n"), std::string::npos) << box;
    EXPECT_NE(box.find("cannot start"), std::string::npos) << box;
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"init", "start"}));
}

// --- Window objects -----------------------------------------------------------------

class TestWindow : public CWndBase {
public:
    // The objects share one window class name and differ in window name, which is what lets
    // FindWindow tell them apart.
    explicit TestWindow(const char* name) {
        SetClassName("Frame.Test.Window");
        SetWindowName(name);
    }

    std::vector<std::string> seen;

protected:
    // Zero lets the creation go on, as for WM_CREATE in Win32.
    LRESULT OnCreate(void*) override {
        seen.push_back("create");
        return 0;
    }
    LRESULT OnUserMessage(UINT message, WPARAM wParam, LPARAM) override {
        // CurrentMessage offers wParam already split into halves: 0x00030002 gives wLow 2 and
        // wHigh 3, recorded as 2/3.
        const Message& m = CurrentMessage();
        seen.push_back("user " + std::to_string(message - Platform::WM_USER) + " " + std::to_string(m.wLow) +
                       "/" + std::to_string(m.wHigh));
        return static_cast<LRESULT>(wParam) + 1;
    }
    LRESULT OnDeviceChange(UINT event, LPARAM record) override {
        // The cast relies on the sender: the one device message sent in these tests carries a
        // volume record.
        const auto* volume = reinterpret_cast<const Platform::DEV_BROADCAST_VOLUME*>(record);
        seen.push_back("device " + std::to_string(event) + " " + std::to_string(volume->dbcv_unitmask));
        return 1;
    }
};

TEST(Window, HiddenWindowsOfOneClassEachGetTheirOwnMessages) {
    TestSupport::TempRoot root;
    TestWindow first("first");
    TestWindow second("second");
    ASSERT_EQ(first.CreateHiddenWindow(), 0u);
    // The class exists by now; the second window uses it as it is.
    ASSERT_EQ(second.CreateHiddenWindow(), 0u);
    // A repeated call on an object that has its window also answers 0. The single "create" in
    // first.seen confirms that no second window was made.
    EXPECT_EQ(first.CreateHiddenWindow(), 0u);
    ASSERT_NE(first.Window(), second.Window());
    EXPECT_EQ(Platform::FindWindow("Frame.Test.Window", "second"), second.Window());

    EXPECT_EQ(Platform::SendMessage(first.Window(), Platform::WM_USER + 1, 0x00030002, 0), 0x00030003);
    Platform::DEV_BROADCAST_VOLUME volume;
    // Drive letters are bits counted from A, so E is bit 4 and the mask is 16, the number expected
    // in second.seen.
    volume.dbcv_unitmask = 1u << ('E' - 'A');
    EXPECT_EQ(Platform::SendMessage(second.Window(), Platform::WM_DEVICECHANGE, Platform::DBT_DEVICEARRIVAL,
                                    reinterpret_cast<LPARAM>(&volume)),
              1);
    // Messages the object does not handle get the default answers.
    EXPECT_EQ(Platform::SendMessage(first.Window(), 0xC123, 0, 0), 0);

    // The message 0xC123 leaves no entry here, so it did not reach OnUserMessage although its
    // number is above WM_USER.
    EXPECT_EQ(first.seen, (std::vector<std::string>{"create", "user 1 2/3"}));
    EXPECT_EQ(second.seen, (std::vector<std::string>{"create", "device 32768 16"}));

    // A destroyed window leaves its object free to make another.
    ASSERT_TRUE(Platform::DestroyWindow(first.Window()));
    // The object must drop its handle when the window is destroyed; otherwise the next
    // CreateHiddenWindow would take the old window for a living one.
    EXPECT_EQ(first.Window(), nullptr);
    ASSERT_EQ(first.CreateHiddenWindow(), 0u);
    EXPECT_NE(first.Window(), nullptr);
}

TEST(Window, AClassThatCannotBeMadeIsReported) {
    TestSupport::TempRoot root;
    // Without SetClassName there is nothing to register. The failure comes back as a non-zero
    // result, not as an exception, and the handle stays null.
    CWndBase nameless; // no class name
    EXPECT_NE(nameless.CreateHiddenWindow(), 0u);
    EXPECT_EQ(nameless.Window(), nullptr);
}

} // namespace

// --- CService under the machine's dispatcher -------------------------------------------

class TestService : public CService {
public:
    std::promise<void> running;
    // Atomic because the Stop handler sets it while Run polls it on another thread.
    std::atomic<bool> stop{false};
    std::vector<std::string> calls; // written on the dispatcher's thread, read after the run
    std::string arguments;

protected:
    bool Init(const CAnsiString& args) override {
        arguments = args.str();
        return true;
    }
    // The promise is set on entry, so a waiting test knows that the work has begun. The return
    // value 77 ends up as the exit code in the service status.
    DWORD Run() override {
        running.set_value();
        while (!stop)
            Platform::Sleep(5);
        return 77;
    }
    // The handler merely raises the flag; the service ends when Run notices it, at the latest
    // after its current 5 ms sleep and one more check.
    DWORD Stop() override {
        calls.push_back("stop");
        stop = true;
        return 0;
    }
    DWORD Pause() override {
        calls.push_back("pause");
        return 0;
    }
    DWORD Continue() override {
        calls.push_back("continue");
        return 0;
    }
    DWORD UserControl(DWORD control) override {
        calls.push_back("user " + std::to_string(control));
        return 0;
    }
    void OnStopped() override { calls.push_back("stopped"); }
};

TEST(Service, ControlsReachTheirHandlersAndTheServiceReportsItsStates) {
    TestSupport::TempRoot root;
    // Must be set before RunService. Without it the call is refused, as the last test shows.
    setenv("MORVIK_SERVICE_DISPATCH", "1", 1);
    TestService service;
    service.SetServiceName("Frame Test Service");
    auto running = service.running.get_future();
    // RunService returns after the service has stopped, so it needs its own thread. It answers 0
    // even though Run returned 77; that number is found in the status instead.
    std::thread dispatcher([&] { EXPECT_EQ(service.RunService(), 0u); });
    // Controls are sent only after Run has begun, so the first status check sees a running
    // service.
    running.get();
    EXPECT_EQ(service.Status().dwCurrentState, Platform::SERVICE_RUNNING);

    using Platform::ControlService;
    Platform::SERVICE_STATUS status;
    ASSERT_TRUE(ControlService("Frame Test Service", Platform::SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(status.dwCurrentState, Platform::SERVICE_PAUSED);
    // Interrogate reports the current state without changing it; it also leaves no entry in calls.
    ASSERT_TRUE(ControlService("Frame Test Service", Platform::SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, Platform::SERVICE_PAUSED);
    ASSERT_TRUE(ControlService("Frame Test Service", Platform::SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(status.dwCurrentState, Platform::SERVICE_RUNNING);
    // Win32 leaves 128 to 255 to the service's own controls. So 200 reaches UserControl and the
    // state stays as it was, while 16 is refused below.
    ASSERT_TRUE(ControlService("Frame Test Service", 200, &status));
    EXPECT_EQ(status.dwCurrentState, Platform::SERVICE_RUNNING);
    EXPECT_FALSE(ControlService("Frame Test Service", 16, &status));
    EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_CALL_NOT_IMPLEMENTED);

    ASSERT_TRUE(ControlService("Frame Test Service", Platform::SERVICE_CONTROL_STOP, &status));
    // After the join the dispatcher's thread is finished, so calls and the final status can be
    // read without a race.
    dispatcher.join();
    unsetenv("MORVIK_SERVICE_DISPATCH");
    EXPECT_EQ(service.calls, (std::vector<std::string>{"pause", "continue", "user 200", "stop", "stopped"}));
    EXPECT_EQ(service.Status().dwCurrentState, Platform::SERVICE_STOPPED);
    EXPECT_EQ(service.Status().dwWin32ExitCode, 77u);
}

TEST(Service, OutsideTheServiceManagerRunServiceAnswers1063) {
    // Both variables are cleared so that the environment of the test run, for example one started
    // by systemd, which sets NOTIFY_SOCKET, cannot make the process look like a service.
    unsetenv("MORVIK_SERVICE_DISPATCH");
    unsetenv("NOTIFY_SOCKET");
    TestService service;
    service.SetServiceName("Frame Test Service");
    EXPECT_EQ(service.RunService(), Platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // A refused service must not reach its handlers, not even OnStopped.
    EXPECT_TRUE(service.calls.empty());
}
