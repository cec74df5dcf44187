// The engine with its pipes: opened at start, closed at stop, a violation sent
// to the console connector, and a package applied for the logged-on user while
// the console connector is there.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "platform/sockets/pipes.h"
#include "support/files.h"
#include "support/pipe_objects.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Common::CAnsiString;
using TestSupport::Bstr;
using TestSupport::PipeClient;

namespace {

class AnnouncingEngine : public Rules::CRules {
public:
    // Console clients the engine's server has taken: a client's Connect
    // returns before the server has it, and a message sent to all before
    // then does not reach it.
    std::atomic<int> consoles{0};

    void OnConnected(const Rules::PeerRef& peer, std::int32_t client) override {
        if (peer.product == Rules::kPeerConsole)
            ++consoles;
        Rules::CRules::OnConnected(peer, client);
    }

protected:
    CAnsiString AuditEvent(const CAnsiString& event) override {
        return event.StartsWith("200") ? CAnsiString("Opening C:\\GAMES\\X.EXE is not allowed.")
                                       : CAnsiString();
    }
};

class PipedMachine {
public:
    PipedMachine() {
        root.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
        ::chmod((root / "secrets.ini").c_str(), 0600);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n");
        fs::create_directories(root / "drives/c/WINDOWS");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        EXPECT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
        Platform::CoInitialize(nullptr);
        engine = std::make_unique<AnnouncingEngine>();
        engine->Start();
    }
    ~PipedMachine() {
        if (!stopped)
            engine->Stop();
        engine.reset();
        Platform::CoUninitialize();
        Rules::ReloadInstallationLayout();
    }

    // A console client, once the engine counts it.
    void ConnectConsole(PipeClient& console) {
        const int before = engine->consoles;
        ASSERT_EQ(console->SetName(Bstr("Morvik.Rules.Center")), Platform::S_OK);
        ASSERT_EQ(console->Connect(), Platform::S_OK);
        for (int i = 0; i < 1000 && engine->consoles == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(engine->consoles, before);
        ASSERT_TRUE(engine->Ipc().IsPeerConnected(Rules::kPeerConsole));
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }

    TestSupport::TempRoot root;
    std::unique_ptr<AnnouncingEngine> engine;
    bool stopped = false;
};

TEST(EnginePipes, StartOpensThemAViolationReachesEveryConsoleClientAndStopClosesThem) {
    PipedMachine machine;
    for (const char* pipe : {"morvik.rules.center", "morvik.rules.rules"})
        EXPECT_TRUE(fs::exists(Platform::PipesFolder() / pipe)) << pipe;
    PipeClient one;
    PipeClient two;
    machine.ConnectConsole(one);
    machine.ConnectConsole(two);

    machine.engine->OnDriverMessage("200|*|C:\\GAMES\\X.EXE");
    const std::string expected =
        "message <Message><Header><Source>3</Source><Destination>32</Destination></Header>"
        "<Data><Action ID=\"32002\"><Message>Opening C:\\GAMES\\X.EXE is not allowed."
        "</Message><Level>3</Level></Action></Data></Message>";
    EXPECT_TRUE(one.Sink().WaitFor(expected));
    EXPECT_TRUE(two.Sink().WaitFor(expected));

    machine.engine->Stop();
    machine.stopped = true;
    EXPECT_TRUE(one.Sink().WaitFor("disconnected"));
    EXPECT_FALSE(fs::exists(Platform::PipesFolder() / "morvik.rules.center"));
    const std::string log = machine.Log();
    for (const char* line : {"Creating communication pipes.", "Loading pipe servers.",
                             "Connecting pipe clients.", "Send message to all: <Message>"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// A package's settings are applied for the current user (the saved settings
// read again, user part included) when the console connector is there, and
// for the machine alone when it is not.
TEST(EnginePipes, APackageIsAppliedForTheUserWhileTheConsoleConnectorIsThere) {
    for (bool console : {true, false}) {
        SCOPED_TRACE(console ? "console connected" : "no console");
        PipedMachine machine;
        PipeClient client;
        if (console)
            machine.ConnectConsole(client);
        TestSupport::WriteBytes(machine.root / "work/Rules.rls",
                                "[PARAMETERS]\r\nVERSION=2.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n");
        const fs::path zip = machine.root / "drives/c/In/rules.zip";
        fs::create_directories(zip.parent_path());
        ASSERT_EQ(TestSupport::Shell((TestSupport::BinDir() / "rulesctl").string() + " package " +
                                     (machine.root / "work/Rules.rls").string() + " -o '" + zip.string() +
                                     "'"),
                  0);
        machine.engine->ProcessRulesFile("C:\\In\\rules.zip");
        const std::string log = machine.Log();
        const std::size_t processed = log.find("Processing file [C:\\In\\rules.zip]");
        ASSERT_NE(processed, std::string::npos) << log;
        EXPECT_EQ(log.find("Reading saved policies.", processed) != std::string::npos, console) << log;
    }
}

// What the engine takes from whom: the pipe decides the product, the
// Destination must be the engine, and an action its product does not send is
// ignored; only a product outside 3, 31 and 32 makes the endpoint drop the
// connection.
TEST(EnginePipes, MessagesOutsideTheirPeersActionsAreIgnored) {
    PipedMachine machine;
    const auto message = [](int destination, int action, const std::string& data) {
        return "<Message><Header><Source>32</Source><Destination>" + std::to_string(destination) +
               "</Destination></Header><Data><Action ID=\"" + std::to_string(action) + "\">" + data +
               "</Action></Data></Message>";
    };
    const std::string file = "<Product>3</Product><File>C:\\In\\rules.zip</File>";
    const struct {
        const char* why;
        std::uint32_t product;
        std::string text;
        std::int32_t result;
    } cases[] = {
        {"set with Destination 31", Rules::kPeerConsole, message(31, 3003, ""), 0},
        {"a product file from the console", Rules::kPeerConsole, message(3, 10, file), 0},
        {"set from the agent core", Rules::kPeerAgentCore, message(3, 3003, ""), 0},
        {"a product file of Product 2", Rules::kPeerAgentCore,
         message(3, 10, "<Product>2</Product><File>C:\\In\\rules.zip</File>"), 0},
        {"an unknown action", Rules::kPeerConsole, message(3, 3999, ""), 0},
        {"an unknown product", 7, message(3, 3003, ""), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(machine.engine->OnMessage(Rules::ParseMessage(c.text), Rules::PeerRef{c.product, 0}, 1),
                  c.result);
    }
    // Nothing was processed, set or reset.
    const std::string log = machine.Log();
    for (const char* line : {"Processing file", "* SET POLICIES *", "* RESET POLICIES *"})
        EXPECT_EQ(log.find(line), std::string::npos) << line << " in\n" << log;
    EXPECT_EQ(machine.engine->LastPolicyStatus(), 0);
}

} // namespace
