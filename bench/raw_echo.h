// The floor that the message benchmarks stand on: a child process that answers
// every fixed-size request on a Unix socket pair with a fixed-size reply, and
// the blocking reads and writes both ends use.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace Bench {

inline bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class RawEcho {
public:
    RawEcho(std::size_t requestSize, std::size_t replySize)
        : requestSize_(requestSize), replySize_(replySize) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        child_ = ::fork();
        if (child_ == 0) {
            ::close(pair[0]);
            std::string request(requestSize, '\0');
            const std::string reply(replySize, '\0');
            while (ReadAll(pair[1], request.data(), request.size()) &&
                   WriteAll(pair[1], reply.data(), reply.size())) {
            }
            ::_exit(0);
        }
        ::close(pair[1]);
        fd_ = pair[0];
    }
    ~RawEcho() {
        ::close(fd_);
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;

    // One request and its reply; false when the child did not answer.
    bool RoundTrip(const char* request, char* reply) const {
        return WriteAll(fd_, request, requestSize_) && ReadAll(fd_, reply, replySize_);
    }

private:
    std::size_t requestSize_;
    std::size_t replySize_;
    pid_t child_ = -1;
    int fd_ = -1;
};

} // namespace Bench
