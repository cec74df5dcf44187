// Ethernet frames for the packet filter's tests and benchmarks: a TCP segment
// in IPv4 or IPv6, with headers that may lie about their lengths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport::Frames {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& bytes, std::size_t at, unsigned value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// The header followed by what it carries, made in one piece (GCC 12 misreads an
// insert at the end of a small vector as an access out of its bounds).
template <class Rest>
Bytes Joined(const Bytes& header, const Rest& rest) {
    Bytes all(header.size() + rest.size());
    std::copy(header.begin(), header.end(), all.begin());
    std::copy(rest.begin(), rest.end(), all.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return all;
}

// A sequence number far from every one given before: a segment that starts
// its connection's reading afresh.
inline std::uint32_t FreshSequence() {
    static std::uint32_t next = 0x10000000u;
    next += 0x01000000u;
    return next;
}

// A TCP segment; without a sequence number, one of FreshSequence().
inline Bytes Tcp(unsigned sourcePort, unsigned destinationPort, const std::string& payload,
                 unsigned dataOffset = 5, std::uint32_t sequence = 0, std::uint8_t flags = 0x18) {
    Bytes tcp(dataOffset * 4, 0);
    Put16(tcp, 0, sourcePort);
    Put16(tcp, 2, destinationPort);
    if (sequence == 0)
        sequence = FreshSequence();
    Put16(tcp, 4, sequence >> 16);
    Put16(tcp, 6, sequence & 0xFFFF);
    tcp[12] = static_cast<std::uint8_t>(dataOffset << 4);
    tcp[13] = flags;
    return Joined(tcp, payload);
}

// A UDP datagram.
inline Bytes Udp(unsigned sourcePort, unsigned destinationPort, const std::string& payload) {
    Bytes udp(8, 0);
    Put16(udp, 0, sourcePort);
    Put16(udp, 2, destinationPort);
    Put16(udp, 4, static_cast<unsigned>(8 + payload.size()));
    return Joined(udp, payload);
}

inline Bytes Ethernet(unsigned etherType, const Bytes& packet) {
    Bytes frame(14, 0);
    Put16(frame, 12, etherType);
    return Joined(frame, packet);
}

// An IPv4 frame to 10.0.0.9 from 10.0.0.5 carrying the segment.
inline Bytes Ipv4(const Bytes& segment, unsigned ihl = 5, int lengthDelta = 0, unsigned protocol = 6) {
    // At least the 20 bytes of the fixed header, whatever length the header claims.
    Bytes ip(std::max(ihl * 4, 20u), 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | ihl);
    Put16(ip, 2, static_cast<unsigned>(static_cast<int>(ip.size() + segment.size()) + lengthDelta));
    ip[9] = static_cast<std::uint8_t>(protocol);
    const std::uint8_t source[] = {10, 0, 0, 5};
    const std::uint8_t destination[] = {10, 0, 0, 9};
    std::copy(source, source + 4, ip.begin() + 12);
    std::copy(destination, destination + 4, ip.begin() + 16);
    return Ethernet(0x0800, Joined(ip, segment));
}

// An IPv6 frame to 2001:db8::9, with the extension headers given before the segment.
inline Bytes Ipv6(const Bytes& segment, unsigned firstNext = 6, const Bytes& extensions = {}) {
    Bytes ip(40, 0);
    ip[0] = 0x60;
    Put16(ip, 4, static_cast<unsigned>(extensions.size() + segment.size()));
    ip[6] = static_cast<std::uint8_t>(firstNext);
    ip[24] = 0x20;
    ip[25] = 0x01;
    ip[26] = 0x0d;
    ip[27] = 0xb8;
    ip[39] = 9;
    return Ethernet(0x86DD, Joined(Joined(ip, extensions), segment));
}

// A web request for the target with the Host header, as a client sends it.
inline std::string Get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
}

} // namespace TestSupport::Frames
