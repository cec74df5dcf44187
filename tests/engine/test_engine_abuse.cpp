// The started engine under abuse of its pipes: a flood of messages, a frame far
// over the limit, malformed and deeply nested XML, a client that never reads
// what it is sent, and a peer of another user. Afterwards the engine is still
// up and answers a console's password check, its memory grew by a bounded
// amount, and the refused peer never reached OnMessage.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "platform/os_version.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/security.h"
#include "platform/window.h"
#include "policies/entry.h"
#include "support/child_process.h"
#include "support/pipe_objects.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using TestSupport::Bstr;
using TestSupport::PipeClient;

namespace {

class CountingEngine : public Rules::CRules {
public:
    std::atomic<int> messages{0};
    std::atomic<int> fromRulesPipe{0};

    std::int32_t OnMessage(const Common::XmlElement& message, const Rules::PeerRef& peer,
                           std::int32_t client) override {
        ++messages;
        if (peer.product == Rules::kPeerRules)
            ++fromRulesPipe;
        return Rules::CRules::OnMessage(message, peer, client);
    }
};

// The resident set of this process, in bytes.
std::size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Writes all the bytes to a non-blocking socket; false when the peer ends the
// connection or takes nothing for five seconds.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0)
            return false;
    }
    return true;
}

// A text as the pipes carry it: UTF-16LE (each byte of the text taken as a character).
std::string Wire(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// One frame of the pipes: the length (4 bytes, little-endian), then the bytes.
bool SendFrame(int fd, const std::string& text, std::optional<std::uint32_t> announced = std::nullopt) {
    const std::uint32_t size = announced.value_or(static_cast<std::uint32_t>(text.size()));
    const char header[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)};
    return SendAll(fd, header, sizeof header) && SendAll(fd, text.data(), text.size());
}

// Whether the server ended the connection within the time, whatever it sent before.
bool EndedByServer(int fd, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

// Whether the server shut the connection within the time, without a byte read from it.
bool HungUpUnread(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

std::string ConsoleMessage(int action, const std::string& data = "") {
    return "<Message><Header><Source>32</Source><Destination>3</Destination></Header><Data><Action ID=\"" +
           std::to_string(action) + "\">" + data + "</Action></Data></Message>";
}

class AbusedMachine {
public:
    AbusedMachine() {
        root.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
        ::chmod((root / "secrets.ini").c_str(), 0600);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                      "[Drivers]\nFiles=none\nNetwork=none\n[Security]\nUsersGroup=users\n");
        fs::create_directories(root / "drives/c/WINDOWS");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        EXPECT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
        Platform::CoInitialize(nullptr);
    }
    ~AbusedMachine() {
        if (engine)
            engine->Stop();
        engine.reset();
        Platform::CoUninitialize();
        Rules::ReloadInstallationLayout();
    }

    void Start() {
        engine = std::make_unique<CountingEngine>();
        engine->Start();
    }

    // A console that checks a password gets the engine's answer: the engine is up.
    bool Answers() {
        PipeClient console;
        if (console->SetName(Bstr(Rules::CRulesIPC::kCenterPipe)) != Platform::S_OK ||
            console->Connect() != Platform::S_OK)
            return false;
        Common::CXMLPasswordStatus refused;
        const std::string answer =
            "message " +
            Rules::SerialiseMessage(Rules::BuildMessage(Rules::kPeerRules, Rules::kPeerConsole,
                                                        Common::kMessagePasswordStatus, &refused));
        // The server takes the client a little after Connect returns; until then
        // an answer to all consoles does not reach it, so ask again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (console->Send(Bstr(ConsoleMessage(Common::kMessagePasswordCheck,
                                                  "<Password>x</Password>"))) != Platform::S_OK)
                return false;
            if (console.Sink().WaitFor(answer, 1, std::chrono::milliseconds(200)))
                return true;
        }
        return false;
    }

    TestSupport::TempRoot root;
    std::unique_ptr<CountingEngine> engine;
};

int ConnectRaw(const char* pipe) {
    int fd = -1;
    EXPECT_EQ(Platform::ConnectPipe(pipe, &fd), 0u) << pipe;
    return fd;
}

TEST(EngineAbuse, FloodsHugeFramesBadXmlAndSilentClientsLeaveTheEngineUpWithBoundedMemory) {
    AbusedMachine machine;
    machine.Start();
    ASSERT_TRUE(machine.Answers());
    const std::size_t before = ResidentBytes();
    const int base = machine.engine->messages;

    // A flood of 10,000 messages on one connection: every one is taken.
    const int flood = ConnectRaw(Rules::CRulesIPC::kCenterPipe);
    const std::string ignored = Wire(ConsoleMessage(3999));
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(SendFrame(flood, ignored)) << "message " << i;
    for (int i = 0; i < 3000 && machine.engine->messages < base + 10000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(machine.engine->messages, base + 10000);
    ::close(flood);

    // A 100 MB frame: the connection is dropped at its length, before its bytes are taken.
    const int huge = ConnectRaw(Rules::CRulesIPC::kCenterPipe);
    const std::string chunk(1 << 20, 'x');
    SendFrame(huge, chunk, 100u << 20);
    for (int i = 0; i < 99 && SendAll(huge, chunk.data(), chunk.size()); ++i) {
    }
    EXPECT_TRUE(EndedByServer(huge));
    ::close(huge);

    // Malformed and deeply nested XML, each frame within the limit and on a
    // connection of its own (the engine may drop one that sent nonsense).
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "<a>";
    std::string closedNested = "<Message>" + nested;
    for (int i = 0; i < 200000; ++i)
        closedNested += "</a>";
    closedNested += "</Message>";
    const std::string texts[] = {
        "",
        "<",
        "<Message><Header><Source>32",
        std::string("\0\xff\xfe<\x01Message>", 11),
        "<?xml version=\"1.0\"?><!DOCTYPE M [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<Message>&b;&b;&b;&b;</Message>",
        ConsoleMessage(3001, nested),
        closedNested,
        "<Message>" + std::string(Platform::kMaxPipeFrame / 2 - 20, ' ') + "</Message>",
        ConsoleMessage(32000, "<Name>" + std::string(1 << 20, 'N') + "</Name>"),
    };
    for (const std::string& text : texts) {
        const int bad = ConnectRaw(Rules::CRulesIPC::kCenterPipe);
        SendFrame(bad, Wire(text));
        ::close(bad);
    }
    // And a frame of an odd number of bytes, which is no UTF-16 text.
    const int odd = ConnectRaw(Rules::CRulesIPC::kCenterPipe);
    SendFrame(odd, "<Message/>");
    SendFrame(odd, "<M>");
    ::close(odd);

    // A console that never reads while the engine answers 2,000 password checks
    // to every console: once its socket is full, the engine gives up on it
    // (after the pipe library's send time-out) and drops it.
    const int silent = ConnectRaw(Rules::CRulesIPC::kCenterPipe);
    PipeClient asking;
    ASSERT_EQ(asking->SetName(Bstr(Rules::CRulesIPC::kCenterPipe)), Platform::S_OK);
    ASSERT_EQ(asking->Connect(), Platform::S_OK);
    const std::string check = ConsoleMessage(Common::kMessagePasswordCheck, "<Password>wrong</Password>");
    // While the engine waits on the silent one it reads nothing, so the asking
    // console's own sends may time out too: it stops at the first that does.
    for (int i = 0; i < 2000 && asking->Send(Bstr(check)) == Platform::S_OK; ++i) {
    }
    EXPECT_TRUE(HungUpUnread(silent, 20000));
    ::close(silent);

    EXPECT_TRUE(machine.Answers());
    const std::size_t after = ResidentBytes();
    // In the test's XML report (--gtest_output=xml), for the record.
    ::testing::Test::RecordProperty("resident_before", std::to_string(before));
    ::testing::Test::RecordProperty("resident_after", std::to_string(after));
    // The address sanitizer holds freed memory back (its quarantine, 256 MB),
    // so there the resident set says nothing of what the engine keeps.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after, before + (64u << 20)) << "resident " << before << " -> " << after;
#endif
}

// A peer of another user on the second instance's pipe is refused before any
// message of its reaches the engine. Needs root, to become that user.
TEST(EngineAbuse, APeerOfAnotherUserNeverReachesTheEngine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    AbusedMachine machine;
    unsigned users = 0;
    ASSERT_TRUE(Platform::UsersGroupId(&users)) << "the host has no group \"users\"";
    // The other user must reach the pipes folder below the root.
    ::chmod(machine.root.Path().c_str(), 0711);
    const std::string file = "<Message><Header><Source>3</Source><Destination>3</Destination></Header><Data>"
                             "<Action ID=\"10\"><File>C:\\In\\Rules.zip</File><Product>3</Product></Action>"
                             "</Data></Message>";
    // Forked before the engine's threads run (see support/child_process.h).
    TestSupport::ChildProcess child([&](TestSupport::ChildProcess& parent) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(users, users, users) != 0 ||
            ::setresuid(4242, 4242, 4242) != 0)
            return 2;
        if (parent.Receive() != 'g')
            return 3;
        int fd = -1;
        if (Platform::ConnectPipe(Rules::CRulesIPC::kRulesPipe, &fd) != 0)
            return 0; // refused at once
        SendFrame(fd, Wire(file));
        return EndedByServer(fd) ? 0 : 4;
    });
    machine.Start();
    child.Send('g');
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(machine.engine->fromRulesPipe, 0);
    EXPECT_TRUE(machine.Answers());
}

// A window of another process that never looks at its messages while the
// engine broadcasts a policy change: the broadcast gives up on it and the
// engine answers its consoles afterwards.
TEST(EngineAbuse, AWindowThatNeverAnswersABroadcastDoesNotHoldTheEngine) {
    AbusedMachine machine;
    // The definitions archive of the registry policies, as the package brings it.
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    machine.root.WriteFile("work/Policies.rls",
                           "[8201]\n1=REG_CREE_VAL|HKLM|Software\\Forms|Default|REG_STRING|default\n");
    Platform::ResolvedPath archive;
    ASSERT_EQ(Platform::ResolvePath(Rules::BaseFolder().Combine("Policies.rls").str(), archive), 0u);
    fs::create_directories(archive.host.parent_path());
    ASSERT_EQ(TestSupport::MakeZip(archive.host, "with zipfile.ZipFile(path, 'w') as z:\n"
                                                 "    z.write('" +
                                                     (machine.root / "work/Policies.rls").string() +
                                                     "', 'Policies.rls')\n"),
              0);
    // Forked before the engine's threads run (see support/child_process.h).
    TestSupport::ChildProcess silent([](TestSupport::ChildProcess& parent) {
        Platform::WNDCLASS record;
        record.lpfnWndProc = Platform::DefWindowProc;
        record.lpszClassName = "Test.Silent";
        Platform::RegisterClass(record);
        if (Platform::CreateWindowEx(0, "Test.Silent", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                     nullptr) == nullptr)
            return 1;
        parent.Send('r');
        parent.Receive(60000); // never looks at a message
        return 0;
    });
    ASSERT_EQ(silent.Receive(), 'r');
    machine.Start();
    machine.engine->Stores().Insert(Rules::MakeEntry(0, "POL_REG", "*", "8201", Rules::kScopeMachine));

    PipeClient console;
    ASSERT_EQ(console->SetName(Bstr(Rules::CRulesIPC::kCenterPipe)), Platform::S_OK);
    ASSERT_EQ(console->Connect(), Platform::S_OK);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(console->Send(Bstr(ConsoleMessage(Common::kMessageSetPolicies))), Platform::S_OK);
    // The policy status the set answers.
    const auto answered = [&] {
        for (const std::string& line : console.Sink().Lines())
            if (line.find("<Action ID=\"3000\">") != std::string::npos)
                return true;
        return false;
    };
    for (int i = 0; i < 2000 && !answered(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered());
    // The broadcast waits its time-out for the silent window, no more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(machine.Answers());
    silent.Send('q');
    EXPECT_EQ(silent.Wait(), 0);
}

} // namespace
