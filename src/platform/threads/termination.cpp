#include "platform/threads/termination.h"

#include "platform/base/errors.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace Platform {

namespace {

// The handler writes the signal's number into the pipe; the watcher thread reads it.
int pipeEnds[2] = {-1, -1};

void OnSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

struct Watch {
    std::mutex lock;
    std::function<void(int)> onSignal;
    std::thread watcher;
    struct sigaction previousTerm {};
    struct sigaction previousInt {};
    bool installed = false;
};

Watch& TheWatch() {
    static Watch watch;
    return watch;
}

void WatcherLoop() {
    while (true) {
        unsigned char number = 0;
        const ssize_t got = ::read(pipeEnds[0], &number, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || number == 0)
            return;
        std::function<void(int)> onSignal;
        {
            std::lock_guard<std::mutex> guard(TheWatch().lock);
            onSignal = TheWatch().onSignal;
        }
        if (onSignal)
            onSignal(number);
    }
}

} // namespace

bool WatchTerminationSignals(std::function<void(int)> onSignal) {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> guard(watch.lock);
    watch.onSignal = std::move(onSignal);
    if (watch.installed)
        return true;
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    watch.watcher = std::thread(WatcherLoop);
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &watch.previousTerm);
    ::sigaction(SIGINT, &action, &watch.previousInt);
    watch.installed = true;
    return true;
}

void StopWatchingTerminationSignals() {
    Watch& watch = TheWatch();
    std::thread watcher;
    {
        std::lock_guard<std::mutex> guard(watch.lock);
        if (!watch.installed)
            return;
        ::sigaction(SIGTERM, &watch.previousTerm, nullptr);
        ::sigaction(SIGINT, &watch.previousInt, nullptr);
        // A zero byte ends the watcher.
        const unsigned char end = 0;
        [[maybe_unused]] ssize_t written = ::write(pipeEnds[1], &end, 1);
        watcher = std::move(watch.watcher);
        watch.onSignal = nullptr;
        watch.installed = false;
    }
    watcher.join();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

} // namespace Platform
