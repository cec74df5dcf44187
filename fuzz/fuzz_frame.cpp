// The packet filter's frame checks on arbitrary bytes: an Ethernet frame read
// down to its outgoing TCP segment (IPv4, or IPv6 past its extension headers),
// then the port and web checks against rules that the input sets first.
//
// IPv4 frames are read again by a reference reader written from the header
// layout; every segment's payload must lie inside the frame; the destination's
// text must read back (inet_pton) as its address, and equal the C library's
// form where that library does not mix in dotted IPv4; the port check must drop
// exactly the ports the last port list names (blocked) or does not name
// (authorized), each item read as the engine reads a port (PortOfText).
#include "common/list.h"
#include "common/strings.h"
#include "drivers/frame.h"
#include "drivers/network_rules.h"
#include "drivers/web_stream.h"
#include "policies/entry_text.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using FuzzSupport::Check;
using Rules::Drivers::TcpSegment;

struct Reference {
    bool tcp = false;
    std::uint16_t sourcePort = 0, destinationPort = 0;
    std::size_t payloadAt = 0, payloadSize = 0;
};

// IPv4 from the header layout: version 4, IHL >= 5, the datagram's total length
// within the frame (padding after it ignored), not a later fragment, protocol
// TCP, and a TCP header (data offset >= 5) within the datagram.
Reference ReadIpv4(const std::uint8_t* f, std::size_t n) {
    Reference r;
    auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(f[at] << 8 | f[at + 1]); };
    if (n < 34 || u16(12) != 0x0800 || (f[14] >> 4) != 4)
        return r;
    std::size_t ihl = (f[14] & 15u) * 4u, total = u16(16);
    if (ihl < 20 || total < ihl || 14 + total > n || (u16(20) & 0x1FFF) != 0 || f[23] != 6)
        return r;
    std::size_t tcp = 14 + ihl, end = 14 + total;
    if (tcp + 20 > end)
        return r;
    std::size_t offset = (f[tcp + 12] >> 4) * 4u;
    if (offset < 20 || tcp + offset > end)
        return r;
    r.tcp = true;
    r.sourcePort = static_cast<std::uint16_t>(u16(tcp));
    r.destinationPort = static_cast<std::uint16_t>(u16(tcp + 2));
    r.payloadAt = tcp + offset;
    r.payloadSize = end - r.payloadAt;
    return r;
}

void CheckDestinationText(const TcpSegment& segment) {
    std::string text = segment.DestinationText();
    if (segment.ipVersion == 4) {
        in_addr address{};
        Check(::inet_pton(AF_INET, text.c_str(), &address) == 1 &&
                  std::memcmp(&address, segment.destination.data(), 4) == 0,
              "the IPv4 text does not read back", text);
        return;
    }
    in6_addr address{};
    Check(::inet_pton(AF_INET6, text.c_str(), &address) == 1 &&
              std::memcmp(&address, segment.destination.data(), 16) == 0,
          "the IPv6 text does not read back", text);
    // The C library writes addresses whose first 80 bits are zero with dotted IPv4.
    if (std::all_of(segment.destination.begin(), segment.destination.begin() + 10,
                    [](auto b) { return b == 0; }))
        return;
    char library[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, segment.destination.data(), library, sizeof library);
    Check(text == library, "the IPv6 text is not the canonical form", text + " / " + library);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Rules::Drivers::NetworkRules rules;
    // What the port check should do: the last port list that was not empty, or none.
    bool portRules = false, portsBlocked = false;
    std::set<std::uint16_t> ports;
    int entries = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < entries; ++i) {
        int type = input.ConsumeIntegralInRange(0, 6);
        std::string list = input.ConsumeRandomLengthString(64);
        rules.AddEntry(type, Common::CAnsiString(list));
        if (type > 1)
            continue;
        Common::CMyList<Common::CAnsiString> items;
        Common::CAnsiString(list).Split("|", items);
        portRules = !items.IsEmpty();
        if (!portRules)
            continue;
        portsBlocked = type == 0;
        ports.clear();
        items.ForEach([&](const Common::CAnsiString& item) { ports.insert(Rules::PortOfText(item.str())); });
    }
    std::vector<std::uint8_t> frame = input.ConsumeRemainingBytes<std::uint8_t>();

    TcpSegment segment;
    bool tcp = Rules::Drivers::ParseTcpSegment(frame, segment);
    Reference reference = ReadIpv4(frame.data(), frame.size());
    if (reference.tcp || (tcp && segment.ipVersion == 4)) {
        Check(tcp == reference.tcp, "IPv4 read otherwise than the header layout says");
        Check(segment.sourcePort == reference.sourcePort &&
                  segment.destinationPort == reference.destinationPort,
              "IPv4 ports differ from the reference");
        Check(segment.payload.data() == frame.data() + reference.payloadAt &&
                  segment.payload.size() == reference.payloadSize,
              "the IPv4 payload differs from the reference");
    }
    if (!tcp)
        return 0;
    Check(segment.ipVersion == 4 || segment.ipVersion == 6, "a segment of no IP version");
    Check(segment.payload.data() >= frame.data() &&
              segment.payload.data() + segment.payload.size() <= frame.data() + frame.size(),
          "the payload lies outside the frame");
    CheckDestinationText(segment);

    bool expected = portRules && ports.count(segment.destinationPort) == (portsBlocked ? 1u : 0u);
    auto port = rules.CheckPort(segment.destinationPort);
    Check(port.drop == expected, "the port check differs from the port list",
          std::to_string(segment.destinationPort));
    Check(!port.drop || !port.report.IsEmpty(), "a dropped port without its report line");

    auto web = rules.CheckWeb(segment.payload, segment.DestinationText());
    Check(!web.drop || !web.report.IsEmpty(), "a dropped web request without its report line");
    // The requests of a payload are the same read whole or split in two, and
    // their texts are clean.
    std::vector<Rules::Drivers::WebRequest> whole;
    Rules::Drivers::WebStream().Feed(segment.payload, whole);
    std::vector<Rules::Drivers::WebRequest> split;
    Rules::Drivers::WebStream stream;
    const std::size_t half = segment.payload.size() / 2;
    stream.Feed(segment.payload.first(half), split);
    stream.Feed(segment.payload.subspan(half), split);
    Check(whole.size() == split.size(), "a request found or lost by splitting the payload");
    for (std::size_t i = 0; i < whole.size() && i < split.size(); ++i)
        Check(whole[i].host == split[i].host && whole[i].target == split[i].target,
              "a request read otherwise when split", whole[i].host);
    // Blanks around a host are trimmed; what is inside goes to the report cleaned.
    for (const Rules::Drivers::WebRequest& request : whole)
        Check(request.host.empty() || (request.host.front() != ' ' && request.host.front() != '\t' &&
                                       request.host.back() != ' ' && request.host.back() != '\t'),
              "a request's host not trimmed", request.host);
    return 0;
}
