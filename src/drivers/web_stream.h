// What the client side of a TCP connection says to the web check: the heads of
// HTTP/1.x requests (every one of a connection: kept alive, pipelined, split
// over segments) and the server name of a TLS ClientHello. Bodies are stepped
// over by their Content-Length or their chunks, so that nothing inside a body
// is taken for a request. A connection that says anything else is not looked
// at again.
//
// A request is recognised by the shape of its request line: a method token in
// upper case, a target, and HTTP/1.0 or HTTP/1.1 (empty lines before it are
// skipped). Its host is the host of an absolute-form (or CONNECT) target, else
// the value of its Host header (the name in any case, blanks around the value);
// the port and one trailing dot are removed, an IPv6 literal loses its
// brackets. A head is kept until it is complete, at most kMaxHead bytes: a
// longer one is judged by what those bytes hold, then stepped over.
#pragma once

#include "drivers/frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Rules::Drivers {

// One request of a connection, as the web check judges it.
struct WebRequest {
    // The request target as sent; empty for a CONNECT and a TLS server name.
    std::string target;
    // The host (see above); empty when the request names none: then the
    // destination address stands for it.
    std::string host;
    // The target is in absolute form ("http://host/..."): it is matched as it stands.
    bool absolute = false;
    // The host is the server name of a TLS ClientHello.
    bool tls = false;

    // What the address rules match besides the host and the destination: the
    // target when it is absolute, else the host (the request's, or the one the
    // caller stands in for it) followed by the target.
    std::string AddressText(const std::string& forHost) const { return absolute ? target : forHost + target; }
};

// The host of an authority or a Host header's value: blanks trimmed, user
// information, port and one trailing dot removed, IPv6 brackets removed.
std::string HostOfAuthority(std::string_view authority);

// The client side of one connection, fed in order.
class WebStream {
public:
    static constexpr std::size_t kMaxHead = 16 * 1024;

    // Reads the next bytes; appends every request whose head became complete
    // (or reached the bound) to *found, in order. A head with Host headers
    // that disagree gives one request per host.
    void Feed(std::span<const std::uint8_t> bytes, std::vector<WebRequest>& found);

    // Nothing more of this connection is looked at (not HTTP, or encrypted).
    bool Opaque() const { return state_ == State::Opaque; }

private:
    enum class State { Start, Head, Tls, SkipHead, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Opaque };
    // Each returns the bytes of the input it used; fewer than given only when the state changed.
    std::size_t Step(std::string_view input, std::vector<WebRequest>& found);
    std::size_t StepHead(std::string_view input, std::vector<WebRequest>& found);
    std::size_t StepTls(std::string_view input, std::vector<WebRequest>& found);
    std::size_t StepLine(std::string_view input, std::size_t bound, bool* done);

    State state_ = State::Start;
    std::string buffer_;
    std::uint64_t remaining_ = 0;
};

// The web check's view of the machine's connections: one WebStream per
// connection, keyed by its addresses and ports, fed with each outgoing
// segment in sequence order (a retransmission is not read twice; a gap starts
// the connection's reading afresh). At most kMaxConnections are kept, the
// least recently seen forgotten first; a FIN or RST forgets one.
class WebConnections {
public:
    static constexpr std::size_t kMaxConnections = 8192;

    // Reads the segment's payload into its connection's stream and appends the
    // requests it completed. True when the connection was refused before
    // (Refuse): then nothing is read.
    bool Feed(const TcpSegment& segment, std::vector<WebRequest>& found);
    // Marks the segment's connection refused: every later segment of it is too.
    void Refuse(const TcpSegment& segment);
    void Clear();
    std::size_t Size() const { return entries_.size(); }

private:
    struct Key {
        std::array<std::uint8_t, 16> source{};
        std::array<std::uint8_t, 16> destination{};
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Entry {
        Key key;
        std::uint32_t next = 0; // the sequence number of the next byte not yet read
        bool refused = false;
        WebStream stream;
    };
    static Key KeyOf(const TcpSegment& segment);
    Entry& Find(const Key& key, bool* created);

    std::list<Entry> entries_; // most recently seen first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

// A ClientHello as a client sends it, naming the server (none when empty), in
// one TLS record; for tests, benchmarks and the explanation of a URL.
std::vector<std::uint8_t> ClientHelloFor(std::string_view serverName);

} // namespace Rules::Drivers
