#include "ndisapi/sim_socket.h"

#include "platform/root.h"
#include "platform/security.h"
#include "platform/socket_folder.h"
#include "tarnex/file_access.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace DeviceSim {

std::unique_ptr<SimSocket> SimSocket::Listen(const std::string& folder, const std::string& prefix,
                                             Handler handler) {
    std::filesystem::path where = Platform::RootPath(folder);
    if (std::uint32_t error = Platform::SocketDetail::EnsureSocketFolder(where); error != 0) {
        std::fprintf(stderr, "%s: cannot make %s (error %u)\n", prefix.c_str(), where.c_str(), error);
        return nullptr;
    }
    std::string name = prefix + "-" + std::to_string(::getpid());
    int fd = -1;
    if (std::uint32_t error = Platform::SocketDetail::ListenInFolder(where, name, true, &fd); error != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s (error %u)\n", prefix.c_str(), (where / name).c_str(),
                     error);
        return nullptr;
    }
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        ::close(fd);
        ::unlink((where / name).c_str());
        return nullptr;
    }
    return std::unique_ptr<SimSocket>(new SimSocket(fd, stop, (where / name).string(), std::move(handler)));
}

SimSocket::SimSocket(int listenFd, int stopFd, std::string path, Handler handler)
    : listenFd_(listenFd), stopFd_(stopFd), path_(std::move(path)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { Serve(); });
}

SimSocket::~SimSocket() {
    std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void SimSocket::Serve() {
    while (true) {
        pollfd polls[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            break;
        if (polls[1].revents != 0)
            break;
        if ((polls[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::string request;
        if (Platform::PeerIsMachineUser(fd) &&
            FileAccess::ReadFrame(fd, &request, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            FileAccess::WriteFrame(fd, handler_(request),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ::close(fd);
    }
}

} // namespace DeviceSim
