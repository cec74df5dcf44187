// Reading the frames the packet filter sees: an Ethernet frame down to an
// outgoing TCP segment or UDP datagram (IPv4, or IPv6 past its extension
// headers). What the payload of a connection says (web requests, a TLS
// ClientHello) is read by drivers/web_stream.h.
// Every length a header claims is checked against the frame: a short or lying
// frame reads as "not a TCP segment" and is never read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Rules::Drivers {

struct TcpSegment {
    static constexpr std::uint8_t kFin = 0x01;
    static constexpr std::uint8_t kSyn = 0x02;
    static constexpr std::uint8_t kRst = 0x04;

    int ipVersion = 0; // 4 or 6
    int protocol = 6;  // 6 TCP, 17 UDP
    // Addresses in network order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint16_t sourcePort = 0; // host order
    std::uint16_t destinationPort = 0;
    std::uint32_t sequence = 0; // TCP only
    std::uint8_t flags = 0;     // TCP only: kFin, kSyn, kRst among others
    std::span<const std::uint8_t> payload;

    // The destination address as text: dotted for IPv4, RFC 5952 for IPv6.
    std::string DestinationText() const;
    // The destination is this machine's loopback: 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
    bool ToLoopback() const;
};

// The TCP segment of an Ethernet frame (EtherType 0x0800 or 0x86DD); false for
// any other frame, a fragment other than the first, or a frame whose headers
// claim more bytes than it holds.
bool ParseTcpSegment(std::span<const std::uint8_t> frame, TcpSegment& segment);
// The same, and a UDP datagram too (protocol 17, its payload after the 8-byte header).
bool ParseSegment(std::span<const std::uint8_t> frame, TcpSegment& segment);

} // namespace Rules::Drivers
