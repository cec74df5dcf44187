#include "ndisapi/sim_socket.h"

#include "platform/machine/root.h"
#include "platform/sockets/socket_folder.h"
#include "tarnex/file_access.h"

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
    // No object owns the descriptor or the socket's path yet, so both are released by hand here.
    if (stop < 0) {
        ::close(fd);
        ::unlink((where / name).c_str());
        return nullptr;
    }
    return std::unique_ptr<SimSocket>(new SimSocket(fd, stop, (where / name).string(), std::move(handler)));
}

SimSocket::SimSocket(int listenFd, int stopFd, std::string path, Handler handler)
    : listenFd_(listenFd), stopFd_(stopFd), path_(std::move(path)), handler_(std::move(handler)) {
    // Started in the body, when the members Serve reads are already set.
    thread_ = std::thread([this] { Serve(); });
}

SimSocket::~SimSocket() {
    // The eventfd tells the serving thread to stop. Only after the join are the descriptors
    // closed, since the thread uses both until it ends.
    std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    ::close(stopFd_);
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void SimSocket::Serve() {
    // A request that cannot be read within five seconds gets no answer, and the handler is not
    // called.
    Platform::SocketDetail::ServeConnections(listenFd_, stopFd_, [this](int fd) {
        std::string request;
        if (FileAccess::ReadFrame(fd, &request, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            FileAccess::WriteFrame(fd, handler_(request),
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
    });
}

} // namespace DeviceSim
