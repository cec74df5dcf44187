// The packet filter's checks per outgoing frame (reading the segment, then
// the port check and the web check), next to what the checks replace in the
// same run: an ordered-set look-up for the port, and the linear walk of the
// address patterns in set order for the web check. Goals: the port check at
// most 10 ns; the web check at most 1 us per frame at 1,000 patterns.
//
// The TLS check of a ClientHello (reading the frame, the connection's stream,
// judging the server name) with 10,000 patterns, next to the web check of a
// plain request in the same run. Goal: at most 2 us.
//
// And what the nfqueue backend costs real connections, over a veth pair to a
// second network namespace (the loopback is never queued): the latency of
// connect() with the packet filter client loaded (its rules in force, 1,000
// or 10,000 patterns, nothing refused), next to the same connect() with a
// trivial queue reader that accepts every packet (goal: at most 1.2 times);
// and a 64 MiB upload (a POST) and download over an allowed plain-HTTP
// connection, next to the same transfer unfiltered (goals: at least 0.5 and
// 0.95 times its rate). As root only; skipped with the reason elsewhere.
#include "../tests/support/frames.h"
#include "../tests/support/private_network.h"
#include "common/log.h"
#include "drivers/frame.h"
#include "drivers/ndis.h"
#include "drivers/network_rules.h"
#include "drivers/web_stream.h"
#include "platform/base/text.h"

#include "bench_root.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;
using namespace TestSupport::Frames;

namespace {

// Address patterns as a rules file has them: hosts, sites with paths, address ranges.
std::string PatternList(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0:
            list += "*.GAMES" + n + ".EXAMPLE|";
            break;
        case 1:
            list += "WWW.SITE" + n + ".EXAMPLE/PLAY*|";
            break;
        case 2:
            list += "10." + std::to_string(i % 250) + ".*|";
            break;
        default:
            list += "WWW.VIDEO" + n + "?.EXAMPLE|";
            break;
        }
    }
    return list;
}

// Outgoing frames: web requests to hosts that match no pattern (the common
// case: every pattern is looked at) and connection openings.
std::vector<Bytes> OutgoingFrames() {
    std::vector<Bytes> frames;
    for (const char* host : {"www.news.example", "intranet.office.example", "cdn.images.example"})
        frames.push_back(Ipv4(Tcp(40000, 80, Get("/index.html?page=2", host))));
    frames.push_back(Ipv4(Tcp(40001, 443, "")));
    frames.push_back(Ipv6(Tcp(40002, 8080, Get("/api/v1/items", "api.shop.example"))));
    return frames;
}

void BM_PortCheck(benchmark::State& state) {
    NetworkRules rules;
    rules.AddEntry(0, "21|23|25|135|139|445|1433|3389|5900|6881|");
    std::uint16_t port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules.CheckPort(port).drop);
        port = static_cast<std::uint16_t>(port + 7919);
    }
}
BENCHMARK(BM_PortCheck);

// Reference: the ordered set of 16-bit ports, looked up under a lock.
void BM_PortCheck_OrderedSetReference(benchmark::State& state) {
    std::set<std::uint16_t> ports = {21, 23, 25, 135, 139, 445, 1433, 3389, 5900, 6881};
    std::mutex lock;
    std::uint16_t port = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(lock);
        benchmark::DoNotOptimize(ports.count(port) != 0);
        port = static_cast<std::uint16_t>(port + 7919);
    }
}
BENCHMARK(BM_PortCheck_OrderedSetReference);

void BM_FrameChecks(benchmark::State& state) {
    NetworkRules rules;
    rules.AddEntry(0, "21|23|6881|");
    rules.AddEntry(2, PatternList(static_cast<std::size_t>(state.range(0))));
    const std::vector<Bytes> frames = OutgoingFrames();
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& frame = frames[i++ % frames.size()];
        TcpSegment segment;
        bool drop = false;
        if (ParseTcpSegment(frame, segment)) {
            drop = rules.CheckPort(segment.destinationPort).drop;
            if (!drop)
                drop = rules.CheckWeb(segment.payload, segment.DestinationText()).drop;
        }
        benchmark::DoNotOptimize(drop);
    }
}
BENCHMARK(BM_FrameChecks)->Arg(10)->Arg(1000)->Arg(10000);

// Reference: the same frames, the address patterns walked in set order with
// the wildcard match against the host, the destination and the address text.
void BM_FrameChecks_LinearWalkReference(benchmark::State& state) {
    NetworkRules rules;
    rules.AddEntry(0, "21|23|6881|");
    std::set<Common::CAnsiString, Common::CaseLess> patterns;
    Common::CMyList<Common::CAnsiString> items;
    Common::CAnsiString(PatternList(static_cast<std::size_t>(state.range(0)))).Split("|", items);
    items.ForEach([&](const Common::CAnsiString& item) { patterns.insert(item); });
    std::mutex lock;
    const std::vector<Bytes> frames = OutgoingFrames();
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& frame = frames[i++ % frames.size()];
        TcpSegment segment;
        bool drop = false;
        if (ParseTcpSegment(frame, segment)) {
            drop = rules.CheckPort(segment.destinationPort).drop;
            WebStream stream;
            std::vector<WebRequest> requests;
            if (!drop)
                stream.Feed(segment.payload, requests);
            if (!requests.empty()) {
                const WebRequest& request = requests.front();
                std::lock_guard<std::mutex> guard(lock);
                const std::string destination = segment.DestinationText();
                const std::string address = request.AddressText(request.host);
                for (const Common::CAnsiString& pattern : patterns) {
                    if (Platform::Text::WildcardMatch(request.host, pattern.str()) ||
                        Platform::Text::WildcardMatch(destination, pattern.str()) ||
                        Platform::Text::WildcardMatch(address, pattern.str())) {
                        drop = true;
                        break;
                    }
                }
            }
        }
        benchmark::DoNotOptimize(drop);
    }
}
BENCHMARK(BM_FrameChecks_LinearWalkReference)->Arg(10)->Arg(1000);

// A ClientHello as browsers send them: the server name among a dozen other
// extensions and a key share, about 600 bytes.
Bytes BrowserHello(const std::string& name) {
    Bytes hello = ClientHelloFor(name);
    // A padding extension (21) of 400 bytes, appended inside the message.
    const std::size_t pad = 400;
    Bytes extension = {0x00, 0x15, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)};
    extension.resize(4 + pad, 0);
    hello.insert(hello.end(), extension.begin(), extension.end());
    auto add = [&](std::size_t at, std::size_t width) {
        std::size_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = value << 8 | hello[at + i];
        value += extension.size();
        for (std::size_t i = width; i-- > 0; value >>= 8)
            hello[at + i] = static_cast<std::uint8_t>(value);
    };
    add(3, 2); // the record's length
    add(6, 3); // the handshake's length
    // The extensions' length: after version, random, session id, suites and compression.
    const std::size_t extensions = 9 + 2 + 32 + 1 + 4 + 2;
    add(extensions, 2);
    return hello;
}

void BM_ClientHelloCheck(benchmark::State& state) {
    NetworkRules rules;
    rules.AddEntry(0, "21|23|6881|");
    rules.AddEntry(2, PatternList(static_cast<std::size_t>(state.range(0))));
    std::vector<Bytes> frames;
    for (const char* host : {"www.news.example", "intranet.office.example", "cdn.images.example"}) {
        const Bytes hello = BrowserHello(host);
        frames.push_back(Ipv4(Tcp(40000, 443, std::string(hello.begin(), hello.end()))));
    }
    WebConnections connections;
    std::vector<WebRequest> requests;
    std::size_t i = 0;
    std::size_t judged = 0;
    for (auto _ : state) {
        const Bytes& frame = frames[i++ % frames.size()];
        TcpSegment segment;
        bool drop = false;
        if (ParseTcpSegment(frame, segment)) {
            drop = rules.CheckPort(segment.destinationPort).drop;
            segment.flags = TcpSegment::kSyn; // each a connection's first data
            requests.clear();
            connections.Feed(segment, requests);
            const std::string destination = segment.DestinationText();
            for (const WebRequest& request : requests)
                drop = rules.CheckRequest(request, destination).drop || drop;
            judged += requests.size();
        }
        benchmark::DoNotOptimize(drop);
    }
    if (judged != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a ClientHello was not read");
}
BENCHMARK(BM_ClientHelloCheck)->Arg(10000);

// --- What the nfqueue backend costs real connections ----------------------------

constexpr std::uint16_t kListenPort = 8080;
constexpr std::uint16_t kTrivialQueue = 7131;

using TestSupport::PeerNetwork;
using TestSupport::PrivateNetwork;

// The private network and its peer, where the listeners are.
struct Networks {
    PrivateNetwork network;
    std::optional<PeerNetwork> peer;
    std::string reason;
    Networks() {
        reason = network.Reason();
        if (reason.empty()) {
            peer.emplace();
            reason = peer->Reason();
        }
    }
};

// A listener of the peer whose connections a thread accepts and closes.
class Listener {
public:
    explicit Listener(const PeerNetwork& peer) {
        fd_ = peer.Listen(AF_INET, kListenPort);
        ok_ = fd_ >= 0;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] {
            while (true) {
                pollfd polls[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
                ::poll(polls, 2, -1);
                if (polls[1].revents != 0)
                    break;
                int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }
    ~Listener() {
        std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) {
        }
        thread_.join();
        ::close(stop_);
        ::close(fd_);
    }
    bool Ok() const { return ok_; }

private:
    int fd_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

// One connection opened and reset (no TIME_WAIT left behind).
bool OpenConnection() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t size = PeerNetwork::Address(AF_INET, kListenPort, &address);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return ok;
}

// A queue reader that accepts every packet, on one thread, with the same
// firewall rule shape as the backend's.
class TrivialReader {
public:
    TrivialReader() {
        handle_ = nfq_open();
        queue_ = handle_ ? nfq_create_queue(handle_, kTrivialQueue, &OnPacket, nullptr) : nullptr;
        if (queue_ == nullptr)
            return;
        nfq_set_mode(queue_, NFQNL_COPY_PACKET, 1500);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] {
            std::vector<char> buffer(0x10000);
            const int fd = nfq_fd(handle_);
            while (true) {
                pollfd polls[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
                ::poll(polls, 2, -1);
                if (polls[1].revents != 0)
                    break;
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0)
                    nfq_handle_packet(handle_, buffer.data(), static_cast<int>(n));
            }
        });
        // What a connection opening sends to the queue: its SYN, with the
        // connection tracking that the backend's rules use too.
        ok_ = std::system("iptables -w -N BENCH-TRIVIAL && iptables -w -A BENCH-TRIVIAL -o lo -j RETURN && "
                          "iptables -w -A BENCH-TRIVIAL -p tcp --syn -m conntrack --ctdir ORIGINAL "
                          "-j NFQUEUE --queue-num 7131 && iptables -w -I OUTPUT 1 -j BENCH-TRIVIAL") == 0;
    }
    ~TrivialReader() {
        if (std::system("iptables -w -D OUTPUT -j BENCH-TRIVIAL; iptables -w -F BENCH-TRIVIAL; "
                        "iptables -w -X BENCH-TRIVIAL") != 0) {
        }
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            if (::write(stop_, &one, sizeof one) < 0) {
            }
            thread_.join();
            ::close(stop_);
        }
        if (queue_ != nullptr)
            nfq_destroy_queue(queue_);
        if (handle_ != nullptr)
            nfq_close(handle_);
    }
    bool Ok() const { return ok_; }

private:
    static int OnPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void*) {
        nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
        if (header != nullptr)
            nfq_set_verdict(queue, ntohl(header->packet_id), NF_ACCEPT, 0, nullptr);
        return 0;
    }

    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    int stop_ = -1;
    std::thread thread_;
    bool ok_ = false;
};

class NullSink : public _IDriverAudit {
public:
    void OnDriverMessage(const char*) override {}
};

void RunConnections(benchmark::State& state) {
    for (auto _ : state)
        if (!OpenConnection()) {
            state.SkipWithError("a connection failed");
            break;
        }
}

void BM_ConnectionOpening_PacketFilter(benchmark::State& state) {
    Networks networks;
    if (!networks.reason.empty()) {
        state.SkipWithError(networks.reason.c_str());
        return;
    }
    Bench::BenchRoot root;
    std::ofstream(root / "machine.ini", std::ios::app) << "[Drivers]\nNetwork=nfqueue\n";
    Listener listener(*networks.peer);
    Common::CLogFile log;
    NullSink sink;
    CNDIS filter(log, sink);
    filter.AddEntry(0, "21|23|6881|");
    filter.AddEntry(2, PatternList(static_cast<std::size_t>(state.range(0))));
    filter.Load();
    if (!listener.Ok() || !filter.IsLoaded()) {
        state.SkipWithError("the nfqueue backend did not load");
        return;
    }
    RunConnections(state);
    filter.Unload();
}
BENCHMARK(BM_ConnectionOpening_PacketFilter)->Arg(1000)->Arg(10000)->UseRealTime();

void BM_ConnectionOpening_TrivialReaderReference(benchmark::State& state) {
    Networks networks;
    if (!networks.reason.empty()) {
        state.SkipWithError(networks.reason.c_str());
        return;
    }
    Listener listener(*networks.peer);
    TrivialReader reader;
    if (!listener.Ok() || !reader.Ok()) {
        state.SkipWithError("the trivial reader did not start");
        return;
    }
    RunConnections(state);
}
BENCHMARK(BM_ConnectionOpening_TrivialReaderReference)->UseRealTime();

// --- Transfers over an allowed plain-HTTP connection -----------------------------

constexpr std::size_t kTransfer = 64u << 20;
constexpr std::uint16_t kTransferPort = 8090;

// One connection to the peer, and a thread of the peer's end that reads
// everything (upload) or writes kTransfer bytes (download); the client's
// request is a POST with its length, or a GET.
bool Transfer(const PeerNetwork& peer, bool upload) {
    const int listener = peer.Listen(AF_INET, kTransferPort);
    if (listener < 0)
        return false;
    std::thread server([listener, upload] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        if (upload) {
            while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
        } else {
            char head[512];
            if (::recv(fd, head, sizeof head, 0) > 0)
                for (std::size_t sent = 0; sent < kTransfer;) {
                    const ssize_t n = ::send(fd, buffer.data(), std::min(buffer.size(), kTransfer - sent), 0);
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t size = PeerNetwork::Address(AF_INET, kTransferPort, &address);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    const std::string head = upload
                                 ? "POST /upload HTTP/1.1\r\nHost: www.office.example\r\nContent-Length: " +
                                       std::to_string(kTransfer) + "\r\n\r\n"
                                 : "GET /download HTTP/1.1\r\nHost: www.office.example\r\n\r\n";
    ok = ok && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::vector<char> buffer(1 << 20, 'u');
    std::size_t moved = 0;
    while (ok && moved < kTransfer) {
        const ssize_t n =
            upload ? ::send(fd, buffer.data(), std::min(buffer.size(), kTransfer - moved), MSG_NOSIGNAL)
                   : ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            ok = false;
        else
            moved += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    server.join();
    ::close(fd);
    ::close(listener);
    return ok;
}

void RunTransfers(benchmark::State& state, bool filtered) {
    Networks networks;
    if (!networks.reason.empty()) {
        state.SkipWithError(networks.reason.c_str());
        return;
    }
    Bench::BenchRoot root;
    std::ofstream(root / "machine.ini", std::ios::app) << "[Drivers]\nNetwork=nfqueue\n";
    Common::CLogFile log;
    NullSink sink;
    CNDIS filter(log, sink);
    filter.AddEntry(0, "21|23|6881|");
    filter.AddEntry(2, PatternList(1000));
    if (filtered) {
        filter.Load();
        if (!filter.IsLoaded()) {
            state.SkipWithError("the nfqueue backend did not load");
            return;
        }
    }
    const bool upload = state.range(0) == 1;
    for (auto _ : state)
        if (!Transfer(*networks.peer, upload)) {
            state.SkipWithError("a transfer failed");
            break;
        }
    // The rate in bytes a second (as items, for the goal table too).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
    filter.Unload();
}

// Arg 1: upload, 0: download.
void BM_Transfer_PacketFilter(benchmark::State& state) {
    RunTransfers(state, true);
}
BENCHMARK(BM_Transfer_PacketFilter)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Transfer_UnfilteredReference(benchmark::State& state) {
    RunTransfers(state, false);
}
BENCHMARK(BM_Transfer_UnfilteredReference)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
