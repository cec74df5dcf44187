// A network namespace of the calling thread's own, for tests and benchmarks
// that queue or filter real traffic: nothing they do reaches the host's own
// traffic or firewall. Header-only, so that the benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TestSupport {

// The calling thread in a fresh network namespace with its loopback up, and
// back in the first one when this goes; the namespace goes with its last user.
// withFirewall: iptables and ip6tables must work in it too.
class PrivateNetwork {
public:
    explicit PrivateNetwork(bool withFirewall = true) {
        if (::geteuid() != 0) {
            reason_ = "a network namespace needs root";
            return;
        }
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("/proc/self/ns/net: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("a network namespace is refused here: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (std::system("ip link set lo up") != 0)
            reason_ = "the loopback of the new namespace does not come up (ip link set lo up)";
        else if (withFirewall &&
                 std::system("iptables -w -S >/dev/null 2>&1 && ip6tables -w -S >/dev/null 2>&1") != 0)
            reason_ = "iptables and ip6tables do not work in a network namespace here";
    }
    ~PrivateNetwork() {
        if (entered_)
            ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0)
            ::close(original_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Empty when the namespace is ready.
    const std::string& Reason() const { return reason_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string reason_;
};

// The loopback address of the family (AF_INET or AF_INET6) and port; its size.
inline socklen_t LoopbackAddress(int family, std::uint16_t port, sockaddr_storage* address) {
    *address = {};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
}

// A socket listening on the loopback of the family and port; -1 on failure.
inline int ListenOnLoopback(int family, std::uint16_t port, int backlog = 64) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address;
    const socklen_t size = LoopbackAddress(family, port, &address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace TestSupport
