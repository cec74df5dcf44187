// Reading the client side of connections: every request of a connection, its
// host, bodies stepped over, TLS server names, and what is not a request.
#include "drivers/web_stream.h"
#include "support/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Rules::Drivers;
using namespace TestSupport::Frames;

namespace {

// A request as "host target", "tls host" or "- target" when it names no host;
// absolute targets are marked with "abs".
std::string Text(const WebRequest& request) {
    std::string text = request.tls ? "tls " : "";
    text += request.host.empty() ? "-" : request.host;
    if (!request.target.empty())
        text += " " + request.target;
    if (request.absolute)
        text += " abs";
    return text;
}

std::vector<std::string> Read(const std::vector<std::string>& segments, bool* opaque = nullptr) {
    WebStream stream;
    std::vector<WebRequest> found;
    for (const std::string& segment : segments)
        stream.Feed(Bytes(segment.begin(), segment.end()), found);
    std::vector<std::string> texts;
    for (const WebRequest& request : found)
        texts.push_back(Text(request));
    if (opaque != nullptr)
        *opaque = stream.Opaque();
    return texts;
}

std::string Hello(const std::string& name) {
    const Bytes hello = ClientHelloFor(name);
    return std::string(hello.begin(), hello.end());
}

using Texts = std::vector<std::string>;

TEST(WebStream, EveryRequestOfAConnectionIsFoundWithItsHost) {
    const std::string post = "POST /up HTTP/1.1\r\nHost: a.example\r\nContent-Length: 44\r\n\r\n"
                             "GET /hidden HTTP/1.1\r\nHost: body.example\r\n\r\n";
    const std::string chunked =
        "POST /up HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
        "1b;ext=1\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\nTrailer: t\r\n\r\n";
    const std::string longHead =
        "GET /big HTTP/1.1\r\nHost: big.example\r\nCookie: " + std::string(WebStream::kMaxHead, 'c') +
        "\r\nX-Host: no\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> segments;
        Texts requests;
    };
    const Case cases[] = {
        {"one request", {Get("/play", "www.example.com")}, {"www.example.com /play"}},
        {"other methods and HTTP/1.0",
         {"HEAD / HTTP/1.0\r\nHost: h.example\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: o.example\r\n\r\n"},
         {"h.example /", "o.example *"}},
        {"kept alive: a request per segment",
         {Get("/1", "a.example"), Get("/2", "b.example"), Get("/3", "c.example")},
         {"a.example /1", "b.example /2", "c.example /3"}},
        {"pipelined in one segment",
         {Get("/1", "a.example") + Get("/2", "b.example")},
         {"a.example /1", "b.example /2"}},
        {"a head split anywhere",
         {"GE", "T /s HTTP/1.1\r\nHo", "st: split.example\r", "\n\r\n"},
         {"split.example /s"}},
        {"empty lines before a request", {"\r\n\r\n", "\n" + Get("/", "late.example")}, {"late.example /"}},
        {"bare line ends", {"GET / HTTP/1.1\nHost: lf.example\n\n"}, {"lf.example /"}},
        {"a port, a trailing dot, a lower-case name, a tab",
         {"GET / HTTP/1.1\r\nhost:\twww.games.example.:8080 \r\n\r\n"},
         {"www.games.example /"}},
        {"an IPv6 literal with a port", {"GET / HTTP/1.1\r\nHost: [fd77::2]:8080\r\n\r\n"}, {"fd77::2 /"}},
        {"a decoy inside another header",
         {"GET / HTTP/1.1\r\nX-Note: Host: www.games.example\r\nHost: ok.example\r\n\r\n"},
         {"ok.example /"}},
        {"the absolute target's host wins",
         {"GET http://user@www.games.example:81/p HTTP/1.1\r\nHost: ok.example\r\n\r\n"},
         {"www.games.example http://user@www.games.example:81/p abs"}},
        {"Host headers that disagree",
         {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n"},
         {"a.example /", "b.example /"}},
        {"no Host header", {"GET / HTTP/1.0\r\n\r\n"}, {"- /"}},
        {"a body is stepped over", {post, Get("/next", "n.example")}, {"a.example /up", "n.example /next"}},
        {"a chunked body is stepped over",
         {chunked, Get("/next", "n.example")},
         {"a.example /up", "n.example /next"}},
        {"a head beyond the bound, then the next",
         {longHead, Get("/next", "n.example")},
         {"big.example /big", "n.example /next"}},
        {"a request line beyond the bound: the address decides",
         {"GET /" + std::string(WebStream::kMaxHead, 'x') + " HTTP/1.1\r\nHost: www.games.example\r\n\r\n",
          Get("/next", "n.example")},
         {"-", "n.example /next"}},
        {"a tunnel, then TLS inside it",
         {"CONNECT www.games.example:443 HTTP/1.1\r\nHost: www.games.example:443\r\n\r\n",
          Hello("inner.example")},
         {"www.games.example", "tls inner.example"}},
        {"a ClientHello in one segment", {Hello("www.games.example.")}, {"tls www.games.example"}},
        {"a ClientHello without a server name", {Hello("")}, {"tls -"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.segments), c.requests);
    }
    // A ClientHello over many segments, a byte at a time.
    const std::string hello = Hello("split.example");
    std::vector<std::string> bytes;
    for (char c : hello)
        bytes.emplace_back(1, c);
    EXPECT_EQ(Read(bytes), Texts{"tls split.example"});
}

TEST(WebStream, WhatIsNoRequestIsNotTakenForOne) {
    struct Case {
        const char* what;
        std::string first;
    };
    const Case cases[] = {
        {"a text beginning like a method", "get an array of items from the cache\r\n"},
        {"a memcached command", "get session:42\r\n"},
        {"a method in lower case", "get / HTTP/1.1\r\nHost: www.games.example\r\n\r\n"},
        {"a response", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"another version", "GET / HTTP/2.0\r\nHost: www.games.example\r\n\r\n"},
        {"no version", "GET /\r\nHost: www.games.example\r\n\r\n"},
        {"binary", std::string("\x00\x01GET / HTTP/1.1\r\n", 18)},
        {"a method too long", std::string(30, 'A') + " / HTTP/1.1\r\n\r\n"},
        {"a TLS handshake that is no ClientHello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool opaque = false;
        // Nothing later on the connection is read either.
        EXPECT_EQ(Read({c.first, Get("/", "www.games.example")}, &opaque), Texts{});
        EXPECT_TRUE(opaque);
    }
    // A head not yet complete is no request yet.
    EXPECT_EQ(Read({"GET / HTTP/1.1\r\nHost: www.games.example\r\n"}), Texts{});
}

TEST(WebStream, HostsOfAuthorities) {
    const std::pair<const char*, const char*> cases[] = {
        {"www.example.com", "www.example.com"},
        {" Www.Example.Com:8080\t", "Www.Example.Com"},
        {"example.com.", "example.com"},
        {"www.example.com :80", "www.example.com"},
        {"www.example.com. \t:80", "www.example.com"},
        {"www.example.com .", "www.example.com"},
        {"[::1]:443", "::1"},
        {"fd77::2", "fd77::2"},
        {"user:pw@host.example:1", "host.example"},
        {"", ""},
    };
    for (const auto& [authority, host] : cases)
        EXPECT_EQ(HostOfAuthority(authority), host) << authority;
}

// The connections' streams follow the sequence numbers.
TEST(WebConnections, SegmentsAreReadInSequenceOncePerConnection) {
    WebConnections connections;
    TcpSegment segment;
    std::vector<WebRequest> found;
    const std::string first = "GET /a HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const std::string second = Get("/b", "b.example");
    auto feed = [&](unsigned port, const std::string& payload, std::uint32_t sequence,
                    std::uint8_t flags = 0x18) {
        found.clear();
        // The segment's payload points into the frame: it must outlive the feed.
        const auto frame = Ipv4(Tcp(port, 80, payload, 5, sequence, flags));
        EXPECT_TRUE(ParseTcpSegment(frame, segment));
        const bool refused = connections.Feed(segment, found);
        std::vector<std::string> texts;
        for (const WebRequest& request : found)
            texts.push_back(Text(request));
        return refused ? Texts{"refused"} : texts;
    };
    EXPECT_EQ(feed(1000, "", 99, TcpSegment::kSyn), Texts{});
    EXPECT_EQ(feed(1000, first.substr(0, 10), 100), Texts{});
    EXPECT_EQ(feed(1000, first.substr(0, 10), 100), Texts{});           // a retransmission is not read twice
    EXPECT_EQ(feed(1000, first.substr(5), 105), Texts{"a.example /a"}); // overlapping: only what is new
    // Another connection in between is read apart.
    EXPECT_EQ(feed(1001, second, 7), Texts{"b.example /b"});
    EXPECT_EQ(feed(1000, second, static_cast<std::uint32_t>(100 + first.size())), Texts{"b.example /b"});
    // A gap: reading starts afresh where the segment starts.
    EXPECT_EQ(feed(1000, "st: a.example\r\n\r\n", 50000), Texts{});
    EXPECT_EQ(feed(1000, first, 60000), Texts{"a.example /a"});
    // A refused connection stays refused, until a new opening on its ports.
    connections.Refuse(segment);
    EXPECT_EQ(feed(1000, second, static_cast<std::uint32_t>(60000 + first.size())), Texts{"refused"});
    EXPECT_EQ(feed(1000, "", 1, TcpSegment::kSyn), Texts{});
    EXPECT_EQ(feed(1000, first, 2), Texts{"a.example /a"});
    // The sequence numbers wrap.
    EXPECT_EQ(feed(2000, first.substr(0, 20), 0xFFFFFFF0u), Texts{});
    EXPECT_EQ(feed(2000, first.substr(20), 0xFFFFFFF0u + 20), Texts{"a.example /a"});
    // A FIN forgets the connection; the table is bounded.
    const std::size_t before = connections.Size();
    feed(2000, "", 0x10, TcpSegment::kFin);
    EXPECT_EQ(connections.Size(), before - 1);
    for (unsigned port = 3000; port < 3000 + WebConnections::kMaxConnections + 10; ++port)
        feed(port, "x", 1);
    EXPECT_EQ(connections.Size(), WebConnections::kMaxConnections);
}

} // namespace
