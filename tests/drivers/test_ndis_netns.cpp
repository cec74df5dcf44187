// The packet filter with its nfqueue backend, really blocking connections, in
// a network namespace that the test makes for itself, talking over a cable to
// a second one (the loopback is never filtered): the host's firewall and
// traffic are never touched. Needs root (CAP_NET_ADMIN) and iptables; skipped
// with the reason otherwise.
#include "conversations.h"
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "ndisapi/ndisapi.h"
#include "platform/loader/library.h"
#include "platform/machine/os_version.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/recording_drivers.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;

namespace {

constexpr std::uint16_t kBlockedPort = 2323;
constexpr std::uint16_t kAllowedPort = 8080;

using RecordingSink = TestSupport::RecordingAuditSink;

using TestSupport::PeerNetwork;
using TestSupport::PrivateNetwork;

// The peer namespace of the running test.
const PeerNetwork* thePeer = nullptr;

// A listener of the peer, where the filtered connections go.
int Listen(int family, std::uint16_t port) {
    return thePeer->Listen(family, port);
}

// Connects to the peer's port within the time; the connected socket or -1.
int Connect(int family, std::uint16_t port, int timeoutMs = 1500) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage address;
    const socklen_t size = PeerNetwork::Address(family, port, &address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// The server's end of the client's connection (earlier ones in the backlog are closed).
int AcceptPeerOf(int listener, int client) {
    const std::uint16_t port = PortOf(client, false);
    for (int i = 0; i < 100; ++i) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return -1;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && PortOf(fd, true) == port)
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    return -1;
}

bool Connects(int family, std::uint16_t port) {
    int fd = Connect(family, port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

std::string FirewallOfOurs() {
    std::string listing;
    for (const char* tool : {"iptables", "ip6tables"}) {
        TestSupport::ProcessResult result =
            TestSupport::RunProgram(std::filesystem::temp_directory_path(), {tool, "-w", "-S"}, "firewall");
        listing += result.out;
    }
    return listing.find("MORVIK") != std::string::npos ? listing : "";
}

// A connection to the peer's port as someone getting round a port rule would
// open it: over IPv4, IPv6, or IPv6 to the IPv4-mapped address, from a source
// port of their choosing (0: the kernel's). The connected socket, -1 when the
// connection did not open, -2 when the source port could not be had.
struct Dial {
    const char* how;
    int family;
    bool mapped;
    std::uint16_t sourcePort;
};

int Open(const Dial& dial, std::uint16_t port) {
    int fd = ::socket(dial.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t size;
    if (dial.family == AF_INET) {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        ::inet_pton(AF_INET, PeerNetwork::kPeer4, &r->sin_addr);
        l->sin_port = htons(dial.sourcePort);
        r->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    } else {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, dial.mapped ? "::ffff:10.77.0.2" : PeerNetwork::kPeer6, &r->sin6_addr);
        l->sin6_port = htons(dial.sourcePort);
        r->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    }
    if (dial.sourcePort != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0) {
        ::close(fd);
        return -2;
    }
    if ((::connect(fd, reinterpret_cast<sockaddr*>(&remote), size) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, 1500) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectToLoopback(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t size = TestSupport::LoopbackAddress(family, port, &address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the segments over one connection to the peer's listener, one at a
// time; true when they did not all reach the server (the filter refused them).
bool Refused(int listener, int family, const std::vector<std::string>& segments) {
    const std::uint16_t port = PortOf(listener, false);
    const int client = Connect(family, port);
    if (client < 0)
        return true;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int server = AcceptPeerOf(listener, client);
    std::size_t expected = 0;
    for (const std::string& segment : segments) {
        ::send(client, segment.data(), segment.size(), MSG_NOSIGNAL);
        expected += segment.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::size_t received = 0;
    char buffer[4096];
    while (server >= 0 && received < expected) {
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 700) != 1)
            break;
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received += static_cast<std::size_t>(n);
    }
    if (server >= 0)
        ::close(server);
    ::close(client);
    return received < expected;
}

// Each test as root in a network namespace of its own, on a machine root of its own.
class PacketFilterNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make a network namespace and change its firewall";
        setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1);
        network_.emplace();
        if (!network_->Reason().empty())
            GTEST_SKIP() << network_->Reason();
        peer_.emplace();
        if (!peer_->Reason().empty())
            GTEST_SKIP() << peer_->Reason();
        thePeer = &*peer_;
        log.Open((root / "Rules.log").string());
    }
    void TearDown() override { thePeer = nullptr; }

    const PeerNetwork& Peer() const { return *peer_; }

    // The rules the packet filter tests enforce: the blocked port and the games' hosts.
    static void AddTheRules(CNDIS& filter) {
        filter.AddEntry(0, std::to_string(kBlockedPort) + "|");
        filter.AddEntry(2, "*.GAMES.EXAMPLE|");
    }

    TestSupport::TempRoot root;
    Common::CLogFile log;
    RecordingSink sink;

private:
    std::optional<PrivateNetwork> network_; // left before the root goes
    std::optional<PeerNetwork> peer_;       // goes first
};

} // namespace

TEST_F(PacketFilterNetns, BlocksOutgoingConnectionsAndWebRequestsForReal) {
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    std::vector<int> listeners;
    for (int family : {AF_INET, AF_INET6})
        for (std::uint16_t port : {kBlockedPort, kAllowedPort}) {
            listeners.push_back(Listen(family, port));
            ASSERT_GE(listeners.back(), 0) << "cannot listen on port " << port;
        }

    {
        CNDIS filter(log, sink);
        AddTheRules(filter);
        filter.Load();
        ASSERT_TRUE(filter.IsLoaded()) << root.ReadFile("Rules.log");
        EXPECT_NE(FirewallOfOurs(), "");

        for (int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
            EXPECT_FALSE(Connects(family, kBlockedPort));
            EXPECT_TRUE(Connects(family, kAllowedPort));

            // A web request for a blocked host on an allowed port: the
            // connection opens, the request never arrives, the connection ends.
            int client = Connect(family, kAllowedPort);
            ASSERT_GE(client, 0);
            int server = AcceptPeerOf(listeners[family == AF_INET ? 1 : 3], client);
            ASSERT_GE(server, 0);
            // Longer than a frame: the queue shows it cut, and it is still read.
            const std::string request =
                "GET /play HTTP/1.1\r\nHost: www.games.example\r\nCookie: " + std::string(3000, 'c') +
                "\r\n\r\n";
            ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
            pollfd p{server, POLLIN, 0};
            char byte;
            const bool arrived = ::poll(&p, 1, 1000) == 1 && ::recv(server, &byte, 1, MSG_DONTWAIT) == 1;
            EXPECT_FALSE(arrived);
            pollfd c{client, POLLIN, 0};
            EXPECT_EQ(::poll(&c, 1, 1000), 1) << "the client's connection was not ended";
            ::close(server);
            ::close(client);
        }
        std::vector<std::string> lines = sink.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "101|1|2323|2323\n"), 2);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "100|1|*.GAMES.EXAMPLE|www.games.example\n"), 2);
        filter.Unload();
    }
    EXPECT_EQ(FirewallOfOurs(), "") << "rules of ours are left after the filter stopped";
    EXPECT_TRUE(Connects(AF_INET, kBlockedPort));

    // An agent killed while its rules stand: with NetworkFailure=closed nothing
    // goes out until the rules are removed by hand; with open everything does.
    struct Case {
        const char* failure;
        bool connects;
    };
    for (const Case& c : {Case{"closed", false}, Case{"open", true}}) {
        SCOPED_TRACE(c.failure);
        root.WriteFile("machine.ini",
                       std::string("[Drivers]\nNetwork=nfqueue\nNetworkFailure=") + c.failure + "\n");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Platform::HMODULE library = Platform::LoadLibrary("ndisapi.dll");
            auto open = library ? reinterpret_cast<PKF_Open_t>(Platform::GetProcAddress(library, "PKF_Open"))
                                : nullptr;
            auto loaded = library ? reinterpret_cast<PKF_IsDriverLoaded_t>(
                                        Platform::GetProcAddress(library, "PKF_IsDriverLoaded"))
                                  : nullptr;
            char ok = open != nullptr && loaded != nullptr && loaded(open("PKFLTR")) ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1)
                _exit(1);
            ::pause();
            _exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_EQ(ok, 1);
        for (int family : {AF_INET, AF_INET6}) {
            EXPECT_EQ(Connects(family, kBlockedPort), c.connects);
            EXPECT_EQ(Connects(family, kAllowedPort), c.connects);
        }
        TestSupport::ProcessResult reset = TestSupport::RunRulesctl(root.Path(), {"device", "network-reset"});
        EXPECT_EQ(reset.code, 0) << reset.err;
        EXPECT_NE(reset.out.find("removed 2 chains"), std::string::npos) << reset.out;
        EXPECT_EQ(FirewallOfOurs(), "");
        for (int family : {AF_INET, AF_INET6}) {
            EXPECT_TRUE(Connects(family, kBlockedPort));
            EXPECT_TRUE(Connects(family, kAllowedPort));
        }
    }

    // The agent removes stale rules of its queue when it starts.
    {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            Platform::HMODULE library = Platform::LoadLibrary("ndisapi.dll");
            auto open = library ? reinterpret_cast<PKF_Open_t>(Platform::GetProcAddress(library, "PKF_Open"))
                                : nullptr;
            if (open != nullptr)
                open("PKFLTR");
            char done = 1;
            if (::write(ready[1], &done, 1) != 1)
                _exit(1);
            ::pause();
            _exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        ASSERT_EQ(::read(ready[0], &done, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_NE(FirewallOfOurs(), "");
        root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
        CNDIS filter(log, sink);
        filter.Load();
        ASSERT_TRUE(filter.IsLoaded());
        EXPECT_TRUE(Connects(AF_INET, kBlockedPort)); // no port rules: everything passes
        filter.Unload();
        EXPECT_EQ(FirewallOfOurs(), "");
    }
    for (int fd : listeners)
        ::close(fd);
}

TEST_F(PacketFilterNetns, TheTransportFilterOfThe9xFamilyBlocksTheSameWay) {
    root.WriteFile("machine.ini", "[System]\nFamily=9x\n[Drivers]\nNetwork=nfqueue\n");
    Platform::ReloadMachineFacts();
    std::vector<int> listeners;
    for (int family : {AF_INET, AF_INET6})
        for (std::uint16_t port : {kBlockedPort, kAllowedPort}) {
            listeners.push_back(Listen(family, port));
            ASSERT_GE(listeners.back(), 0) << "cannot listen on port " << port;
        }
    {
        CTDI filter(log, sink);
        filter.Load();
        filter.Clear();
        filter.AddEntry(0, std::to_string(kBlockedPort) + "|");
        for (int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
            EXPECT_FALSE(Connects(family, kBlockedPort));
            EXPECT_TRUE(Connects(family, kAllowedPort));
        }
        // The device's reports come with the client's polls, one a second.
        for (int i = 0; i < 40 && sink.Lines().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"101|1|2323|2323\n", "101|1|2323|2323\n"}))
            << root.ReadFile("Rules.log");
        filter.Unload();
    }
    EXPECT_EQ(FirewallOfOurs(), "") << "rules of ours are left after the device stopped";
    for (int fd : listeners)
        ::close(fd);
    Platform::ReloadMachineFacts();
}

// What someone who wants a blocked port or web host would try, against the real
// filter. Each attempt is either refused or a limit of the checks that
// docs/packet-filter.md gives with its reason; this pins which.
TEST_F(PacketFilterNetns, AttemptsToGetRoundAPortOrWebRule) {
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    constexpr std::uint16_t kProxyPort = 8081;
    const int blocked4 = Listen(AF_INET, kBlockedPort);
    const int blocked6 = Listen(AF_INET6, kBlockedPort);
    const int allowed4 = Listen(AF_INET, kAllowedPort);
    ASSERT_GE(blocked4, 0);
    ASSERT_GE(blocked6, 0);
    ASSERT_GE(allowed4, 0);

    // A forwarder on an open port, in a process of its own (made before the
    // filter's threads run): it takes one connection and dials the blocked port
    // for it, and says whether that went through.
    TestSupport::ChildProcess forwarder([](TestSupport::ChildProcess& self) {
        const int listener = TestSupport::ListenOnLoopback(AF_INET, kProxyPort);
        self.Send(listener >= 0 ? 'r' : 'x');
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return 1;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int onward = Open(Dial{"forwarder", AF_INET, false, 0}, kBlockedPort);
        self.Send(onward >= 0 ? 'y' : 'n');
        ::close(client);
        return 0;
    });
    ASSERT_EQ(forwarder.Receive(5000), 'r');

    {
        CNDIS filter(log, sink);
        AddTheRules(filter);
        filter.Load();
        ASSERT_TRUE(filter.IsLoaded()) << root.ReadFile("Rules.log");

        // The port rule names a destination port: every way of reaching that
        // port is refused, again and again, whatever the source port.
        for (const Dial& dial : {Dial{"IPv4", AF_INET, false, 0}, Dial{"IPv6", AF_INET6, false, 0},
                                 Dial{"IPv4-mapped IPv6", AF_INET6, true, 0},
                                 Dial{"source port 443 by hand", AF_INET, false, 443},
                                 Dial{"source port 53 by hand", AF_INET6, false, 53}}) {
            SCOPED_TRACE(dial.how);
            for (int attempt = 0; attempt < 2; ++attempt) {
                const int fd = Open(dial, kBlockedPort);
                EXPECT_EQ(fd, -1) << "attempt " << attempt + 1 << (fd == -2 ? ": no source port" : "");
                if (fd >= 0)
                    ::close(fd);
            }
        }

        // The forwarder on an open port is reached, but its own connection to
        // the blocked port is an outgoing one of this machine and is refused.
        const int viaProxy = ConnectToLoopback(AF_INET, kProxyPort);
        EXPECT_GE(viaProxy, 0);
        EXPECT_EQ(forwarder.Receive(5000), 'n');
        if (viaProxy >= 0)
            ::close(viaProxy);
        // Each refusal above was the filter's: ten attempts and the forwarder's.
        const std::vector<std::string> lines = sink.Lines();
        EXPECT_GE(std::count(lines.begin(), lines.end(), "101|1|2323|2323\n"), 11);

        // Web requests for the blocked host to an open port, in the forms that
        // once got through: the whole request never arrives.
        struct WebAttempt {
            const char* how;
            std::vector<std::string> segments;
        };
        const std::vector<WebAttempt> attempts = {
            {"plain", {"GET /play HTTP/1.1\r\nHost: www.games.example\r\n\r\n"}},
            {"host in other cases", {"GET /play HTTP/1.1\r\nHost: WWW.Games.Example\r\n\r\n"}},
            {"through a proxy, absolute target",
             {"GET http://www.games.example/play HTTP/1.1\r\nHost: proxy.office.example\r\n\r\n"}},
            {"header name in lower case, no blank", {"GET /play HTTP/1.1\r\nhost:www.games.example\r\n\r\n"}},
            {"host with a port", {"GET /play HTTP/1.1\r\nHost: www.games.example:8080\r\n\r\n"}},
            {"request split over two segments",
             {"GET /play HTTP/1.1\r\n", "Host: www.games.example\r\n\r\n"}},
            {"another method", {"OPTIONS * HTTP/1.1\r\nHost: www.games.example\r\n\r\n"}},
            {"tunnel through a proxy",
             {"CONNECT www.games.example:443 HTTP/1.1\r\nHost: www.games.example\r\n\r\n"}},
            {"a ClientHello", {TestSupport::Conversations::Text(ClientHelloFor("www.games.example"))}},
        };
        for (const WebAttempt& web : attempts) {
            SCOPED_TRACE(web.how);
            EXPECT_TRUE(Refused(allowed4, AF_INET, web.segments));
        }
        filter.Unload();
    }
    EXPECT_EQ(FirewallOfOurs(), "") << "rules of ours are left after the filter stopped";
    for (int fd : {blocked4, blocked6, allowed4})
        ::close(fd);
}

// The conversations the simulated adapter is given (test_ndis.cpp), as real
// connections through the nfqueue backend: the same verdicts.
TEST_F(PacketFilterNetns, TheSameConversationsReachTheSameVerdictsAsOnTheSimulatedAdapter) {
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    const int listeners[2] = {Listen(AF_INET, kAllowedPort), Listen(AF_INET6, kAllowedPort)};
    ASSERT_GE(listeners[0], 0);
    ASSERT_GE(listeners[1], 0);
    {
        CNDIS filter(log, sink);
        filter.Load();
        ASSERT_TRUE(filter.IsLoaded()) << root.ReadFile("Rules.log");
        for (const auto& conversation : TestSupport::Conversations::All()) {
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(conversation.what + (i == 0 ? " over IPv4" : " over IPv6"));
                filter.Clear();
                for (const auto& rule : conversation.rules)
                    filter.AddEntry(rule.type, rule.list.c_str());
                EXPECT_EQ(Refused(listeners[i], i == 0 ? AF_INET : AF_INET6, conversation.segments),
                          conversation.refused);
            }
        }
        filter.Unload();
    }
    EXPECT_EQ(FirewallOfOurs(), "");
    for (int fd : listeners)
        ::close(fd);
}

namespace {

// A web server of the peer namespace in a process of its own: HTTP/1.1 kept
// alive on 8080 and HTTPS on 8443 (a certificate of its own), over IPv4 and
// IPv6, answering every method with the Host it was asked for.
class PeerWebServer {
public:
    PeerWebServer(const PeerNetwork& peer, const std::filesystem::path& folder) {
        const std::filesystem::path script = folder / "server.py";
        std::ofstream(script) << R"PY(
import http.server, socket, ssl, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = ("served " + str(self.headers.get("Host"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    do_GET = do_POST = do_HEAD = answer
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def handle_error(self, request, client_address):
        pass
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
plain = Server(("::", 8080), Handler)
secure = Server(("::", 8443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
secure.socket = context.wrap_socket(secure.socket, server_side=True)
threading.Thread(target=secure.serve_forever, daemon=True).start()
print("ready", flush=True)
plain.serve_forever()
)PY";
        const std::string cert = (folder / "cert.pem").string();
        const std::string key = (folder / "key.pem").string();
        if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=peer -keyout " + key +
                         " -out " + cert + " >/dev/null 2>&1")
                            .c_str()) != 0) {
            reason_ = "openssl cannot make a certificate";
            return;
        }
        const std::string command = peer.InPeer("python3 " + script.string() + " " + cert + " " + key);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        char ready[6] = {};
        if (::poll(&p, 1, 20000) != 1 || ::read(out[0], ready, 5) != 5 || std::string(ready) != "ready")
            reason_ = "the peer's web server did not start (python3)";
        ::close(out[0]);
    }
    ~PeerWebServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& Reason() const { return reason_; }

private:
    pid_t pid_ = -1;
    std::string reason_;
};

// curl's answers, one line per transfer: the status (000 when refused). The
// transfers run in one curl, so that a connection is kept alive between them.
std::string Curl(const std::filesystem::path& folder, int family,
                 const std::vector<std::vector<std::string>>& transfers,
                 const std::string& format = "%{http_code}\\n") {
    const std::string address =
        family == AF_INET ? PeerNetwork::kPeer4 : std::string("[") + PeerNetwork::kPeer6 + "]";
    std::vector<std::string> argv = {"curl"};
    for (const std::vector<std::string>& transfer : transfers) {
        if (argv.size() > 1)
            argv.push_back("--next");
        argv.insert(argv.end(), {"-s", "-k", "-m", "3", "-o", "/dev/null", "-w", format});
        for (const char* name : {"www.office.example", "www.games.example"})
            for (const char* port : {":8080:", ":8443:"})
                argv.insert(argv.end(), {"--resolve", name + std::string(port) + address});
        argv.insert(argv.end(), transfer.begin(), transfer.end());
    }
    return TestSupport::RunProgram(folder, argv, "curl").out;
}

} // namespace

// Real clients against a real server of the peer: curl kept alive, HEAD and
// POST, Host with a port, HTTPS named by --resolve, requests pipelined from a
// raw Python socket, a QUIC-shaped datagram; and a local service on the
// loopback under authorized ports.
TEST_F(PacketFilterNetns, RealClientsAreRefusedForBlockedHostsAndServedOtherwise) {
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    PeerWebServer server(Peer(), root.Path());
    if (!server.Reason().empty())
        GTEST_SKIP() << server.Reason();
    const std::filesystem::path folder = root.Path();
    CNDIS filter(log, sink);
    filter.AddEntry(2, "*.GAMES.EXAMPLE|");
    filter.Load();
    ASSERT_TRUE(filter.IsLoaded()) << root.ReadFile("Rules.log");
    const std::string office = "http://www.office.example:8080/";
    const std::string games = "http://www.games.example:8080/";
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        // Kept alive: the second request of the connection goes to a blocked host.
        // The second transfer opens no connection: it is the first one, kept alive.
        EXPECT_EQ(Curl(folder, family, {{office + "1"}, {office + "2"}}, "%{http_code} %{num_connects}\\n"),
                  "200 1\n200 0\n");
        EXPECT_EQ(Curl(folder, family, {{office + "1"}, {"-H", "Host: www.games.example", office + "2"}}),
                  "200\n000\n");
        EXPECT_EQ(Curl(folder, family, {{"-I", games}}), "000\n");
        EXPECT_EQ(Curl(folder, family, {{"-d", "name=value", games}}), "000\n");
        EXPECT_EQ(Curl(folder, family, {{"-d", "name=value", office}}), "200\n");
        // The URL's port is in the Host header curl sends ("www.games.example:8080").
        EXPECT_EQ(Curl(folder, family, {{games}}), "000\n");
        EXPECT_EQ(Curl(folder, family, {{"https://www.games.example:8443/"}}), "000\n");
        EXPECT_EQ(Curl(folder, family, {{"https://www.office.example:8443/"}}), "200\n");

        // Pipelined from a raw socket: both answered, or nothing when the second is blocked.
        const std::string address = family == AF_INET ? PeerNetwork::kPeer4 : PeerNetwork::kPeer6;
        const std::string python = "import socket,sys\n"
                                   "s=socket.create_connection(('" +
                                   address +
                                   "',8080),timeout=2)\n"
                                   "s.sendall(b'GET /1 HTTP/1.1\\r\\nHost: www.office.example\\r\\n\\r\\n'"
                                   "+b'GET /2 HTTP/1.1\\r\\nHost: '+sys.argv[1].encode()+b'\\r\\n\\r\\n')\n"
                                   "got=b''\n"
                                   "try:\n"
                                   "    while got.count(b'served')<2:\n"
                                   "        d=s.recv(4096)\n"
                                   "        if not d: break\n"
                                   "        got+=d\n"
                                   "except OSError: pass\n"
                                   "print(got.count(b'served'))\n";
        for (const auto& [host, served] : {std::pair<std::string, const char*>{"www.office.example", "2\n"},
                                           std::pair<std::string, const char*>{"www.games.example", "0\n"}}) {
            EXPECT_EQ(TestSupport::RunProgram(folder, {"python3", "-c", python, host}, "python").out, served)
                << host;
        }
    }
    std::vector<std::string> lines = sink.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "100|1|*.GAMES.EXAMPLE|www.games.example\n"),
              lines.end());

    // A QUIC-shaped datagram to 443 is dropped while web rules are in force; other UDP passes.
    const int quic = Peer().Listen(AF_INET, 443, SOCK_DGRAM);
    const int other = Peer().Listen(AF_INET, 4433, SOCK_DGRAM);
    ASSERT_GE(quic, 0);
    ASSERT_GE(other, 0);
    const auto delivered = [](int receiver, std::uint16_t port) {
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        const socklen_t size = PeerNetwork::Address(AF_INET, port, &address);
        const std::string initial =
            "\xC0\x00\x00\x00\x01" + std::string(1195, '\0'); // a long header, version 1
        ::sendto(sender, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&address), size);
        ::close(sender);
        pollfd p{receiver, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 500) == 1 && ::recv(receiver, &byte, 1, 0) == 1;
    };
    EXPECT_FALSE(delivered(quic, 443));
    EXPECT_TRUE(delivered(other, 4433));
    filter.Clear();
    EXPECT_TRUE(delivered(quic, 443));

    // A local service on the loopback under authorized ports.
    filter.AddEntry(1, "80|443|");
    const int local = TestSupport::ListenOnLoopback(AF_INET, 5432);
    const int local6 = TestSupport::ListenOnLoopback(AF_INET6, 5432);
    const int remote = Listen(AF_INET, 5432);
    ASSERT_GE(local, 0);
    ASSERT_GE(local6, 0);
    for (int family : {AF_INET, AF_INET6}) {
        const int fd = ConnectToLoopback(family, 5432);
        EXPECT_GE(fd, 0) << "the loopback was filtered";
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_FALSE(Connects(AF_INET, 5432)); // the same port elsewhere is not authorized
    filter.Unload();
    EXPECT_EQ(FirewallOfOurs(), "");
    for (int fd : {quic, other, local, local6, remote})
        ::close(fd);
}

namespace {

// The packets the chain's rules of one kind have seen: queued (NFQUEUE) or
// let go as carrying no data (the u32 tests), from ip(6)tables' counters.
struct Counts {
    long queued = 0;
    long bare = 0;
};

Counts ChainCounts(const char* tool) {
    Counts counts;
    const std::string chain = "MORVIK-NDIS-7130";
    TestSupport::ProcessResult listing = TestSupport::RunProgram(
        std::filesystem::temp_directory_path(), {tool, "-w", "-L", chain, "-v", "-x", "-n"}, "firewall");
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long packets = 0;
        if (!(fields >> packets))
            continue;
        if (line.find("NFQUEUE") != std::string::npos)
            counts.queued += packets;
        else if (line.find("u32") != std::string::npos)
            counts.bare += packets;
    }
    return counts;
}

} // namespace

// A download sends only acknowledgements: they stay in the kernel, and only
// the request crosses to the filter; the connection's data the other way is
// never queued at all.
TEST_F(PacketFilterNetns, ADownloadsAcknowledgementsStayInTheKernel) {
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int listener = Listen(family, kAllowedPort);
        ASSERT_GE(listener, 0);
        CNDIS filter(log, sink);
        filter.AddEntry(2, "*.GAMES.EXAMPLE|");
        filter.Load();
        ASSERT_TRUE(filter.IsLoaded()) << root.ReadFile("Rules.log");
        const int client = Connect(family, kAllowedPort);
        ASSERT_GE(client, 0);
        const int server = AcceptPeerOf(listener, client);
        ASSERT_GE(server, 0);
        const std::string request = TestSupport::Frames::Get("/big", "www.office.example");
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        constexpr std::size_t kSize = 8u << 20;
        std::thread sender([server] {
            std::vector<char> block(1 << 16, 'd');
            for (std::size_t sent = 0; sent < kSize;) {
                const ssize_t n =
                    ::send(server, block.data(), std::min(block.size(), kSize - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> buffer(1 << 16);
        std::size_t received = 0;
        while (received < kSize) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
        sender.join();
        EXPECT_EQ(received, kSize);
        const Counts counts = ChainCounts(family == AF_INET ? "iptables" : "ip6tables");
        // The SYN and the request; the acknowledgements (many of them) not.
        EXPECT_LE(counts.queued, 3);
        EXPECT_GE(counts.bare, 20);
        ::close(server);
        ::close(client);
        ::close(listener);
        filter.Unload();
    }
}
