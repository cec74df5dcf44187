// The packet filter with its nfqueue backend, really blocking connections, in
// a network namespace that the test makes for itself: the host's firewall and
// traffic are never touched. Needs root (CAP_NET_ADMIN) and iptables; skipped
// with the reason otherwise.
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "ndisapi/ndisapi.h"
#include "platform/library.h"
#include "platform/os_version.h"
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;

namespace {

constexpr std::uint16_t kBlockedPort = 2323;
constexpr std::uint16_t kAllowedPort = 8080;

using RecordingSink = TestSupport::RecordingAuditSink;

using TestSupport::PrivateNetwork;

int Listen(int family, std::uint16_t port) {
    return TestSupport::ListenOnLoopback(family, port);
}

// Connects to the loopback port within the time; the connected socket or -1.
int Connect(int family, std::uint16_t port, int timeoutMs = 1500) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage address;
    const socklen_t size = TestSupport::LoopbackAddress(family, port, &address);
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

// A connection to the loopback port as someone getting round a port rule would
// open it: over IPv4, IPv6, or IPv6 to the IPv4-mapped loopback, from a source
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
        l->sin_addr.s_addr = r->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l->sin_port = htons(dial.sourcePort);
        r->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    } else {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        if (dial.mapped) {
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &r->sin6_addr);
            l->sin6_addr = r->sin6_addr;
        } else {
            l->sin6_addr = r->sin6_addr = in6addr_loopback;
        }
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

// True when a byte from the client reaches the server within the time.
bool Arrives(int server, int timeoutMs = 1000) {
    pollfd p{server, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, timeoutMs) == 1 && ::recv(server, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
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
        log.Open((root / "Rules.log").string());
    }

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
        const int listener = Listen(AF_INET, kProxyPort);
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
        const int viaProxy = Open(Dial{"proxy", AF_INET, false, 0}, kProxyPort);
        EXPECT_GE(viaProxy, 0);
        EXPECT_EQ(forwarder.Receive(5000), 'n');
        if (viaProxy >= 0)
            ::close(viaProxy);
        // Each refusal above was the filter's: ten attempts and the forwarder's.
        const std::vector<std::string> lines = sink.Lines();
        EXPECT_GE(std::count(lines.begin(), lines.end(), "101|1|2323|2323\n"), 11);

        // Web requests for the blocked host to an open port: refused when the
        // first segment carries "GET " and the "Host: " header, passed otherwise
        // (the documented limits).
        struct WebAttempt {
            const char* how;
            std::vector<std::string> segments;
            bool arrives;
        };
        const std::vector<WebAttempt> attempts = {
            {"plain", {"GET /play HTTP/1.1\r\nHost: www.games.example\r\n\r\n"}, false},
            {"method and host in other cases",
             {"get /play HTTP/1.1\r\nHost: WWW.Games.Example\r\n\r\n"},
             false},
            {"through a proxy, absolute target",
             {"GET http://www.games.example/play HTTP/1.1\r\nHost: www.games.example\r\n\r\n"},
             false},
            {"header name in lower case", {"GET /play HTTP/1.1\r\nhost: www.games.example\r\n\r\n"}, true},
            {"host with a port", {"GET /play HTTP/1.1\r\nHost: www.games.example:8080\r\n\r\n"}, true},
            {"request split over two segments",
             {"GET /play HTTP/1.1\r\n", "Host: www.games.example\r\n\r\n"},
             true},
            {"tunnel through a proxy",
             {"CONNECT www.games.example:443 HTTP/1.1\r\nHost: www.games.example\r\n\r\n"},
             true},
        };
        for (const WebAttempt& web : attempts) {
            SCOPED_TRACE(web.how);
            const int client = Open(Dial{"web", AF_INET, false, 0}, kAllowedPort);
            ASSERT_GE(client, 0);
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const int server = AcceptPeerOf(allowed4, client);
            ASSERT_GE(server, 0);
            for (const std::string& segment : web.segments) {
                ::send(client, segment.data(), segment.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_EQ(Arrives(server), web.arrives);
            ::close(server);
            ::close(client);
        }
        filter.Unload();
    }
    EXPECT_EQ(FirewallOfOurs(), "") << "rules of ours are left after the filter stopped";
    for (int fd : {blocked4, blocked6, allowed4})
        ::close(fd);
}
