#include "drivers/frame.h"

#include <algorithm>
#include <cstdio>

namespace Rules::Drivers {

namespace {

constexpr std::size_t kEthernetHeader = 14;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

// Big-endian: the bytes 01 BB give 443. There is no range check, so the caller must have made sure
// that at + 1 lies inside the frame.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The TCP header at the offset: ports and payload; false when it does not fit.
bool ParseTcp(std::span<const std::uint8_t> frame, std::size_t at, std::size_t end, TcpSegment& segment) {
    if (at + 20 > end)
        return false;
    const std::size_t headerLength = static_cast<std::size_t>(frame[at + 12] >> 4) * 4;
    if (headerLength < 20 || at + headerLength > end)
        return false;
    segment.sourcePort = Read16(frame, at);
    segment.destinationPort = Read16(frame, at + 2);
    segment.sequence = static_cast<std::uint32_t>(Read16(frame, at + 4)) << 16 | Read16(frame, at + 6);
    segment.flags = frame[at + 13];
    segment.payload = frame.subspan(at + headerLength, end - at - headerLength);
    return true;
}

// The UDP header at the offset: ports and payload; false when it does not fit.
bool ParseUdp(std::span<const std::uint8_t> frame, std::size_t at, std::size_t end, TcpSegment& segment) {
    if (at + 8 > end)
        return false;
    segment.protocol = kProtocolUdp;
    segment.sourcePort = Read16(frame, at);
    segment.destinationPort = Read16(frame, at + 2);
    segment.payload = frame.subspan(at + 8, end - at - 8);
    return true;
}

bool ParseTransport(std::span<const std::uint8_t> frame, std::uint8_t protocol, std::size_t at,
                    std::size_t end, bool udp, TcpSegment& segment) {
    if (protocol == kProtocolTcp)
        return ParseTcp(frame, at, end, segment);
    return udp && protocol == kProtocolUdp && ParseUdp(frame, at, end, segment);
}

bool ParseIpv4(std::span<const std::uint8_t> frame, bool udp, TcpSegment& segment) {
    const std::size_t at = kEthernetHeader;
    if (frame.size() < at + 20 || frame[at] >> 4 != 4)
        return false;
    const std::size_t headerLength = static_cast<std::size_t>(frame[at] & 0x0F) * 4;
    const std::size_t totalLength = Read16(frame, at + 2);
    if (headerLength < 20 || totalLength < headerLength || at + totalLength > frame.size())
        return false;
    // Only the first fragment holds the TCP header.
    if ((Read16(frame, at + 6) & 0x1FFF) != 0 ||
        (frame[at + 9] != kProtocolTcp && !(udp && frame[at + 9] == kProtocolUdp)))
        return false;
    segment.ipVersion = 4;
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, segment.source.begin());
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at + 16), 4, segment.destination.begin());
    // The frame may carry padding after the datagram: the datagram's own length ends it.
    return ParseTransport(frame, frame[at + 9], at + headerLength, at + totalLength, udp, segment);
}

bool ParseIpv6(std::span<const std::uint8_t> frame, bool udp, TcpSegment& segment) {
    const std::size_t at = kEthernetHeader;
    if (frame.size() < at + 40 || frame[at] >> 4 != 6)
        return false;
    const std::size_t end = at + 40 + Read16(frame, at + 4);
    if (end > frame.size())
        return false;
    std::uint8_t next = frame[at + 6];
    std::size_t header = at + 40;
    // Past the extension headers; a bounded number of them, each inside the datagram.
    for (int hops = 0; hops < 8; ++hops) {
        if (next == kProtocolTcp || (udp && next == kProtocolUdp)) {
            segment.ipVersion = 6;
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at + 8), 16, segment.source.begin());
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at + 24), 16,
                        segment.destination.begin());
            return ParseTransport(frame, next, header, end, udp, segment);
        }
        if (header + 8 > end)
            return false;
        switch (next) {
        case 0:  // hop-by-hop options
        case 43: // routing
        case 60: // destination options
            next = frame[header];
            header += (static_cast<std::size_t>(frame[header + 1]) + 1) * 8;
            break;
        case 44: // fragment: only the first fragment holds the TCP header
            if ((Read16(frame, header + 2) & 0xFFF8) != 0)
                return false;
            next = frame[header];
            header += 8;
            break;
        case 51: // authentication header
            next = frame[header];
            header += (static_cast<std::size_t>(frame[header + 1]) + 2) * 4;
            break;
        default: // no next header, encrypted, or not TCP
            return false;
        }
    }
    return false;
}

} // namespace

std::string TcpSegment::DestinationText() const {
    char text[48];
    if (ipVersion == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", destination[0], destination[1], destination[2],
                      destination[3]);
        return text;
    }
    // RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups as "::".
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(destination[2 * i] << 8 | destination[2 * i + 1]);
    int bestStart = -1;
    // Starting at 1 keeps a lone zero group as "0", and the strict comparison below lets the first
    // of equal runs win: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        // A nonzero group advances by one; a run of zeros is jumped as a whole.
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // One less than the run, as the loop's own increment adds the last step.
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        std::snprintf(text, sizeof text, "%x", groups[static_cast<std::size_t>(i)]);
        out += text;
    }
    return out;
}

bool TcpSegment::ToLoopback() const {
    if (ipVersion == 4)
        return destination[0] == 127;
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(destination.begin(), destination.end(), kLoopback) ||
           (std::equal(destination.begin(), destination.begin() + 12, kMapped) && destination[12] == 127);
}

namespace {

bool Parse(std::span<const std::uint8_t> frame, bool udp, TcpSegment& segment) {
    segment = TcpSegment{};
    if (frame.size() < kEthernetHeader)
        return false;
    switch (Read16(frame, 12)) {
    case kEtherTypeIpv4:
        return ParseIpv4(frame, udp, segment);
    case kEtherTypeIpv6:
        return ParseIpv6(frame, udp, segment);
    default:
        return false;
    }
}

} // namespace

bool ParseTcpSegment(std::span<const std::uint8_t> frame, TcpSegment& segment) {
    return Parse(frame, false, segment);
}

bool ParseSegment(std::span<const std::uint8_t> frame, TcpSegment& segment) {
    return Parse(frame, true, segment);
}

} // namespace Rules::Drivers
