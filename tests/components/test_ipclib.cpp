// The pipe library through the machine's COM, called as the module calls it.
#include "platform/base/errors.h"
#include "platform/files/security.h"
#include "platform/loader/com.h"
#include "platform/sockets/pipes.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/pipe_objects.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Platform::HResultFromWin32;
using Platform::LONG;
using TestSupport::Bstr;
using TestSupport::PipeClient;
using TestSupport::PipeServer;

namespace {

class IpcLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.WriteFile("machine.ini", "[Security]\nUsersGroup=users\n");
        ASSERT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
        ASSERT_TRUE(Platform::Succeeded(Platform::CoInitialize(nullptr)));
    }
    void TearDown() override { Platform::CoUninitialize(); }

    static LONG Connected(PipeClient& pipe) {
        LONG connected = -1;
        EXPECT_EQ(pipe->IsConnected(&connected), Platform::S_OK);
        return connected;
    }
    static LONG HasClients(PipeServer& server) {
        LONG has = -1;
        EXPECT_EQ(server->HasClients(&has), Platform::S_OK);
        return has;
    }
    static void Start(PipeServer& server, const char* name, LONG option) {
        ASSERT_EQ(server->SetName(Bstr(name)), Platform::S_OK);
        ASSERT_EQ(server->SetOption(option), Platform::S_OK);
        ASSERT_EQ(server->Start(), Platform::S_OK);
    }
    static void Connect(PipeClient& pipe, const char* name) {
        ASSERT_EQ(pipe->SetName(Bstr(name)), Platform::S_OK);
        ASSERT_EQ(pipe->Connect(), Platform::S_OK);
    }

    TestSupport::TempRoot root_;
};

// Holds the server's sink inside the first event whose line matches until Open.
class Gate {
public:
    Gate(PipeServer& server, std::function<bool(const std::string&)> matches)
        : state_(std::make_shared<State>()), held_(state_->mutex) {
        server.Sink().onEvent = [state = state_, matches](const std::string& line) {
            if (matches(line)) {
                state->inside = true;
                std::lock_guard wait(state->mutex);
            }
        };
    }
    void WaitUntilInside() const {
        while (!state_->inside)
            std::this_thread::sleep_for(1ms);
    }
    void Open() { held_.unlock(); }

private:
    struct State {
        std::mutex mutex;
        std::atomic<bool> inside{false};
    };
    std::shared_ptr<State> state_; // the sink may still leave the event after the gate goes
    std::unique_lock<std::mutex> held_;
};

std::string FourDigits(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", number);
    return text;
}

TEST_F(IpcLibTest, ServerAndTwoClientsTalkBothWays) {
    PipeServer server;
    Start(server, "Morvik.Test.Center", 0);
    EXPECT_EQ(HasClients(server), 0);

    PipeClient one;
    PipeClient two;
    Connect(one, "morvik.test.center"); // names do not depend on case
    ASSERT_TRUE(server.Sink().WaitFor("connected 1"));
    Connect(two, "Morvik.Test.Center");
    ASSERT_TRUE(server.Sink().WaitFor("connected 2"));
    EXPECT_EQ(HasClients(server), 1);

    ASSERT_EQ(one->Send(Bstr("from one")), Platform::S_OK);
    ASSERT_EQ(two->Send(Bstr("from two: é € 𝄞 <&>")), Platform::S_OK);
    EXPECT_TRUE(server.Sink().WaitFor("message 1 from one"));
    EXPECT_TRUE(server.Sink().WaitFor("message 2 from two: é € 𝄞 <&>"));

    ASSERT_EQ(server->SendTo(2, Bstr("to two")), Platform::S_OK);
    ASSERT_EQ(server->SendAll(Bstr("to all")), Platform::S_OK);
    ASSERT_TRUE(one.Sink().WaitFor("message to all"));
    ASSERT_TRUE(two.Sink().WaitFor("message to all"));
    EXPECT_EQ(one.Sink().Lines(), (std::vector<std::string>{"connected", "message to all"}));
    EXPECT_EQ(two.Sink().Lines(),
              (std::vector<std::string>{"connected", "message to two", "message to all"}));

    // Dropping a client ends only that one; its number is not used again.
    ASSERT_EQ(server->CloseClient(1), Platform::S_OK);
    EXPECT_TRUE(one.Sink().WaitFor("disconnected"));
    EXPECT_TRUE(server.Sink().WaitFor("disconnected 1"));
    EXPECT_EQ(Connected(one), 0);
    EXPECT_EQ(Connected(two), 1);
    EXPECT_EQ(HasClients(server), 1);
    EXPECT_EQ(server->CloseClient(1), Platform::E_INVALIDARG);
    ASSERT_EQ(one->Connect(), Platform::S_OK);
    EXPECT_TRUE(server.Sink().WaitFor("connected 3"));
    EXPECT_EQ(Connected(one), 1);

    // A client's own Close.
    ASSERT_EQ(two->Close(), Platform::S_OK);
    EXPECT_TRUE(server.Sink().WaitFor("disconnected 2"));
    EXPECT_EQ(Connected(two), 0);
    EXPECT_EQ(two->Send(Bstr("gone")), HResultFromWin32(Platform::ERROR_PIPE_NOT_CONNECTED));

    // Another server numbers its clients from 1.
    PipeServer other;
    Start(other, "Morvik.Test.Other", 1);
    PipeClient three;
    Connect(three, "Morvik.Test.Other");
    EXPECT_TRUE(other.Sink().WaitFor("connected 1"));

    // A server that goes ends its clients.
    server.Release();
    EXPECT_TRUE(one.Sink().WaitFor("disconnected", 2));
    EXPECT_EQ(Connected(one), 0);
    EXPECT_FALSE(std::filesystem::exists(Platform::PipesFolder() / "morvik.test.center"));
}

TEST_F(IpcLibTest, FrameOverTheLimitDropsOnlyItsConnection) {
    PipeServer server;
    Start(server, "Morvik.Test.Big", 0);
    PipeClient pipe;
    Connect(pipe, "Morvik.Test.Big");
    ASSERT_TRUE(server.Sink().WaitFor("connected 1"));

    // A raw peer announces a 5 MB frame: dropped before its bytes are taken.
    int raw = -1;
    ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Big", &raw), 0u);
    ASSERT_TRUE(server.Sink().WaitFor("connected 2"));
    const std::uint32_t size = 5u << 20;
    const unsigned char header[4] = {size & 0xFF, (size >> 8) & 0xFF, (size >> 16) & 0xFF, size >> 24};
    ASSERT_EQ(::send(raw, header, sizeof header, MSG_NOSIGNAL), 4);
    const std::string chunk(64 * 1024, 'x');
    ::send(raw, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_TRUE(server.Sink().WaitFor("disconnected 2"));
    ::close(raw);

    // The library refuses to send one; a frame of exactly the limit goes through.
    const std::u16string tooBig(Platform::kMaxPipeFrame / 2 + 1, u'y');
    EXPECT_EQ(pipe->Send(Bstr(tooBig)), HResultFromWin32(Platform::ERROR_INVALID_PARAMETER));
    const std::u16string atLimit(Platform::kMaxPipeFrame / 2, u'z');
    ASSERT_EQ(pipe->Send(Bstr(atLimit)), Platform::S_OK);
    ASSERT_EQ(pipe->Send(Bstr("after")), Platform::S_OK);
    EXPECT_TRUE(server.Sink().WaitFor("message 1 after"));
    const std::vector<std::string> lines = server.Sink().Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "message 1 " + std::string(atLimit.size(), 'z'));
    EXPECT_EQ(Connected(pipe), 1);
}

// A client of another user (uid 4242, primary group "users") by option.
TEST_F(IpcLibTest, PeersAreCheckedBeforeAnyEvent) {
    const struct {
        LONG option;
        bool admitted;
    } cases[] = {{1, false}, {0, true}};
    unsigned users = 0;
    ASSERT_TRUE(Platform::UsersGroupId(&users)) << "the host has no group \"users\"";
    // The other user must reach the pipes folder below the root.
    ::chmod(root_.Path().c_str(), 0711);

    for (const auto& c : cases) {
        SCOPED_TRACE("option " + std::to_string(c.option));
        const std::string name = "Morvik.Test.Peer" + std::to_string(c.option);
        // Made and advised here, so that the child needs no registry.
        PipeClient pipe;
        ASSERT_EQ(pipe->SetName(Bstr(name)), Platform::S_OK);
        // The child is forked before the server's threads run: a fork while
        // another thread holds an allocator lock can leave the child hanging
        // (the sanitizer's allocator has no fork handlers).
        TestSupport::ChildProcess child([&](TestSupport::ChildProcess& parent) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(users, users, users) != 0 ||
                ::setresuid(4242, 4242, 4242) != 0)
                return 2;
            ::prctl(PR_SET_DUMPABLE, 1); // keeps /proc/self/fd open to this user
            if (parent.Receive() != 'g')
                return 6;
            // Refused by the socket's mode, or by the server before any event.
            if (pipe->Connect() != Platform::S_OK)
                return c.admitted ? 3 : 0;
            pipe->Send(Bstr("hello"));
            if (!c.admitted)
                return pipe.Sink().WaitFor("disconnected") ? 0 : 4;
            parent.Send('c');
            parent.Receive();
            LONG connected = 0;
            pipe->IsConnected(&connected);
            return connected == 1 ? 0 : 5;
        });
        PipeServer server;
        Start(server, name.c_str(), c.option);
        child.Send('g');
        if (c.admitted) {
            ASSERT_EQ(child.Receive(), 'c');
            EXPECT_TRUE(server.Sink().WaitFor("message 1 hello"));
            child.Send('q');
        }
        EXPECT_EQ(child.Wait(), 0);
        if (!c.admitted) {
            EXPECT_TRUE(server.Sink().Lines().empty());
            EXPECT_EQ(HasClients(server), 0);
        } else {
            EXPECT_EQ(server.Sink().Lines().front(), "connected 1");
        }
    }
}

// Whether the other end shut the connection within the time, without a byte read from it.
bool HungUp(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// How many of the connections are still open a second after they were made.
int StillOpen(const std::vector<int>& fds) {
    std::this_thread::sleep_for(1s);
    int open = 0;
    for (int fd : fds)
        open += HungUp(fd, 0) ? 0 : 1;
    return open;
}

// Over the caps of machine.ini [Pipes] a connection is closed at accept: at most
// three of another user's, and of eight in all the last one is kept for root,
// who is not held to the per-user cap. The server knows who each client is.
TEST_F(IpcLibTest, ConnectionsOverTheCapsAreClosedAtAccept) {
    const std::optional<TestSupport::OtherUser> user = TestSupport::UsersGroupMember();
    if (!user || !TestSupport::WhyNoOtherUser().empty())
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    root_.WriteFile("machine.ini", "[Security]\nUsersGroup=users\n[Pipes]\nMaxConnections=8\n"
                                   "MaxConnectionsPerUser=3\n");
    TestSupport::LetOthersReach(root_.Path());
    // Forked before the server's threads run.
    TestSupport::ChildProcess child([&](TestSupport::ChildProcess& parent) {
        if (!TestSupport::BecomeUser(*user))
            return 2;
        ::prctl(PR_SET_DUMPABLE, 1); // keeps /proc/self/fd open to this user
        if (parent.Receive() != 'g')
            return 3;
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) {
            int fd = -1;
            if (Platform::ConnectPipe("Morvik.Test.Caps", &fd) != 0)
                return 4;
            fds.push_back(fd);
        }
        parent.Send(static_cast<char>('0' + StillOpen(fds)));
        parent.Receive();
        return 0;
    });
    PipeServer server;
    Start(server, "Morvik.Test.Caps", 0);
    child.Send('g');
    EXPECT_EQ(child.Receive(), '3');
    ASSERT_TRUE(server.Sink().WaitFor("connected 3"));

    Platform::ComPtr<IPCLib::IPipeClientIdentity> identity;
    ASSERT_EQ(server->QueryInterface(IPCLib::IID_IPipeClientIdentity, identity.OutVoid()), Platform::S_OK);
    Platform::DWORD uid = 0;
    LONG member = -1;
    ASSERT_EQ(identity->GetClientUser(1, &uid), Platform::S_OK);
    EXPECT_EQ(uid, user->uid);
    ASSERT_EQ(identity->IsClientInGroup(1, user->gid, &member), Platform::S_OK);
    EXPECT_EQ(member, 1);
    ASSERT_EQ(identity->IsClientInGroup(1, 0, &member), Platform::S_OK);
    EXPECT_EQ(member, 0);
    EXPECT_EQ(identity->GetClientUser(99, &uid), Platform::E_INVALIDARG);

    // Root fills the total: five more, then no room even for root.
    std::vector<int> mine;
    for (int i = 0; i < 6; ++i) {
        int fd = -1;
        ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Caps", &fd), 0u);
        mine.push_back(fd);
    }
    EXPECT_EQ(StillOpen(mine), 5);
    for (int fd : mine)
        ::close(fd);
    child.Send('q');
    EXPECT_EQ(child.Wait(), 0);
}

// A connection that rests in the middle of a frame past machine.ini [Pipes]
// FrameTimeout is dropped; one that rests between whole frames stays.
TEST_F(IpcLibTest, AFrameLeftInPartIsDroppedAfterTheTimeOut) {
    root_.WriteFile("machine.ini", "[Security]\nUsersGroup=users\n[Pipes]\nFrameTimeout=1\n");
    PipeServer server;
    Start(server, "Morvik.Test.Rest", 0);
    int whole = -1;
    int part = -1;
    ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Rest", &whole), 0u);
    ASSERT_TRUE(server.Sink().WaitFor("connected 1"));
    ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Rest", &part), 0u);
    ASSERT_TRUE(server.Sink().WaitFor("connected 2"));
    const std::string hi{'h', '\0', 'i', '\0'};
    ASSERT_TRUE(Platform::SendPipeFrame(whole, hi, std::chrono::steady_clock::now() + 5s));
    const unsigned char header[6] = {100, 0, 0, 0, 'x', 0};
    ASSERT_EQ(::send(part, header, sizeof header, MSG_NOSIGNAL), 6);

    EXPECT_TRUE(HungUp(part, 15000));
    EXPECT_TRUE(server.Sink().WaitFor("disconnected 2"));
    // The other waited as long, and more: it is still heard.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(Platform::SendPipeFrame(whole, hi, std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(server.Sink().WaitFor("message 1 hi", 2));
    const std::vector<std::string> lines = server.Sink().Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnected 1"), 0);
    ::close(whole);
    ::close(part);
}

TEST_F(IpcLibTest, FailuresAreResults) {
    // Forked before any pipe thread runs (see PeersAreCheckedBeforeAnyEvent).
    TestSupport::ChildProcess dead([](TestSupport::ChildProcess&) {
        int fd = -1;
        return Platform::ListenPipe("Morvik.Test.Stale", &fd) == 0 ? 0 : 1;
    });
    PipeClient pipe;
    EXPECT_EQ(pipe->Connect(), HResultFromWin32(Platform::ERROR_INVALID_NAME)); // no name yet
    ASSERT_EQ(pipe->SetName(Bstr("Morvik.Test.Nobody")), Platform::S_OK);
    EXPECT_EQ(pipe->Connect(), HResultFromWin32(Platform::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pipe->Send(Bstr("x")), HResultFromWin32(Platform::ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(pipe->Close(), Platform::S_OK);

    PipeServer server;
    EXPECT_EQ(server->Start(), HResultFromWin32(Platform::ERROR_INVALID_NAME));
    EXPECT_EQ(server->SetOption(2), Platform::E_INVALIDARG);
    EXPECT_EQ(server->SendTo(1, Bstr("x")), HResultFromWin32(Platform::ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(server->SendAll(Bstr("nobody listens")), Platform::S_OK);
    Start(server, "Morvik.Test.Twice", 0);
    PipeServer second;
    ASSERT_EQ(second->SetName(Bstr("MORVIK.TEST.TWICE")), Platform::S_OK);
    EXPECT_EQ(second->Start(), HResultFromWin32(Platform::ERROR_PIPE_BUSY));

    // The socket of a server that died is taken over (below).
    ASSERT_EQ(dead.Wait(), 0);
    ASSERT_TRUE(std::filesystem::exists(Platform::PipesFolder() / "morvik.test.stale"));
    PipeServer heir;
    Start(heir, "Morvik.Test.Stale", 0);
    ASSERT_EQ(pipe->SetName(Bstr("Morvik.Test.Stale")), Platform::S_OK);
    ASSERT_EQ(pipe->Connect(), Platform::S_OK);
    EXPECT_TRUE(heir.Sink().WaitFor("connected 1"));
}

// While the sink is held up in one event, the library goes on reading every
// connection into its queue (more than the sockets' buffers hold), drops a
// lying peer, and then delivers everything in the order it was read.
TEST_F(IpcLibTest, ASlowSinkDoesNotStopReading) {
    PipeServer server;
    Gate gate(server, [](const std::string& line) { return line == "message 1 hold"; });
    Start(server, "Morvik.Test.Busy", 0);
    PipeClient first;
    Connect(first, "Morvik.Test.Busy");
    ASSERT_EQ(first->Send(Bstr("hold")), Platform::S_OK);
    gate.WaitUntilInside();

    int second = -1;
    ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Busy", &second), 0u);
    constexpr int kFrames = 300;
    std::string filler;
    for (int i = 0; i < 8 * 1024 - 4; ++i)
        filler += std::string{'a', '\0'};
    for (int i = 0; i < kFrames; ++i) {
        std::string payload = filler;
        for (char c : FourDigits(i)) // UTF-16, little-endian
            payload += std::string{c, '\0'};
        ASSERT_TRUE(Platform::SendPipeFrame(second, payload, std::chrono::steady_clock::now() + 20s))
            << "frame " << i << " was not read while the sink was busy";
    }

    int liar = -1;
    ASSERT_EQ(Platform::ConnectPipe("Morvik.Test.Busy", &liar), 0u);
    const unsigned char header[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(::send(liar, header, sizeof header, MSG_NOSIGNAL), 4);
    pollfd end{liar, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&end, 1, 20000) == 1 && ::recv(liar, &byte, 1, MSG_DONTWAIT) == 0)
        << "the lying peer was not dropped while the sink was busy";
    ::close(liar);

    gate.Open();
    ASSERT_TRUE(server.Sink().WaitFor("disconnected 3", 1, 30s));
    std::vector<std::string> messages;
    for (const std::string& line : server.Sink().Lines())
        if (line.starts_with("message 2 "))
            messages.push_back(line.substr(line.size() - 4));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(messages[i], FourDigits(i));
    ::close(second);
}

// The module deletes its event sink right after Unadvise: no event may still be
// running in it then.
TEST_F(IpcLibTest, UnadviseWaitsForARunningEvent) {
    PipeServer server;
    Gate gate(server, [](const std::string& line) { return line.starts_with("message"); });
    Start(server, "Morvik.Test.Slow", 0);
    PipeClient pipe;
    Connect(pipe, "Morvik.Test.Slow");
    ASSERT_EQ(pipe->Send(Bstr("slow")), Platform::S_OK);
    gate.WaitUntilInside();

    std::atomic<bool> released{false};
    std::thread releaser([&] {
        server.Release();
        released = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(released);
    gate.Open();
    releaser.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE(server.Sink().WaitFor("message 1 slow"));
}

} // namespace
