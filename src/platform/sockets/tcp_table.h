// The TCP connection table of the machine, as far as the agent changes it:
// SetTcpEntry ends a local connection (the IPHLPAPI.DLL export of that name).
#pragma once

#include "platform/base/types.h"

#include <cstdint>

namespace Platform {

// One IPv4 connection: addresses in network order, ports in network order in
// the low 16 bits.
struct MIB_TCPROW {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
};

// The one state a row may be set to: the connection is ended.
constexpr DWORD MIB_TCP_STATE_DELETE_TCB = 12;

// Ends the local connection of the row (state 12) through the kernel's socket
// diagnostics: the socket's owner sees ECONNABORTED. 0 on success; 87 for any
// other state, 1168 (not found) when no socket has those addresses, 5 when the
// kernel refuses (no CAP_NET_ADMIN), 50 when it cannot end sockets at all.
DWORD SetTcpEntry(MIB_TCPROW* row);
using PFN_SetTcpEntry = DWORD (*)(MIB_TCPROW*);

// The same for an IPv6 connection: our own addition to the table, since the
// row above holds IPv4 addresses only. Addresses in network order.
struct TcpConnection6 {
    DWORD dwState;
    std::uint8_t localAddr[16];
    DWORD dwLocalPort;
    std::uint8_t remoteAddr[16];
    DWORD dwRemotePort;
};
DWORD SetTcp6Entry(TcpConnection6* row);
using PFN_SetTcp6Entry = DWORD (*)(TcpConnection6*);

} // namespace Platform
