// The started engine under abuse of its pipes: a flood of messages, a frame far
// over the limit, malformed and deeply nested XML, a client that never reads
// what it is sent, and peers of other users: one on the second instance's pipe,
// an impostor of the agent core, members of the users group who would reset
// what the console sets, a flood of connections and silent 4 MiB frames.
// Afterwards the engine is still up and answers a console's password check,
// its memory and descriptors grew by a bounded amount, and no refused peer
// reached OnMessage.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "ipc/queue.h"
#include "platform/base/errors.h"
#include "platform/files/security.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/messages/window.h"
#include "platform/sockets/pipes.h"
#include "policies/entry.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/pipe_objects.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::Bstr;
using TestSupport::PipeClient;

namespace {

class CountingEngine : public Rules::CRules {
public:
    std::atomic<int> messages{0};
    std::atomic<int> fromRulesPipe{0};
    std::atomic<int> fromAgentCore{0};
    std::atomic<int> consolesGone{0};

    std::int32_t OnMessage(const Common::XmlElement& message, const Rules::PeerRef& peer,
                           std::int32_t client) override {
        ++messages;
        if (peer.product == Rules::kPeerRules)
            ++fromRulesPipe;
        if (peer.product == Rules::kPeerAgentCore)
            ++fromAgentCore;
        return Rules::CRules::OnMessage(message, peer, client);
    }
    void OnDisconnected(const Rules::PeerRef& peer, std::int32_t client) override {
        if (peer.product == Rules::kPeerConsole)
            ++consolesGone;
        Rules::CRules::OnDisconnected(peer, client);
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
    // more: further lines of machine.ini ([Security] comes last).
    explicit AbusedMachine(const std::string& more = "") {
        root.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
        ::chmod((root / "secrets.ini").c_str(), 0600);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                      "[Drivers]\nFiles=none\nNetwork=none\n[Security]\nUsersGroup=users\n" +
                                          more);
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

    // The lines of the agent's log that hold the text.
    int LogLines(const std::string& text) const {
        int count = 0;
        for (const auto& file : fs::recursive_directory_iterator(root.Path())) {
            if (file.path().filename() != "Rules.log")
                continue;
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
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

// --- Peers of other users -----------------------------------------------------

// Connects to the pipe, waiting a little while the server's queue of new
// connections is full. 0 or the code.
Platform::DWORD ConnectPatiently(const char* pipe, int* fd) {
    for (int attempt = 0;; ++attempt) {
        const Platform::DWORD error = Platform::ConnectPipe(pipe, fd);
        if (error != Platform::ERROR_PIPE_BUSY || attempt == 5000)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Drops the forked child to the user for good, able to reach /proc/self/fd.
bool Become(const TestSupport::OtherUser& user) {
    if (!TestSupport::BecomeUser(user))
        return false;
    ::prctl(PR_SET_DUMPABLE, 1);
    return true;
}

std::size_t OpenDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The peak resident set of this process since the last ResetPeak, in bytes.
std::size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

template <class Predicate>
bool Eventually(Predicate predicate, int seconds = 20) {
    for (int i = 0; i < seconds * 100 && !predicate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
}

// A group of the host besides users, to name as the console group.
std::optional<std::pair<std::string, gid_t>> SomeOtherGroup() {
    for (const char* name : {"adm", "staff", "sudo", "wheel", "daemon"})
        if (const group* entry = ::getgrnam(name))
            return std::make_pair(std::string(name), entry->gr_gid);
    return std::nullopt;
}

// A user who listens first on the agent core's pipe (in a root whose pipes/
// was opened to everyone) is never taken for the agent core: the agent refuses
// his server, sends him nothing, takes nothing of his, and queues for the core.
TEST(EngineAbuse, AnImpostorOfTheAgentCoreIsNeverConnectedTo) {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty())
        GTEST_SKIP() << why;
    AbusedMachine machine;
    TestSupport::LetOthersReach(machine.root.Path());
    const TestSupport::OtherUser user = *TestSupport::UsersGroupMember();
    const std::string package =
        "<Message><Header><Source>31</Source><Destination>3</Destination></Header><Data><Action ID=\"10\">"
        "<File>C:\\In\\Rules.zip</File><Product>3</Product></Action></Data></Message>";
    // Forked before the engine's threads run (see support/child_process.h).
    TestSupport::ChildProcess impostor([&](TestSupport::ChildProcess& parent) {
        if (!Become(user))
            return 2;
        if (parent.Receive() != 'g')
            return 3;
        int listener = -1;
        if (Platform::ListenPipe(Rules::CRulesIPC::kAgentPipe, &listener, nullptr,
                                 Platform::PipePeers::MachineUsers) != 0)
            return 4;
        // Open to everyone: the client's own check must refuse him.
        ::chmod((Platform::PipesFolder() / "morvik.agent.rules").c_str(), 0666);
        parent.Send('l');
        // The agent's connect pass comes every 10 seconds.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            return 5;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        SendFrame(fd, Wire(package));
        // The agent sent nothing before it hung up.
        char byte;
        pollfd in{fd, POLLIN, 0};
        const bool quiet = ::poll(&in, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
        parent.Send('c');
        return quiet ? 0 : 6;
    });
    machine.Start();
    const Common::CAnsiString version = machine.engine->AppliedVersion();
    ::chmod(Platform::PipesFolder().c_str(), 0777);
    impostor.Send('g');
    ASSERT_EQ(impostor.Receive(), 'l');
    ASSERT_EQ(impostor.Receive(40000), 'c');
    EXPECT_EQ(impostor.Wait(), 0);
    EXPECT_FALSE(machine.engine->Ipc().IsPeerConnected(Rules::kPeerAgentCore));
    EXPECT_EQ(machine.engine->fromAgentCore, 0);
    EXPECT_EQ(machine.engine->AppliedVersion(), version);

    Common::CXMLMessage note;
    note.message = "for the core";
    note.level = 3;
    machine.engine->Ipc().SendToProduct(
        Rules::BuildMessage(Rules::kPeerRules, Rules::kPeerAgentCore, Common::kMessageUserMessage, &note),
        Rules::kPeerAgentCore, -1);
    EXPECT_EQ(Rules::PeekQueue(Rules::kPeerAgentCore, [](auto&&...) {}), 1);
}

// On the console connector's pipe a member of the users group is heard by
// nobody: his resets, sets, logons and password checks never reach the engine
// and the refusal is logged once, not per message. A member of the console
// group is heard; a user in neither group cannot connect.
TEST(EngineAbuse, OnlyAdministratorsChangeWhatTheConsoleSets) {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty())
        GTEST_SKIP() << why;
    const auto admins = SomeOtherGroup();
    if (!admins)
        GTEST_SKIP() << "the host has no group to name as the console group";
    AbusedMachine machine("ConsoleGroup=" + admins->first + "\n");
    TestSupport::LetOthersReach(machine.root.Path());
    const TestSupport::OtherUser member = *TestSupport::UsersGroupMember(64123);
    TestSupport::OtherUser admin = *TestSupport::UsersGroupMember(64125);
    admin.groups = {admins->second};
    const TestSupport::OtherUser stranger = *TestSupport::Stranger(64124);
    const std::string control[] = {
        ConsoleMessage(Common::kMessageResetPolicies),
        ConsoleMessage(Common::kMessageSetPolicies),
        ConsoleMessage(Common::kMessageUserLogon, "<Name>mallory</Name><Domain>OFFICE</Domain>"),
        ConsoleMessage(Common::kMessagePasswordCheck, "<Password>guess</Password>"),
    };
    // Each forked before the engine's threads run.
    const auto sender = [&](const TestSupport::OtherUser& user, int rounds, const std::string* texts,
                            std::size_t count) {
        return [&, rounds, texts, count](TestSupport::ChildProcess& parent) {
            if (!Become(user))
                return 2;
            if (parent.Receive() != 'g')
                return 3;
            int fd = -1;
            if (Platform::ConnectPipe(Rules::CRulesIPC::kCenterPipe, &fd) != 0)
                return 4;
            for (int round = 0; round < rounds; ++round)
                for (std::size_t i = 0; i < count; ++i)
                    if (!SendFrame(fd, Wire(texts[i])))
                        return 5;
            parent.Receive();
            ::close(fd);
            return 0;
        };
    };
    TestSupport::ChildProcess asMember(sender(member, 25, control, std::size(control)));
    TestSupport::ChildProcess asAdmin(sender(admin, 1, control, std::size(control)));
    TestSupport::ChildProcess asStranger([&](TestSupport::ChildProcess& parent) {
        if (!Become(stranger))
            return 2;
        if (parent.Receive() != 'g')
            return 3;
        int fd = -1;
        return Platform::ConnectPipe(Rules::CRulesIPC::kCenterPipe, &fd) == Platform::ERROR_ACCESS_DENIED ? 0
                                                                                                          : 4;
    });
    machine.Start();
    ASSERT_TRUE(machine.Answers());
    ASSERT_TRUE(Eventually([&] { return machine.engine->consolesGone == 1; }));
    const int before = machine.engine->messages;
    const std::int32_t status = machine.engine->LastPolicyStatus();
    ASSERT_NE(status, 2);

    // 100 control messages, all sent before the member hangs up.
    asMember.Send('g');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asMember.Send('q');
    EXPECT_EQ(asMember.Wait(), 0);
    ASSERT_TRUE(Eventually([&] { return machine.engine->consolesGone == 2; }));
    EXPECT_EQ(machine.engine->messages, before);
    EXPECT_EQ(machine.engine->LastPolicyStatus(), status);
    EXPECT_TRUE(machine.engine->CurrentUser().name.str().empty());
    EXPECT_EQ(machine.LogLines("Refused the messages of user 64123"), 1);
    EXPECT_EQ(machine.LogLines("mallory"), 0);

    asStranger.Send('g');
    EXPECT_EQ(asStranger.Wait(), 0);

    asAdmin.Send('g');
    EXPECT_TRUE(Eventually([&] { return machine.engine->messages == before + 4; }));
    EXPECT_EQ(machine.engine->CurrentUser().name.str(), "mallory");
    asAdmin.Send('q');
    EXPECT_EQ(asAdmin.Wait(), 0);
    EXPECT_EQ(machine.LogLines("Refused the messages of user 64125"), 0);
}

// 2,000 connections from one user: all but his share are closed at accept, so
// the agent keeps its descriptors and still answers root's console and its own
// second instance.
TEST(EngineAbuse, AConnectionFloodFromOneUserLeavesTheAgentItsDescriptors) {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty())
        GTEST_SKIP() << why;
    AbusedMachine machine;
    TestSupport::LetOthersReach(machine.root.Path());
    const TestSupport::OtherUser user = *TestSupport::UsersGroupMember();
    constexpr int kFlood = 2000;
    TestSupport::ChildProcess flooder([&](TestSupport::ChildProcess& parent) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (!Become(user))
            return 2;
        if (parent.Receive() != 'g')
            return 3;
        std::vector<int> fds;
        for (int i = 0; i < kFlood; ++i) {
            int fd = -1;
            if (ConnectPatiently(Rules::CRulesIPC::kCenterPipe, &fd) != 0)
                return 4;
            fds.push_back(fd);
        }
        parent.Send('k');
        parent.Receive(60000);
        return 0;
    });
    machine.Start();
    ASSERT_TRUE(machine.Answers());
    const std::size_t before = OpenDescriptors();
    flooder.Send('g');
    ASSERT_EQ(flooder.Receive(120000), 'k');
    const std::size_t during = OpenDescriptors();
    ::testing::Test::RecordProperty("descriptors_before", std::to_string(before));
    ::testing::Test::RecordProperty("descriptors_during", std::to_string(during));
    std::printf("descriptors: %zu before, %zu with %d connections of one user\n", before, during, kFlood);
    EXPECT_LE(during, before + 64 + 8);
    EXPECT_TRUE(machine.Answers());
    PipeClient second;
    ASSERT_EQ(second->SetName(Bstr(Rules::CRulesIPC::kRulesPipe)), Platform::S_OK);
    ASSERT_EQ(second->Connect(), Platform::S_OK);
    EXPECT_TRUE(Eventually([&] { return machine.engine->Ipc().IsPeerConnected(Rules::kPeerRules); }));
    flooder.Send('q');
    EXPECT_EQ(flooder.Wait(), 0);
}

// 50 connections that each announce a 4 MiB frame and send two bytes of it: the
// agent's memory grows by far less than the 200 MiB announced, and each is
// dropped once it has rested past the frame time-out.
TEST(EngineAbuse, SilentFourMegabyteFramesCostLittleAndAreDropped) {
    const std::string why = TestSupport::WhyNoOtherUser();
    if (!why.empty())
        GTEST_SKIP() << why;
    AbusedMachine machine("[Pipes]\nFrameTimeout=2\n");
    TestSupport::LetOthersReach(machine.root.Path());
    const TestSupport::OtherUser user = *TestSupport::UsersGroupMember();
    constexpr int kSilent = 50;
    TestSupport::ChildProcess silent([&](TestSupport::ChildProcess& parent) {
        if (!Become(user))
            return 2;
        if (parent.Receive() != 'g')
            return 3;
        std::vector<int> fds;
        for (int i = 0; i < kSilent; ++i) {
            int fd = -1;
            if (ConnectPatiently(Rules::CRulesIPC::kCenterPipe, &fd) != 0)
                return 4;
            if (!SendFrame(fd, std::string("<\0", 2), Platform::kMaxPipeFrame))
                return 5;
            fds.push_back(fd);
        }
        parent.Send('a');
        int dropped = 0;
        for (int fd : fds)
            dropped += HungUpUnread(fd, 30000) ? 1 : 0;
        parent.Send(dropped == kSilent ? 'd' : 'n');
        return 0;
    });
    machine.Start();
    ASSERT_TRUE(machine.Answers());
    ResetPeak();
    const std::size_t before = ResidentBytes();
    silent.Send('g');
    ASSERT_EQ(silent.Receive(), 'a');
    EXPECT_EQ(silent.Receive(60000), 'd');
    EXPECT_EQ(silent.Wait(), 0);
    const std::size_t peak = PeakResidentBytes();
    ::testing::Test::RecordProperty("resident_before", std::to_string(before));
    ::testing::Test::RecordProperty("resident_peak", std::to_string(peak));
    std::printf("resident: %zu KiB before, %zu KiB at the peak with %d frames of 4 MiB announced\n",
                before / 1024, peak / 1024, kSilent);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak, before + (16u << 20)) << "resident " << before << " -> peak " << peak;
#endif
    EXPECT_TRUE(machine.Answers());
}

} // namespace
