// rulesctl service, device and windows against a service and windows of other
// processes of the root.
#include "platform/messages/window.h"
#include "platform/threads/thread.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Tests the service, device and windows commands against real counterparts: a sample service
// started through rulesctl in the background, and a window owned by the test process. Background
// spawns rulesctl, sends its output to files and reaps it; DeviceWindow runs a message loop on its
// own thread and keeps the last device change it was told of. Service tests wait until the service
// reports running before they send controls. Both sides meet through the fixture's temporary root.
extern char** environ;

namespace {

using namespace Platform;
using Result = TestSupport::ProcessResult;

// A file that cannot be opened gives an empty text, not an error.
std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// rulesctl running in the background, its output in files of the root.
class Background {
public:
    // argv holds pointers into the strings of args, so args must stay alive and unchanged until
    // the spawn. The list ends with the null pointer that posix_spawn requires.
    Background(const TestSupport::TempRoot& root, std::vector<std::string> args) : root_(root) {
        args.insert(args.begin(), TestSupport::RulesctlPath());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (root / "run.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (root / "run.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // On failure the pid is set to -1, which Wait and the destructor take to mean that there
        // is no process.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends a process that was not waited for, as when an assertion leaves the test early. The
    // check on pid_ matters: kill with -1 would signal every process the user may signal.
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t Pid() const { return pid_; }

    // Its exit code (128 + a signal), or -1 when it did not end within 10 seconds.
    int Wait() {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the process still runs, and the loop goes on.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped and its number may be given out again, so it is forgotten
                // here. A second Wait returns -1.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string Out() const { return ReadText(root_ / "run.out"); }
    std::string Err() const { return ReadText(root_ / "run.err"); }

private:
    // Only a reference: the root must outlive this object.
    const TestSupport::TempRoot& root_;
    pid_t pid_ = -1;
};

// A window of the test's own process with a message loop, recording the device
// changes it is told of.
class DeviceWindow {
public:
    DeviceWindow() {
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &Procedure;
        windowClass.lpszClassName = "Test.Device.Window";
        RegisterClass(windowClass);
        std::promise<DWORD> made;
        auto ready = made.get_future();
        // The window is created on the thread that runs the loop, because a window's messages go
        // to the thread that made it.
        thread_ = std::thread([&made] {
            HWND window =
                CreateWindowEx(0, "Test.Device.Window", "device window", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
            // Set after the window was created. The constructor waits for this value, so commands
            // run afterwards find the window.
            made.set_value(GetCurrentThreadId());
            MSG message;
            // GetMessage returns 0 for WM_QUIT and a negative value on an error; either ends the
            // loop. The window is then destroyed on its own thread, as Windows requires.
            while (GetMessage(&message, nullptr, 0, 0) > 0)
                DispatchMessage(&message);
            DestroyWindow(window);
        });
        threadId_ = ready.get();
    }
    ~DeviceWindow() {
        // The loop ends only on this message, so it has to be posted before the join.
        PostThreadMessage(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    struct Seen {
        WPARAM event = 0;
        DWORD deviceType = 0;
        DWORD unitMask = 0;
        std::string port;
    };
    static Seen Last();

private:
    // A window procedure is a plain function without an object, which is why the record it fills
    // is static and shared by all instances.
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_DEVICECHANGE || lParam == 0)
            return DefWindowProc(window, message, wParam, lParam);
        // The procedure runs on the window's thread while Last reads from the test's thread.
        std::lock_guard<std::mutex> guard(lock);
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        // Replaces the whole record, so a port change does not show the unit mask of an earlier
        // volume. The port's name is read as the text directly behind the header.
        last = Seen{wParam, header->dbch_devicetype, 0, {}};
        if (header->dbch_devicetype == DBT_DEVTYP_VOLUME)
            last.unitMask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam)->dbcv_unitmask;
        else if (header->dbch_devicetype == DBT_DEVTYP_PORT)
            last.port = reinterpret_cast<const char*>(header + 1);
        return 1;
    }

    static std::mutex lock;
    static Seen last;
    std::thread thread_;
    DWORD threadId_ = 0;
};

std::mutex DeviceWindow::lock;
DeviceWindow::Seen DeviceWindow::last;

DeviceWindow::Seen DeviceWindow::Last() {
    std::lock_guard<std::mutex> guard(lock);
    return last;
}

class RulesctlServiceTest : public ::testing::Test {
protected:
    Result Ctl(std::vector<std::string> args) {
        return TestSupport::RunRulesctl(root_.Path(), std::move(args));
    }

    // Waits until the service answers as running.
    bool WaitRunning() {
        // Pauses add up to 5 seconds, besides the time the commands take. Each attempt that
        // reaches the service leaves a "control 4" in its output.
        for (int i = 0; i < 200; ++i) {
            if (Ctl({"service", "interrogate", "--timeout", "2"}).out == "MV Agent: running\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::string SampleService() const { return (TestSupport::BinDir() / "sample_service").string(); }

    TestSupport::TempRoot root_;
};

TEST_F(RulesctlServiceTest, RunControlsAndSigtermReachTheService) {
    Background run(root_, {"service", "run", "--program", SampleService(), "--", "--exit", "5"});
    ASSERT_TRUE(WaitRunning()) << run.Err();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The order counts: the interrogation expects the pause before it to hold. The name is matched
    // without regard to case, and the answer repeats it as it was typed.
    const Case cases[] = {{{"service", "pause"}, "MV Agent: paused\n"},
                          {{"service", "interrogate"}, "MV Agent: paused\n"},
                          {{"service", "continue", "--name", "mv agent"}, "mv agent: running\n"},
                          {{"service", "control", "200"}, "MV Agent: running\n"}};
    for (const Case& c : cases) {
        Result result = Ctl(c.args);
        EXPECT_EQ(result.code, 0) << c.args[1] << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.args[1];
    }
    Result other = Ctl({"service", "pause", "--name", "Other"});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("Other: not running"), std::string::npos) << other.err;

    // SIGTERM to rulesctl is the stop control of the service; its exit code comes back.
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 5) << run.Err();
    // (The interrogations that waited for the start came first.)
    const std::string tail = "control 4\ncontrol 2\ncontrol 4\ncontrol 3\ncontrol 200\ncontrol 1\n";
    const std::string out = run.Out();
    EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
        << out;
    EXPECT_EQ(Ctl({"service", "interrogate"}).code, 1);
}

TEST_F(RulesctlServiceTest, StopWaitsForTheProcessAndASignalDeathIsReported) {
    Background run(root_, {"service", "run", "--program", SampleService()});
    ASSERT_TRUE(WaitRunning()) << run.Err();
    Result stop = Ctl({"service", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "MV Agent: stopped\n");
    EXPECT_EQ(run.Wait(), 0);
    // With the service gone, a second stop fails with code 1.
    EXPECT_EQ(Ctl({"service", "stop"}).code, 1);

    // The shell kills itself, so rulesctl reports 128 + 9 = 137.
    Result killed = Ctl({"service", "run", "--program", "/bin/sh", "--", "-c", "kill -KILL $$"});
    EXPECT_EQ(killed.code, 128 + SIGKILL);
    EXPECT_NE(killed.err.find("signal 9 (SIGKILL)"), std::string::npos) << killed.err;

    // Started without the dispatcher's variable, the program is no service.
    Result plain = TestSupport::RunProgram(root_.Path(), {SampleService()});
    EXPECT_EQ(plain.code, 3);
    EXPECT_NE(plain.err.find("1063"), std::string::npos) << plain.err;
}

TEST_F(RulesctlServiceTest, DeviceChangesAndWindowsReachTheRootsWindows) {
    DeviceWindow window;
    Result arrive = Ctl({"device", "arrive", "E:", "g"});
    ASSERT_EQ(arrive.code, 0) << arrive.err;
    EXPECT_EQ(arrive.out, "arrival of E: G: sent to 1 window; all answered\n");
    // Can be read without waiting: the command has reported that all windows answered, and the
    // record is filled before the answer.
    DeviceWindow::Seen seen = DeviceWindow::Last();
    EXPECT_EQ(seen.event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(seen.deviceType, DBT_DEVTYP_VOLUME);
    // One bit for each drive letter, counted from A as bit 0: E is bit 4 and G is bit 6, so the
    // mask is 16 + 64 = 80.
    EXPECT_EQ(seen.unitMask, (1u << 4) | (1u << 6));

    ASSERT_EQ(Ctl({"device", "remove", "e"}).code, 0);
    seen = DeviceWindow::Last();
    EXPECT_EQ(seen.event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(seen.unitMask, 1u << 4);

    ASSERT_EQ(Ctl({"device", "arrive", "--port", "COM3"}).code, 0);
    seen = DeviceWindow::Last();
    EXPECT_EQ(seen.deviceType, DBT_DEVTYP_PORT);
    EXPECT_EQ(seen.port, "COM3");

    Result list = Ctl({"windows"});
    ASSERT_EQ(list.code, 0) << list.err;
    std::string header = "PROCESS";
    std::string row = std::to_string(::getpid());
    // The column is as wide as its longest text plus two spaces: "PROCESS" has 7 letters, so a pid
    // of up to 7 digits gives 9.
    const std::size_t width = std::max(header.size(), row.size()) + 2;
    header.resize(width, ' ');
    row.resize(width, ' ');
    EXPECT_EQ(list.out, header + "CLASS               TITLE\n" + row + "Test.Device.Window  device window\n");
}

TEST_F(RulesctlServiceTest, BadArgumentsAreUsageErrors) {
    // 127 and 256 lie just outside 128 to 255, the range for controls a service defines itself. No
    // service runs here, yet code 2 is expected and not the 1 of a service that is not running.
    const std::vector<std::vector<std::string>> bad = {
        {"service"},
        {"service", "frob"},
        {"service", "control"},
        {"service", "control", "127"},
        {"service", "control", "256"},
        {"service", "stop", "--timeout", "0"},
        {"device", "arrive"},
        {"device", "arrive", "EE"},
        {"device", "remove", "1:"},
        {"device", "arrive", "E:", "--port", "COM1"},
        {"windows", "extra"},
    };
    for (const auto& args : bad) {
        Result result = Ctl(args);
        EXPECT_EQ(result.code, 2) << args.back() << ": " << result.err;
        EXPECT_FALSE(result.err.empty()) << args.back();
    }
}

} // namespace
