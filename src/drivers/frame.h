// Reading the frames the packet filter sees: an Ethernet frame down to an
// outgoing TCP segment (IPv4, or IPv6 past its extension headers), and the
// request line and Host header of a web request in the segment's payload.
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
    int ipVersion = 0; // 4 or 6
    // Addresses in network order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint16_t sourcePort = 0; // host order
    std::uint16_t destinationPort = 0;
    std::span<const std::uint8_t> payload;

    // The destination address as text: dotted for IPv4, RFC 5952 for IPv6.
    std::string DestinationText() const;
};

// The TCP segment of an Ethernet frame (EtherType 0x0800 or 0x86DD); false for
// any other frame, a fragment other than the first, or a frame whose headers
// claim more bytes than it holds.
bool ParseTcpSegment(std::span<const std::uint8_t> frame, TcpSegment& segment);

struct WebRequest {
    // The text between "GET " and the first "HTTP/" after it, with runs of
    // blanks collapsed and the ends trimmed; empty without "HTTP/".
    std::string target;
    // The text after the first "Host: " up to the "\r\n" after it, cleaned the
    // same way; empty when either is missing.
    std::string host;
    // The target begins with "http://" (any case): a proxy-style request.
    bool absolute = false;

    // What the address rules match besides the host and the destination: the
    // target when it is absolute, else the host followed by the target.
    std::string AddressText() const { return absolute ? target : host + target; }
};

// A payload that begins with "GET " (any case) as a web request; false for any
// other payload. Only the payload's own bytes are searched.
bool ParseWebRequest(std::span<const std::uint8_t> payload, WebRequest& request);

} // namespace Rules::Drivers
