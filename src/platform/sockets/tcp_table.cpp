#include "platform/sockets/tcp_table.h"

#include "platform/base/errors.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

constexpr DWORD ERROR_NOT_FOUND = 1168;

DWORD CodeOfDestroyErrno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_NOT_FOUND;
    case EPERM:
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ErrorFromErrno(error);
    }
}

// Ends the TCP socket of the family with those addresses (network order, 4 or
// 16 bytes) and ports (network order).
DWORD DestroySocket(std::uint8_t family, const void* local, std::uint16_t localPort, const void* remote,
                    std::uint16_t remotePort) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return CodeOfDestroyErrno(errno);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DESTROY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = localPort;
    message.request.id.idiag_dport = remotePort;
    const std::size_t size = family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, local, size);
    std::memcpy(message.request.id.idiag_dst, remote, size);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DWORD result = ERROR_SUCCESS;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        result = CodeOfDestroyErrno(errno);
    } else {
        alignas(nlmsghdr) char answer[512];
        ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (n < 0)
            result = CodeOfDestroyErrno(errno);
        else if (NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == NLMSG_ERROR) {
            auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
            if (error->error != 0)
                result = CodeOfDestroyErrno(-error->error);
        }
    }
    ::close(fd);
    return result;
}

} // namespace

DWORD SetTcpEntry(MIB_TCPROW* row) {
    if (row == nullptr || row->dwState != MIB_TCP_STATE_DELETE_TCB)
        return ERROR_INVALID_PARAMETER;
    return DestroySocket(AF_INET, &row->dwLocalAddr, static_cast<std::uint16_t>(row->dwLocalPort),
                         &row->dwRemoteAddr, static_cast<std::uint16_t>(row->dwRemotePort));
}

DWORD SetTcp6Entry(TcpConnection6* row) {
    if (row == nullptr || row->dwState != MIB_TCP_STATE_DELETE_TCB)
        return ERROR_INVALID_PARAMETER;
    return DestroySocket(AF_INET6, row->localAddr, static_cast<std::uint16_t>(row->dwLocalPort),
                         row->remoteAddr, static_cast<std::uint16_t>(row->dwRemotePort));
}

} // namespace Platform
