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

// A second network namespace behind a cable (a veth pair) from the private
// one, for traffic that leaves the machine as the filter sees it: the private
// side is 10.77.0.1 and fd77::1, the peer 10.77.0.2 and fd77::2. Made from
// inside a PrivateNetwork, by the thread that is in it; goes with it.
class PeerNetwork {
public:
    static constexpr const char* kPeer4 = "10.77.0.2";
    static constexpr const char* kPeer6 = "fd77::2";

    PeerNetwork() {
        here_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (here_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("a second network namespace is refused here: ") + std::strerror(errno);
            return;
        }
        peer_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (::setns(here_, CLONE_NEWNET) != 0 || peer_ < 0) {
            reason_ = std::string("cannot come back from the second namespace: ") + std::strerror(errno);
            return;
        }
        const std::string peer = PeerPath();
        const std::string commands =
            "ip link add mvk0 type veth peer name mvk1 && ip link set mvk1 netns " + peer +
            " && ip addr add 10.77.0.1/24 dev mvk0 && ip -6 addr add fd77::1/64 dev mvk0 nodad &&"
            " ip link set mvk0 up && " +
            InPeer("sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev mvk1 && "
                   "ip -6 addr add fd77::2/64 dev mvk1 nodad && ip link set mvk1 up'");
        if (std::system((commands + " >/dev/null 2>&1").c_str()) != 0)
            reason_ = "the cable to a second namespace cannot be laid (ip link add ... type veth)";
    }
    ~PeerNetwork() {
        if (std::system("ip link del mvk0 >/dev/null 2>&1") != 0) {
            // Gone with the namespace already.
        }
        if (peer_ >= 0)
            ::close(peer_);
        if (here_ >= 0)
            ::close(here_);
    }
    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    const std::string& Reason() const { return reason_; }

    // A command line that runs the command in the peer namespace.
    std::string InPeer(const std::string& command) const {
        return "nsenter --net=" + PeerPath() + " " + command;
    }

    // The peer's address of the family and port; its size.
    static socklen_t Address(int family, std::uint16_t port, sockaddr_storage* address) {
        *address = {};
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, kPeer4, &a->sin_addr);
            return sizeof *a;
        }
        auto* a = reinterpret_cast<sockaddr_in6*>(address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, kPeer6, &a->sin6_addr);
        return sizeof *a;
    }

    // A socket of the peer namespace (SOCK_STREAM listening on the port, or
    // SOCK_DGRAM bound to it), on all its addresses of the family; -1 on failure.
    int Listen(int family, std::uint16_t port, int type = SOCK_STREAM) const {
        if (::setns(peer_, CLONE_NEWNET) != 0)
            return -1;
        int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage address{};
        socklen_t size = Address(family, port, &address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
            ::close(fd);
            fd = -1;
        }
        if (::setns(here_, CLONE_NEWNET) != 0)
            std::abort(); // a test left in the wrong namespace would touch what it must not
        return fd;
    }

private:
    std::string PeerPath() const {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(peer_);
    }

    int here_ = -1;
    int peer_ = -1;
    std::string reason_;
};

} // namespace TestSupport
