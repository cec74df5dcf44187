// The endpoint with the real pipe library: the rules module's three pipes, the
// console connector and the agent core played by the library's own objects.
#include "agent/layout.h"
#include "common/exception.h"
#include "common/log.h"
#include "ipc/endpoint.h"
#include "ipc/queue.h"
#include "platform/machine/os_version.h"
#include "support/pipe_objects.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Rules::PeerRef;
using Rules::XmlElement;
using TestSupport::Bstr;
using TestSupport::PipeClient;
using TestSupport::PipeServer;

namespace {

// Records each call as a line: "message 32/2 client=1 <Message ...>" ("" for a
// text that is no message), "connected 32/2 client=1", "disconnected 31/1 client=-1".
class RecordingEvents final : public Rules::IMorvikIPCEvents {
public:
    std::int32_t OnMessage(const XmlElement& message, const PeerRef& source, std::int32_t client) override {
        // Decided before the line is seen, so that a test may change the answer
        // once it saw the line.
        const bool failing = fail;
        const std::int32_t result = answer;
        lastUser = source.user;
        Record("message", source, client, " " + message.Serialise());
        if (failing)
            throw Common::CSystemException(5);
        return result;
    }
    void OnConnected(const PeerRef& peer, std::int32_t client) override {
        Record("connected", peer, client, "");
    }
    void OnDisconnected(const PeerRef& peer, std::int32_t client) override {
        Record("disconnected", peer, client, "");
    }

    // Counts exact matches among all lines since the start, including those recorded before the
    // call. To wait for a repeated event, pass the total expected so far, not 1. Gives false after
    // ten seconds.
    bool WaitFor(const std::string& line, int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            int seen = 0;
            for (const std::string& recorded : lines_)
                seen += recorded == line ? 1 : 0;
            return seen >= count;
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::atomic<std::int32_t> answer{0};
    std::atomic<bool> fail{false};
    std::atomic<std::int64_t> lastUser{-2}; // the uid of the last message's peer

private:
    void Record(const char* what, const PeerRef& peer, std::int32_t client, const std::string& rest) {
        {
            // The lock ends before the notification, so a woken waiter does not run straight into
            // a held mutex.
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(what) + " " + std::to_string(peer.product) + "/" +
                             std::to_string(peer.kind) + " client=" + std::to_string(client) + rest);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Written exactly as the library serialises it, since the tests compare whole texts. Its
// Destination stays 32 even when it is sent to the agent core: the product argument of
// SendToProduct picks the pipe, not this header.
const char* const kStatus =
    "<Message><Header><Source>3</Source><Destination>32</Destination></Header><Data>"
    "<Action ID=\"3000\"><Version>1.0</Version><Status>1</Status></Action></Data></Message>";

class EndpointTest : public ::testing::Test {
protected:
    // The order matters: the machine file and folder come before the reloads that use them, and
    // the pipe library and COM are ready before a test creates pipe objects. The event sink is set
    // before StartPipes, so the first connection is recorded too.
    void SetUp() override {
        root_.WriteFile("machine.ini",
                        "[System]\nFamily=9x\n[Drives]\nC=fixed\n[Security]\nUsersGroup=users\n");
        // The program's folder, which holds the queue files.
        std::filesystem::create_directories(root_ / "drives/c/Program Files/Morvik");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        ASSERT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
        ASSERT_TRUE(Platform::Succeeded(Platform::CoInitialize(nullptr)));
        endpoint_.SetEvents(&events_);
    }
    // The timer stops first, because its tick would reconnect a client pipe that is being
    // unloaded. The pipes go before COM is closed.
    void TearDown() override {
        endpoint_.StopTimer();
        endpoint_.UnloadClientPipes();
        endpoint_.UnloadServerPipes();
        // Balances the endpoint's own initialisation if it made one; the call after it balances
        // the one in SetUp.
        if (endpoint_.ComInitialised())
            Platform::CoUninitialize();
        Platform::CoUninitialize();
    }

    static XmlElement Status() { return Rules::ParseMessage(kStatus); }
    static void Connect(PipeClient& pipe, const char* name) {
        ASSERT_EQ(pipe->SetName(Bstr(name)), Platform::S_OK);
        ASSERT_EQ(pipe->Connect(), Platform::S_OK);
    }
    static bool Connected(PipeClient& pipe) {
        // Starts at 0, so a call that fails without setting it counts as not connected.
        Platform::LONG connected = 0;
        pipe->IsConnected(&connected);
        return connected != 0;
    }
    std::string LogText() const {
        const auto path = root_ / "endpoint.log";
        return std::filesystem::exists(path) ? root_.ReadFile("endpoint.log") : std::string();
    }

    // Members are destroyed in reverse order: the endpoint goes before the events it points to,
    // and the root goes last.
    TestSupport::TempRoot root_;
    RecordingEvents events_;
    Rules::CRulesIPC endpoint_;
};

TEST_F(EndpointTest, ConsoleClientsTalkAndAnAnswerOfOneDropsOnlyTheSender) {
    Common::CLogFile log;
    log.Open((root_ / "endpoint.log").string());
    endpoint_.SetLog(&log);
    endpoint_.StartPipes();
    EXPECT_FALSE(endpoint_.IsPeerConnected(Rules::kPeerConsole));

    PipeClient one;
    PipeClient two;
    Connect(one, "Morvik.Rules.Center");
    ASSERT_TRUE(events_.WaitFor("connected 32/2 client=1"));
    Connect(two, "Morvik.Rules.Center");
    ASSERT_TRUE(events_.WaitFor("connected 32/2 client=2"));
    EXPECT_TRUE(endpoint_.IsPeerConnected(Rules::kPeerConsole));

    // To all clients, then to one.
    EXPECT_EQ(endpoint_.SendToProduct(Status(), Rules::kPeerConsole, -1), 1u);
    EXPECT_EQ(endpoint_.SendToProduct(Status(), Rules::kPeerConsole, 2), 1u);
    EXPECT_TRUE(one.Sink().WaitFor(std::string("message ") + kStatus));
    EXPECT_TRUE(two.Sink().WaitFor(std::string("message ") + kStatus, 2));
    EXPECT_EQ(one.Sink().Lines().size(), 2u); // connected and the one for all

    // A text that is no message still reaches the engine; a failing engine is
    // logged and the sender kept.
    events_.fail = true;
    ASSERT_EQ(two->Send(Bstr("not xml")), Platform::S_OK);
    EXPECT_TRUE(events_.WaitFor("message 32/2 client=2 "));
    EXPECT_EQ(events_.lastUser, static_cast<std::int64_t>(::geteuid())); // a server's peer comes with its uid
    events_.fail = false;

    // The engine answers 1: that client only is dropped.
    events_.answer = 1;
    ASSERT_EQ(one->Send(Bstr(kStatus)), Platform::S_OK);
    EXPECT_TRUE(one.Sink().WaitFor("disconnected"));
    EXPECT_TRUE(events_.WaitFor("disconnected 32/2 client=1"));
    events_.answer = 0;
    ASSERT_EQ(two->Send(Bstr(kStatus)), Platform::S_OK);
    EXPECT_TRUE(events_.WaitFor(std::string("message 32/2 client=2 ") + kStatus));
    EXPECT_TRUE(Connected(two));

    // A second instance hands over through the module's own server.
    PipeClient second;
    Connect(second, "Morvik.Rules.Rules");
    EXPECT_TRUE(events_.WaitFor("connected 3/2 client=1"));

    ASSERT_EQ(two->Close(), Platform::S_OK);
    EXPECT_TRUE(events_.WaitFor("disconnected 32/2 client=2"));
    EXPECT_FALSE(endpoint_.IsPeerConnected(Rules::kPeerConsole));

    const std::string text = LogText();
    for (const char* line : {"Creating communication pipes.", "Loading pipe servers.",
                             "Connecting pipe clients.", "Routing message not xml",
                             "Send message to all: <Message>", "Send message to [2]: <Message>", "Code: 5"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST_F(EndpointTest, TheAgentCoresPipeIsDroppedOnOneReconnectedByTheTimerAndQueuedForWhileDown) {
    PipeServer core;
    ASSERT_EQ(core->SetName(Bstr("Morvik.Agent.Rules")), Platform::S_OK);
    // The core has to listen before StartPipes, which connects to it at once; no timer tick is
    // needed for the first connection.
    ASSERT_EQ(core->Start(), Platform::S_OK);
    endpoint_.StartPipes();
    ASSERT_TRUE(core.Sink().WaitFor("connected 1"));
    EXPECT_TRUE(endpoint_.IsPeerConnected(Rules::kPeerAgentCore));

    EXPECT_EQ(endpoint_.SendToProduct(Status(), Rules::kPeerAgentCore, -1), 1u);
    EXPECT_TRUE(core.Sink().WaitFor(std::string("message 1 ") + kStatus));

    events_.answer = 1;
    ASSERT_EQ(core->SendTo(1, Bstr(kStatus)), Platform::S_OK);
    // The core is reached over a single client pipe, so its events carry client -1 instead of a
    // number.
    EXPECT_TRUE(events_.WaitFor(std::string("message 31/1 client=-1 ") + kStatus));
    EXPECT_TRUE(core.Sink().WaitFor("disconnected 1"));
    EXPECT_TRUE(events_.WaitFor("disconnected 31/1 client=-1"));
    EXPECT_FALSE(endpoint_.IsPeerConnected(Rules::kPeerAgentCore));
    // Set back before the reconnection, so that a later message would not drop the pipe again.
    events_.answer = 0;

    endpoint_.OnTimer(5); // not the endpoint's timer: nothing
    endpoint_.OnTimer(Rules::CMorvikIPC::kTimerId);
    // The core's server gives the new connection a new number, which tells it apart from the
    // first.
    EXPECT_TRUE(core.Sink().WaitFor("connected 2"));
    EXPECT_TRUE(endpoint_.IsPeerConnected(Rules::kPeerAgentCore));

    // The core goes: what is sent meanwhile waits in its queue file.
    core.Release();
    // The drop above already recorded this line once, so the second occurrence is the one to wait
    // for.
    ASSERT_TRUE(events_.WaitFor("disconnected 31/1 client=-1", 2));
    // Gives 1 for a queued message as well, so the result does not prove delivery.
    EXPECT_EQ(endpoint_.SendToProduct(Status(), Rules::kPeerAgentCore, -1), 1u);
    std::vector<std::string> queued;
    Rules::DrainQueue(Rules::kPeerAgentCore, [&](const XmlElement& message, const PeerRef&, std::int32_t) {
        queued.push_back(message.Child("Data").Serialise());
    });
    ASSERT_EQ(queued.size(), 1u);
    // A queue file adds TimeStamp and Product beside Data, so just the Data element is compared.
    EXPECT_EQ(queued[0], Status().Child("Data").Serialise());
}

TEST_F(EndpointTest, WithoutPipeOrIndexNothingHappensAndNothingIsLogged) {
    endpoint_.StartPipes(); // no log set
    // An event from a source that is not one of the endpoint's pipes.
    endpoint_.OnServerMessage(reinterpret_cast<COM::CPipeMultiServer*>(&events_), 1, kStatus);
    endpoint_.OnClientConnected(reinterpret_cast<COM::CPipeMultiServer*>(&events_), 1);
    endpoint_.OnPipeDisconnected(reinterpret_cast<COM::CPipeSimple*>(&events_));
    EXPECT_TRUE(events_.Lines().empty());

    // A product without a pipe: neither sent nor queued.
    EXPECT_EQ(endpoint_.SendToProduct(Status(), 7, -1), 0u);
    EXPECT_FALSE(endpoint_.IsPeerConnected(7));
    int queued = 0;
    // The agent core's queue is drained too, to show that the message for product 7 did not end up
    // there.
    for (std::uint32_t product : {7u, 31u})
        Rules::DrainQueue(product, [&](const XmlElement&, const PeerRef&, std::int32_t) { ++queued; });
    EXPECT_EQ(queued, 0);
}

} // namespace
