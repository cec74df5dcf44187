// A WM_COPYDATA SendMessage round trip to a window of another process, next to
// the floor it stands on: a raw Unix-socket ping-pong between two processes
// with requests and answers of the same sizes. Goal: at most twice the floor.
#include "platform/window.h"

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

bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
            WriteAll(ready[1], &one, 1);
            MSG message;
            while (GetMessage(&message, nullptr, 0, 0) > 0)
                DispatchMessage(&message);
            ::_exit(0);
        }
        char one = 0;
        ReadAll(ready[0], &one, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        window_ = FindWindow("Bench.Target", "bench");

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        rawChild_ = ::fork();
        if (rawChild_ == 0) {
            ::close(pair[0]);
            char request[kRequest];
            char reply[kReply] = {};
            while (ReadAll(pair[1], request, sizeof request) && WriteAll(pair[1], reply, sizeof reply)) {
            }
            ::_exit(0);
        }
        ::close(pair[1]);
        raw_ = pair[0];
    }

    ~Setup() {
        ::close(raw_);
        for (pid_t child : {windowChild_, rawChild_}) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    HWND Window() const { return window_; }
    int Raw() const { return raw_; }

private:
    std::filesystem::path root_;
    pid_t windowChild_ = -1;
    pid_t rawChild_ = -1;
    HWND window_ = nullptr;
    int raw_ = -1;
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
    int fd = TheSetup().Raw();
    char request[kRequest] = {};
    char reply[kReply];
    for (auto _ : state) {
        if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("the echo process did not answer");
            return;
        }
    }
}
BENCHMARK(BM_RawSocketPingPong);

} // namespace
