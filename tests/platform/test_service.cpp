// The service dispatcher: started only as a service, controls through the
// service's socket, SIGTERM as the stop control, and the end of a run.
#include "platform/sockets/service.h"

#include "platform/base/errors.h"
#include "platform/threads/thread.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Platform;

namespace {

// Runs a small service inside the test process and drives it through the dispatcher's public
// calls, signals and socket files. The fixture starts the dispatcher on its own thread, which
// calls ServiceMain; controls sent by the test arrive in Handler, and both sides meet in one
// TestService guarded by its lock and condition variable. ServiceMain finds that object through a
// global pointer, so the fixture must set it before the start. A test that starts the service has
// to stop it and collect the dispatcher's result with Finish.
constexpr const char* kName = "Test Service";

// A service as the frame runs one: the handler reports pause and continue, a
// stop ends the main function, which reports stop pending and stopped. With
// holdStop the main function waits in stop pending until released.
struct TestService {
    std::mutex lock;
    std::condition_variable changed;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status;
    std::vector<DWORD> controls;
    bool running = false;
    bool stop = false;
    bool holdStop = false;
    bool released = false;

    // Takes no lock itself: Handler and ServiceMain call it with the lock held, and std::mutex
    // can't be locked twice by one thread. The handle must have been registered before the first
    // call.
    void Report(DWORD state) {
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted =
            SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
        SetServiceStatus(handle, &status);
    }

    // The predicate runs with the lock held, so it may read the fields directly but must not lock.
    // It is checked once more when the 10 seconds run out, and that last result is returned.
    template <class Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), predicate);
    }
};

TestService* service = nullptr;

// Records each control before answering it, so a test can compare the exact sequence, refused ones
// included. The context is the TestService given at registration.
DWORD Handler(DWORD control, DWORD, void*, void* context) {
    auto* s = static_cast<TestService*>(context);
    std::lock_guard<std::mutex> guard(s->lock);
    s->controls.push_back(control);
    switch (control) {
    case SERVICE_CONTROL_STOP:
        // Only raises the flag; ServiceMain wakes and reports the stop states itself, so the
        // control is answered without waiting for the service to end.
        s->stop = true;
        s->changed.notify_all();
        return 0;
    case SERVICE_CONTROL_PAUSE:
        s->Report(SERVICE_PAUSE_PENDING);
        s->Report(SERVICE_PAUSED);
        return 0;
    case SERVICE_CONTROL_CONTINUE:
        s->Report(SERVICE_CONTINUE_PENDING);
        s->Report(SERVICE_RUNNING);
        return 0;
    case SERVICE_CONTROL_INTERROGATE:
        return 0;
    default:
        // Codes 128 to 255 are accepted without any action: 200 gives 0, while 16 gives
        // ERROR_CALL_NOT_IMPLEMENTED.
        return control >= 128 && control <= 255 ? 0 : ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Holds the lock from the start and gives it up only inside the two waits. A control arriving
// during start-up therefore blocks in Handler until the running state has been reported.
void ServiceMain(DWORD argc, char** argv) {
    TestService* s = service;
    std::unique_lock<std::mutex> guard(s->lock);
    // Returning here leaves running false, so a wrong argument list shows up as a failed wait in
    // Start.
    if (argc != 1 || std::strcmp(argv[0], kName) != 0)
        return;
    s->handle = RegisterServiceCtrlHandlerEx(kName, &Handler, s);
    s->Report(SERVICE_START_PENDING);
    s->Report(SERVICE_RUNNING);
    s->running = true;
    s->changed.notify_all();
    // The flag is tested before sleeping, so a stop that came first is not lost.
    s->changed.wait(guard, [s] { return s->stop; });
    s->Report(SERVICE_STOP_PENDING);
    // Passes straight through unless holdStop is set; then the service stays in stop pending until
    // a test sets released and notifies.
    s->changed.wait(guard, [s] { return !s->holdStop || s->released; });
    s->Report(SERVICE_STOPPED);
}

// Sets or clears an environment variable for the test's life.
class EnvVar {
public:
    // A null value unsets the variable. The old value is copied into a string first, since setenv
    // may invalidate the pointer from getenv. The name is kept as a pointer and must outlive the
    // object; the callers pass literals.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty old_ means the variable did not exist, which differs from one set to an empty
    // string. Nested objects for one name undo each other in reverse order.
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A socket file in services/ that nobody listens on, as a process that died leaves it.
void MakeStaleSocket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the array into a zeroed struct keeps the path terminated.
    // Closing the descriptor later does not remove the bound file, which is what makes it stale.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

using SignalHandler = void (*)(int);
// Passing a null new action makes sigaction only report the current one, so the tests can compare
// handlers before and after a run.
SignalHandler CurrentHandler(int signo) {
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { service = &svc; }
    void TearDown() override { service = nullptr; }

    // Runs the dispatcher on a thread of its own, and waits for the service to run.
    void Start() {
        const SERVICE_TABLE_ENTRY table[] = {{kName, &ServiceMain}, {nullptr, nullptr}};
        // The table is captured by value because Start returns while the dispatcher may still use
        // it. The error is fetched on the thread that made the failing call.
        dispatcher = std::async(std::launch::async, [table] {
            bool ok = StartServiceCtrlDispatcher(table);
            return ok ? ERROR_SUCCESS : GetLastError();
        });
        ASSERT_TRUE(svc.WaitFor([this] { return svc.running; }));
    }

    // The dispatcher's result once it has returned; 1460 when it did not in time.
    DWORD Finish() {
        // The result can be taken only once, as get() leaves the future without a state.
        if (dispatcher.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return ERROR_TIMEOUT;
        return dispatcher.get();
    }

    DWORD Control(DWORD control, SERVICE_STATUS* status = nullptr) {
        SERVICE_STATUS ignored;
        return ControlService(kName, control, status != nullptr ? status : &ignored, 5000) ? ERROR_SUCCESS
                                                                                           : GetLastError();
    }

    std::vector<DWORD> Controls() {
        std::lock_guard<std::mutex> guard(svc.lock);
        return svc.controls;
    }

    // Unset for each test, since an inherited NOTIFY_SOCKET would by itself make StartedAsService
    // true.
    EnvVar notify{"NOTIFY_SOCKET", nullptr};
    TestSupport::TempRoot root;
    TestService svc;
    // Declared last so that it is destroyed first: a future from std::async waits for its task,
    // which keeps svc and root alive while the dispatcher thread uses them.
    std::future<DWORD> dispatcher;
};

TEST_F(ServiceTest, OnlyAProcessStartedAsAServiceGetsADispatcher) {
    const SERVICE_TABLE_ENTRY table[] = {{kName, &ServiceMain}, {nullptr, nullptr}};
    {
        EnvVar plain("MORVIK_SERVICE_DISPATCH", nullptr);
        EXPECT_FALSE(StartedAsService());
        EXPECT_FALSE(StartServiceCtrlDispatcher(table));
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    EnvVar dispatch("MORVIK_SERVICE_DISPATCH", "1");
    EXPECT_TRUE(StartedAsService());
    // Each row breaks one rule: null name, empty name, a slash in the name, null main function.
    // The name also becomes a file name under services/.
    const SERVICE_TABLE_ENTRY bad[][2] = {{{nullptr, &ServiceMain}, {}},
                                          {{"", &ServiceMain}, {}},
                                          {{"a/b", &ServiceMain}, {}},
                                          {{kName, nullptr}, {}}};
    for (const auto& entry : bad) {
        EXPECT_FALSE(StartServiceCtrlDispatcher(entry));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(kName, &Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(ServiceProcessId(kName), 0u);
    // The socket of a service whose process died: no service, and cleaned away.
    MakeStaleSocket(root / "services" / "test service");
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_SERVICE_DOES_NOT_EXIST);
    // The failed control call itself removed the file; no dispatcher ran in this test.
    EXPECT_FALSE(fs::exists(root / "services" / "test service"));
    EXPECT_FALSE(svc.running);
}

TEST_F(ServiceTest, ControlsReachTheHandlerAndSigtermStopsTheService) {
    EnvVar dispatch("MORVIK_SERVICE_DISPATCH", "1");
    const SignalHandler termBefore = CurrentHandler(SIGTERM);
    const SignalHandler intBefore = CurrentHandler(SIGINT);
    Start();
    // Names match regardless of case, and the socket file carries the lower-case form.
    EXPECT_EQ(ServiceProcessId("test SERVICE"), static_cast<DWORD>(::getpid()));
    EXPECT_TRUE(fs::exists(root / "services" / "test service"));

    struct Case {
        DWORD control;
        DWORD answer;
        DWORD state;
    };
    // The order matters, as each row starts from the state the one before left: the first
    // interrogate sees paused, the second running. The last row shows that the status is filled in
    // even when the handler refuses the control.
    const Case cases[] = {
        {SERVICE_CONTROL_PAUSE, 0, SERVICE_PAUSED},
        {SERVICE_CONTROL_INTERROGATE, 0, SERVICE_PAUSED},
        {SERVICE_CONTROL_CONTINUE, 0, SERVICE_RUNNING},
        {SERVICE_CONTROL_INTERROGATE, 0, SERVICE_RUNNING},
        {200, 0, SERVICE_RUNNING},
        {16, ERROR_CALL_NOT_IMPLEMENTED, SERVICE_RUNNING},
    };
    for (const Case& c : cases) {
        SERVICE_STATUS status;
        EXPECT_EQ(Control(c.control, &status), c.answer) << c.control;
        EXPECT_EQ(status.dwCurrentState, c.state) << c.control;
    }
    // Both codes are rejected before reaching the handler, so neither appears in the expected list
    // below.
    EXPECT_EQ(Control(0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Control(256), ERROR_INVALID_PARAMETER);

    // One dispatcher per process.
    const SERVICE_TABLE_ENTRY other[] = {{"Other", &ServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(other));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(Finish(), ERROR_SUCCESS);
    // Read without the lock, which is fine only because Finish has seen the dispatcher return.
    EXPECT_EQ(svc.status.dwCurrentState, SERVICE_STOPPED);
    // The final stop comes from SIGTERM, not from a Control call.
    const std::vector<DWORD> expected = {SERVICE_CONTROL_PAUSE,
                                         SERVICE_CONTROL_INTERROGATE,
                                         SERVICE_CONTROL_CONTINUE,
                                         SERVICE_CONTROL_INTERROGATE,
                                         200,
                                         16,
                                         SERVICE_CONTROL_STOP};
    EXPECT_EQ(Controls(), expected);
    EXPECT_FALSE(fs::exists(root / "services" / "test service"));
    EXPECT_EQ(ServiceProcessId(kName), 0u);
    EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(SetServiceStatus(svc.handle, &svc.status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CurrentHandler(SIGTERM), termBefore);
    EXPECT_EQ(CurrentHandler(SIGINT), intBefore);
}

TEST_F(ServiceTest, StatesGoToSystemdWhenItStartedTheProcess) {
    const fs::path socketPath = root / "notify";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Bound before the service starts, so the datagrams queue in the socket and can be read after
    // the run.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EnvVar systemd("NOTIFY_SOCKET", socketPath.c_str());
    EnvVar plain("MORVIK_SERVICE_DISPATCH", nullptr);
    EXPECT_TRUE(StartedAsService());
    Start();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(Finish(), ERROR_SUCCESS);
    std::vector<std::string> messages;
    char buffer[512];
    ssize_t n;
    // Each recv returns one whole datagram, so message borders are kept. MSG_DONTWAIT ends the
    // loop with an error once the queue is empty, instead of blocking.
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::vector<std::string> expected = {"STATUS=start pending\n", "STATUS=running\nREADY=1\n",
                                               "STATUS=stop pending\nSTOPPING=1\n", "STATUS=stopped\n"};
    EXPECT_EQ(messages, expected);
}

TEST_F(ServiceTest, StaleSocketIsReplacedAndAStopIsHandledOnce) {
    EnvVar dispatch("MORVIK_SERVICE_DISPATCH", "1");
    MakeStaleSocket(root / "services" / "test service");
    // Set before the dispatcher thread exists, so no lock is needed here, unlike for released
    // below.
    svc.holdStop = true;
    Start();
    EXPECT_EQ(ServiceProcessId(kName), static_cast<DWORD>(::getpid()));

    EXPECT_EQ(Control(SERVICE_CONTROL_STOP), ERROR_SUCCESS);
    // The control's success only proves that the handler answered; the main function reports stop
    // pending later on its own thread.
    ASSERT_TRUE(svc.WaitFor([this] { return svc.status.dwCurrentState == SERVICE_STOP_PENDING; }));
    // While it stops, neither a signal nor a control reaches the handler again.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    SERVICE_STATUS status;
    EXPECT_EQ(Control(SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_NOT_ACTIVE);
    {
        std::lock_guard<std::mutex> guard(svc.lock);
        svc.released = true;
        svc.changed.notify_all();
    }
    EXPECT_EQ(Finish(), ERROR_SUCCESS);
    // A single entry proves that the SIGINT, the second stop and the interrogate were all kept
    // from the handler.
    EXPECT_EQ(Controls(), std::vector<DWORD>{SERVICE_CONTROL_STOP});
    EXPECT_FALSE(fs::exists(root / "services" / "test service"));
}

TEST_F(ServiceTest, ALiveSocketOfTheNameMeansTheServiceRuns) {
    EnvVar dispatch("MORVIK_SERVICE_DISPATCH", "1");
    const fs::path path = root / "services" / "test service";
    fs::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is the difference from a stale socket: a connection now succeeds although nobody
    // accepts it, so the dispatcher must refuse to start and leave the file alone.
    ASSERT_EQ(::listen(fd, 4), 0);
    const SERVICE_TABLE_ENTRY table[] = {{kName, &ServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_TRUE(fs::exists(path));
    ::close(fd);
    EXPECT_FALSE(svc.running);
}

} // namespace
