// A forked child process that runs one function, with a pipe each way for
// one-byte messages, so that a test can step a second process through a protocol.
// The child uses only the functions under test and ends with _exit; the object
// always reaps it (killing it when it outlives the test).
// Fork before the code under test starts threads where the child allocates:
// under the address sanitizer, a fork while another thread holds an allocator
// lock leaves the child hanging on its first allocation.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace TestSupport {

// Called first in a forked child: it is killed when the test process ends, on
// every path out (a crash or a time-out included), so that no child of a test
// stays behind holding a file system, a mark or a socket of the test's.
inline void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) // the parent went before the line above
        ::_exit(99);
}

class ChildProcess {
public:
    // The function's result is the child's exit code (an exception gives 99).
    using Body = std::function<int(ChildProcess&)>;

    explicit ChildProcess(const Body& body) {
        int toChild[2];
        int toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (::pipe2(toParent, O_CLOEXEC) != 0) {
            CloseAll({toChild[0], toChild[1]});
            throw std::runtime_error("pipe");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            CloseAll({toChild[0], toChild[1], toParent[0], toParent[1]});
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            DieWithParent(parent);
            CloseAll({toChild[1], toParent[0]});
            readFd_ = toChild[0];
            writeFd_ = toParent[1];
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
            }
            ::_exit(code);
        }
        CloseAll({toChild[0], toParent[1]});
        readFd_ = toParent[0];
        writeFd_ = toChild[1];
    }

    ~ChildProcess() {
        Kill();
        CloseAll({readFd_, writeFd_});
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Either side: sends one byte to the other side.
    bool Send(char c) {
        ssize_t n;
        do
            n = ::write(writeFd_, &c, 1);
        while (n < 0 && errno == EINTR);
        return n == 1;
    }

    // Either side: the next byte from the other side, or 0 after timeoutMs or when
    // the other side has gone.
    char Receive(int timeoutMs = 30000) {
        pollfd p{readFd_, POLLIN, 0};
        int n;
        do
            n = ::poll(&p, 1, timeoutMs);
        while (n < 0 && errno == EINTR);
        char c = 0;
        if (n <= 0 || ::read(readFd_, &c, 1) != 1)
            return 0;
        return c;
    }

    // Parent: waits for the child to end; its exit code, 128 + the signal that
    // ended it, or -1 when it did not end in time (it is killed then).
    int Wait(int timeoutMs = 30000) {
        if (pid_ <= 0)
            return status_;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (done < 0 && errno != EINTR) {
                pid_ = -1;
                return status_ = -1;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Parent: whether the child has ended (reaped then; Wait gives its code),
    // without waiting.
    bool Ended() {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // Parent: the child's process id (until it is reaped).
    pid_t Pid() const { return pid_; }

    // Parent: kills the child and reaps it.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

private:
    static void CloseAll(std::initializer_list<int> fds) {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int readFd_ = -1;
    int writeFd_ = -1;
};

} // namespace TestSupport
