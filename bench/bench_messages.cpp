// A WM_COPYDATA SendMessage round trip to a window of another process, next to
// the floor it stands on: a raw Unix-socket ping-pong between two processes
// with requests and answers of the same sizes. Goal: at most twice the floor.
#include "platform/messages/window.h"

#include "raw_echo.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Platform;

namespace {

constexpr std::size_t kBytes = 64;            // the data a WM_COPYDATA carries
constexpr std::size_t kRequest = 56 + kBytes; // what goes over the socket for it
constexpr std::size_t kReply = 24;

LRESULT TargetProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA)
        return static_cast<LRESULT>(reinterpret_cast<const COPYDATASTRUCT*>(lParam)->cbData);
    return DefWindowProc(window, message, wParam, lParam);
}

// A machine root with a window in a child process, and a child that answers
// raw socket requests; both made once for the whole run.
class Setup {
public:
    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("MORVIK_ROOT", root_.c_str(), 1);

        int ready[2];
        if (::pipe(ready) != 0)
            std::abort();
        windowChild_ = ::fork();
        if (windowChild_ == 0) {
            WNDCLASS record;
            record.lpfnWndProc = &TargetProc;
            record.lpszClassName = "Bench.Target";
            RegisterClass(record);
            HWND window =
                CreateWindowEx(0, "Bench.Target", "bench", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            char one = window != nullptr ? 'r' : 'x';
            Bench::WriteAll(ready[1], &one, 1);
            MSG message;
            while (GetMessage(&message, nullptr, 0, 0) > 0)
                DispatchMessage(&message);
            ::_exit(0);
        }
        char one = 0;
        Bench::ReadAll(ready[0], &one, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        window_ = FindWindow("Bench.Target", "bench");
    }

    ~Setup() {
        for (pid_t child : {windowChild_}) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    HWND Window() const { return window_; }
    const Bench::RawEcho& Raw() const { return raw_; }

private:
    std::filesystem::path root_;
    pid_t windowChild_ = -1;
    HWND window_ = nullptr;
    Bench::RawEcho raw_{kRequest, kReply};
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void BM_CopyDataSendMessage(benchmark::State& state) {
    HWND window = TheSetup().Window();
    if (window == nullptr) {
        state.SkipWithError("no window in the child process");
        return;
    }
    std::string data(kBytes, 'x');
    COPYDATASTRUCT copy;
    copy.dwData = 1;
    copy.cbData = static_cast<DWORD>(data.size());
    copy.lpData = data.data();
    for (auto _ : state) {
        LRESULT result = SendMessage(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
        if (result != static_cast<LRESULT>(kBytes)) {
            state.SkipWithError("the window did not answer");
            return;
        }
    }
}
BENCHMARK(BM_CopyDataSendMessage);

void BM_RawSocketPingPong(benchmark::State& state) {
    const Bench::RawEcho& raw = TheSetup().Raw();
    char request[kRequest] = {};
    char reply[kReply];
    for (auto _ : state) {
        if (!raw.RoundTrip(request, reply)) {
            state.SkipWithError("the echo process did not answer");
            return;
        }
    }
}
BENCHMARK(BM_RawSocketPingPong);

} // namespace
