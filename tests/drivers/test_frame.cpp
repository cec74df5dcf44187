// Reading outgoing TCP segments and web requests out of Ethernet frames, short
// and lying frames included.
#include "drivers/frame.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace Rules::Drivers;

namespace {

using namespace TestSupport::Frames;

// Accepted frames are checked field by field, rejected ones only for the refusal. The frames
// differ from a good one in a single respect, so a failure points at one length or header check.
TEST(Frame, TcpSegmentsAreReadOnlyWhenEveryHeaderFits) {
    const Bytes get = Tcp(40000, 80, "GET / HTTP/1.1\r\n");
    Bytes truncated = Ipv4(get);
    // Ethernet takes 14 bytes and IPv4 20, which leaves 10 of the 20 that the TCP header needs.
    truncated.resize(14 + 20 + 10); // cut inside the TCP header
    Bytes padded = Ipv4(Tcp(40000, 443, "x"));
    // The payload has to end where the IPv4 total length says, not where the frame ends; otherwise
    // it would be "x" plus six more bytes.
    padded.insert(padded.end(), 6, 0xEE); // Ethernet padding after the datagram
    Bytes lyingTcp = Tcp(1, 80, "abc");
    lyingTcp[12] = 0xF0; // claims 60 bytes of header, holds 20 and 3 of payload
    Bytes fragment = Ipv4(get);
    // The offset field counts units of 8 bytes, so 0x0010 places this data 128 bytes into the
    // datagram, where no TCP header starts.
    Put16(fragment, 14 + 6, 0x0010); // a later fragment
    // The first byte names TCP as the next header, and a length byte of 0 means 8 bytes in all. In
    // longOptions, 200 gives (200 + 1) * 8.
    const Bytes hopByHop = {6, 0, 0, 0, 0, 0, 0, 0};
    const Bytes longOptions = {6, 200, 0, 0, 0, 0, 0, 0}; // claims 1608 bytes

    struct Case {
        const char* what;
        Bytes frame;
        bool tcp;
        unsigned port;
        std::string payload;
        std::string destination;
    };
    // Header lengths are given in words of 4 bytes: 6 makes a 24-byte IPv4 header with options,
    // while 4 makes 16 bytes, below the minimum of 20 for IPv4 and TCP alike.
    const Case cases[] = {
        {"IPv4 TCP", Ipv4(get), true, 80, "GET / HTTP/1.1\r\n", "10.0.0.9"},
        {"IPv4 with options", Ipv4(get, 6), true, 80, "GET / HTTP/1.1\r\n", "10.0.0.9"},
        {"padding is not payload", padded, true, 443, "x", "10.0.0.9"},
        {"IPv6 TCP", Ipv6(get), true, 80, "GET / HTTP/1.1\r\n", "2001:db8::9"},
        {"IPv6 past hop-by-hop options", Ipv6(get, 0, hopByHop), true, 80, "GET / HTTP/1.1\r\n",
         "2001:db8::9"},
        {"not IP", Ethernet(0x0806, Bytes(28, 0)), false, 0, "", ""},
        {"UDP", Ipv4(get, 5, 0, 17), false, 0, "", ""},
        {"shorter than an Ethernet header", Bytes(10, 0), false, 0, "", ""},
        {"cut inside the TCP header", truncated, false, 0, "", ""},
        {"IPv4 header length below 20", Ipv4(get, 4), false, 0, "", ""},
        {"total length beyond the frame", Ipv4(get, 5, 100), false, 0, "", ""},
        {"TCP header length beyond the datagram", Ipv4(lyingTcp), false, 0, "", ""},
        {"TCP header length below 20", Ipv4(Tcp(1, 80, "abc", 4)), false, 0, "", ""},
        {"a later fragment", fragment, false, 0, "", ""},
        {"IPv6 extension header beyond the datagram", Ipv6(get, 0, longOptions), false, 0, "", ""},
        {"IPv6 encrypted payload", Ipv6(get, 50), false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSegment segment;
        ASSERT_EQ(ParseTcpSegment(c.frame, segment), c.tcp);
        if (!c.tcp)
            continue;
        EXPECT_EQ(segment.destinationPort, c.port);
        // Accepted frames are all built with source port 40000, so the table has no column for it.
        EXPECT_EQ(segment.sourcePort, 40000u);
        EXPECT_EQ(std::string(segment.payload.begin(), segment.payload.end()), c.payload);
        EXPECT_EQ(segment.DestinationText(), c.destination);
    }
}

TEST(Frame, UdpDatagramsAndTcpDetailsAreReadWhenAsked) {
    const Bytes quic = Ipv6(Udp(50000, 443, "\xC0quic"), 17);
    TcpSegment segment;
    EXPECT_FALSE(ParseTcpSegment(quic, segment)); // TCP only
    ASSERT_TRUE(ParseSegment(quic, segment));
    EXPECT_EQ(segment.protocol, 17);
    EXPECT_EQ(segment.destinationPort, 443u);
    EXPECT_EQ(std::string(segment.payload.begin(), segment.payload.end()), "\xC0quic");
    Bytes shortUdp = Ipv4(Udp(1, 443, ""), 5, 0, 17);
    shortUdp.resize(14 + 20 + 4);
    Put16(shortUdp, 14 + 2, 24);
    EXPECT_FALSE(ParseSegment(shortUdp, segment));

    ASSERT_TRUE(ParseSegment(Ipv4(Tcp(40000, 80, "x", 5, 0xFFFFFFF0u, TcpSegment::kSyn)), segment));
    EXPECT_EQ(segment.protocol, 6);
    EXPECT_EQ(segment.sequence, 0xFFFFFFF0u);
    EXPECT_EQ(segment.flags, TcpSegment::kSyn);

    // The loopback, whatever the form.
    struct Case {
        Bytes frame;
        bool loopback;
    };
    Bytes v4 = Ipv4(Tcp(1, 80, ""));
    Bytes v4Loop = v4;
    v4Loop[14 + 16] = 127;
    v4Loop[14 + 19] = 42;
    Bytes v6Loop = Ipv6(Tcp(1, 80, ""));
    std::fill(v6Loop.begin() + 14 + 24, v6Loop.begin() + 14 + 40, 0);
    v6Loop[14 + 39] = 1;
    Bytes mapped = v6Loop;
    mapped[14 + 34] = mapped[14 + 35] = 0xFF;
    mapped[14 + 36] = 127;
    for (const Case& c : {Case{v4, false}, Case{v4Loop, true}, Case{Ipv6(Tcp(1, 80, "")), false},
                          Case{v6Loop, true}, Case{mapped, true}}) {
        ASSERT_TRUE(ParseSegment(c.frame, segment));
        EXPECT_EQ(segment.ToLoopback(), c.loopback) << segment.DestinationText();
    }
}

} // namespace
