// The packet filter with its nfqueue backend, really blocking connections, in
// a network namespace that the test makes for itself: the host's firewall and
// traffic are never touched. Needs root (CAP_NET_ADMIN) and iptables; skipped
// with the reason otherwise.
#include "drivers/ndis.h"
#include "drivers/tdi.h"
#include "ndisapi/ndisapi.h"
#include "platform/library.h"
#include "platform/os_version.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <string>
#include <thread>
#include <vector>

using namespace Rules::Drivers;

namespace {

constexpr std::uint16_t kBlockedPort = 2323;
constexpr std::uint16_t kAllowedPort = 8080;

class RecordingSink : public _IDriverAudit {
public:
    void OnDriverMessage(const char* event) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.emplace_back(event);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The calling thread in a fresh network namespace with its loopback up, and
// back in the first one when this goes; the namespace goes with its last user.
class PrivateNetwork {
public:
    PrivateNetwork() {
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("/proc/self/ns/net: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("a network namespace is refused here: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (TestSupport::Shell("ip link set lo up") != 0)
            reason_ = "the loopback of the new namespace does not come up (ip link set lo up)";
        else if (TestSupport::Shell("iptables -w -S >/dev/null 2>&1 && ip6tables -w -S >/dev/null 2>&1") != 0)
            reason_ = "iptables and ip6tables do not work in a network namespace here";
    }
    ~PrivateNetwork() {
        if (entered_)
            ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0)
            ::close(original_);
    }
    // Empty when the namespace is ready.
    const std::string& Reason() const { return reason_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string reason_;
};

// A listening socket on the loopback of the family and port.
int Listen(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        size = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects to the loopback port within the time; the connected socket or -1.
int Connect(int family, std::uint16_t port, int timeoutMs = 1500) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        size = sizeof *a;
    }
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

} // namespace

TEST(PacketFilterNetns, BlocksOutgoingConnectionsAndWebRequestsForReal) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and change its firewall";
    TestSupport::TempRoot root;
    setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1);
    PrivateNetwork network;
    if (!network.Reason().empty())
        GTEST_SKIP() << network.Reason();
    root.WriteFile("machine.ini", "[Drivers]\nNetwork=nfqueue\n");
    std::vector<int> listeners;
    for (int family : {AF_INET, AF_INET6})
        for (std::uint16_t port : {kBlockedPort, kAllowedPort}) {
            listeners.push_back(Listen(family, port));
            ASSERT_GE(listeners.back(), 0) << "cannot listen on port " << port;
        }

    Common::CLogFile log;
    log.Open((root / "Rules.log").string());
    RecordingSink sink;
    {
        CNDIS filter(log, sink);
        filter.AddEntry(0, std::to_string(kBlockedPort) + "|");
        filter.AddEntry(2, "*.GAMES.EXAMPLE|");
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

TEST(PacketFilterNetns, TheTransportFilterOfThe9xFamilyBlocksTheSameWay) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and change its firewall";
    TestSupport::TempRoot root;
    setenv("MORVIK_LIBDIR", MORVIK_TEST_LIBDIR, 1);
    PrivateNetwork network;
    if (!network.Reason().empty())
        GTEST_SKIP() << network.Reason();
    root.WriteFile("machine.ini", "[System]\nFamily=9x\n[Drivers]\nNetwork=nfqueue\n");
    Platform::ReloadMachineFacts();
    std::vector<int> listeners;
    for (int family : {AF_INET, AF_INET6})
        for (std::uint16_t port : {kBlockedPort, kAllowedPort}) {
            listeners.push_back(Listen(family, port));
            ASSERT_GE(listeners.back(), 0) << "cannot listen on port " << port;
        }
    Common::CLogFile log;
    log.Open((root / "Rules.log").string());
    RecordingSink sink;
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
