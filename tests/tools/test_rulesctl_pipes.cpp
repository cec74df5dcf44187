// rulesctl on the agent's pipes: the console connector, the hand-over of a
// package and the agent core, against an engine started in this process.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "ipc/queue.h"
#include "platform/machine/os_version.h"
#include "platform/sockets/pipes.h"
#include "support/files.h"
#include "support/pipe_objects.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Common::CAnsiString;
using TestSupport::RunRulesctl;

namespace {

// Runs rulesctl as a child process against an engine living in the test process, with both working
// on one temporary root. The fixture lays out that root; a test that needs the engine starts it
// first, then hands it rules through Deliver, which returns once they are stored. From there the
// tests compare what rulesctl prints with what the engine holds in its stores, counters and log.
// The subclassed engine counts applier runs and turns file events into predictable message texts.
// The last test starts no engine and plays the rules module itself, through a pipe client.
class AnnouncingEngine : public Rules::CRules {
public:
    // Atomic, so that the test thread may read it even while an applier runs on another thread.
    std::atomic<int> appliersRun{0};

protected:
    std::uint32_t RunApplier(std::size_t slot) override {
        ++appliersRun;
        return Rules::CRules::RunApplier(slot);
    }
    // The prefix "200|*|" is six characters long, so substr(6) leaves the path:
    // "200|*|C:\GAMES\A.EXE" becomes Refused "C:\GAMES\A.EXE". with the quotes in it. Other events
    // give an empty text.
    CAnsiString AuditEvent(const CAnsiString& event) override {
        // One text per file, so that each is announced.
        return event.StartsWith("200|*|") ? CAnsiString("Refused \"" + event.str().substr(6) + "\".")
                                          : CAnsiString();
    }
};

// A root laid out by rulesctl init (which registers the pipe library).
class PipeTools : public ::testing::Test {
protected:
    void SetUp() override {
        auto init = RunRulesctl(scratch_.Path(), {"init", "--computer", "WS01"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    void TearDown() override {
        if (engine_) {
            engine_->Stop();
            engine_.reset();
        }
        Rules::ReloadInstallationLayout();
    }
    void StartEngine() {
        engine_ = std::make_unique<AnnouncingEngine>();
        engine_->Start();
    }
    // Hands the running agent a package of these rules and waits until it is stored.
    void Deliver(const std::string& rules, const char* version) {
        auto sent = TestSupport::SendRulesPackage(scratch_.Path(), rules);
        ASSERT_EQ(sent.code, 0) << sent.err;
        ASSERT_TRUE(Eventually([&] { return engine_->AppliedVersion() == version; }))
            << engine_->AppliedVersion().str();
    }
    // The states of the FILEOPENING entries, "TEXT=state" in store order.
    std::string OpeningStates() {
        Common::CScopedLock lock(engine_->Lock());
        std::string states;
        for (const auto& [text, entry] : engine_->Stores().Slot(Rules::CRules::kApplyFileOpening))
            states += std::string(text) + "=" + std::to_string(entry.state) + " ";
        return states;
    }
    template <class Predicate>
    static bool Eventually(Predicate predicate) {
        for (int i = 0; i < 2000 && !predicate(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return predicate();
    }

    // Declared before the engine and so destroyed after it: the root outlives whatever still uses
    // its files.
    TestSupport::TempRoot scratch_;
    std::unique_ptr<AnnouncingEngine> engine_;
};

// No engine is started here. C:\x.zip is never created either, yet the error expected from
// send-file is the one about the agent.
TEST_F(PipeTools, TheConsoleAgainstAStoppedAgentSaysSo) {
    const std::vector<std::vector<std::string>> commands = {{"console", "logon", "--name", "jdoe"},
                                                            {"console", "set"},
                                                            {"console", "watch"},
                                                            {"send-file", "C:\\x.zip"}};
    for (const auto& command : commands) {
        auto result = RunRulesctl(scratch_.Path(), command, "stopped");
        EXPECT_EQ(result.code, 1) << command[1];
        EXPECT_NE(result.err.find("the agent is not running"), std::string::npos) << result.err;
    }
}

TEST_F(PipeTools, SendFileMakesTheRunningAgentTakeThePackage) {
    StartEngine();
    // The checks are those inside Deliver: both commands succeed and the engine comes to report
    // 4.0.
    Deliver("[PARAMETERS]\r\nVERSION=4.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n", "4.0");
}

// Logon, set and reset as the console connector sends them, each answered
// with the policy status.
TEST_F(PipeTools, TheConsoleLogsOnSetsAndResetsAndHearsThePolicyStatus) {
    StartEngine();
    // Takes its arguments by value because it puts "console" in front of them. It uses EXPECT,
    // since a fatal assertion cannot stand in a function that returns a value.
    const auto console = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "console");
        auto result = RunRulesctl(scratch_.Path(), args, "console");
        EXPECT_EQ(result.code, 0) << result.err;
        return result.out;
    };
    // Nothing applied yet: the answer says 0, the engine remembers 2.
    EXPECT_EQ(console({"reset"}), "3000 from 3 to 32: Version=0.0.0 Status=0\n");
    EXPECT_EQ(engine_->LastPolicyStatus(), 2);

    Deliver("[PARAMETERS]\r\nVERSION=4.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n"
            "jdoe_USER=c:\\jdoe\\*.exe\r\nbob_USER=c:\\bob\\*.exe\r\n",
            "4.0");
    // Before a logon only the *_PC rule has an entry; those of jdoe and bob are absent. The store
    // keeps the patterns in upper case.
    EXPECT_EQ(OpeningStates(), "C:\\GAMES\\*.EXE=1 ");
    EXPECT_EQ(console({"logon", "--name", "jdoe", "--domain", "OFFICE", "--session", "2"}),
              "3000 from 3 to 32: Version=4.0 Status=1\n");
    // The logon adds the entry of jdoe and leaves out the one of bob, who did not log on.
    EXPECT_EQ(OpeningStates(), "C:\\GAMES\\*.EXE=1 C:\\JDOE\\*.EXE=1 ");
    EXPECT_EQ(engine_->CurrentUser().domain, "OFFICE");
    EXPECT_EQ(engine_->ReadEncodedValue(engine_->LastUserKey(), "Name"), "jdoe");

    // Everything is active already: the appliers do not run again.
    const int before = engine_->appliersRun;
    EXPECT_EQ(console({"set"}), "3000 from 3 to 32: Version=4.0 Status=1\n");
    EXPECT_EQ(engine_->appliersRun, before);

    EXPECT_EQ(console({"reset"}), "3000 from 3 to 32: Version=4.0 Status=2\n");
    EXPECT_GT(engine_->appliersRun, before);
    // A reset keeps both entries and only turns their state from 1 to 0. The set that follows can
    // thus bring them back without a new package or logon.
    EXPECT_EQ(OpeningStates(), "C:\\GAMES\\*.EXE=0 C:\\JDOE\\*.EXE=0 ");
    EXPECT_EQ(console({"set"}), "3000 from 3 to 32: Version=4.0 Status=1\n");
    EXPECT_EQ(OpeningStates(), "C:\\GAMES\\*.EXE=1 C:\\JDOE\\*.EXE=1 ");
    EXPECT_EQ(engine_->LastPolicyStatus(), 1);
    const std::string log =
        TestSupport::ReadBytes(scratch_ / "drives/c/Program Files/Morvik/Agent/Rules.log");
    for (const char* line : {"* USER LOGON *", "* SET POLICIES *", "* RESET POLICIES *"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The password is read from standard input, answered 1 or 0, and neither the
// offered nor the stored text reaches a log.
TEST_F(PipeTools, ThePasswordCheckAnswersAndLogsNoPassword) {
    StartEngine();
    const auto check = [&](const std::string& password) {
        auto result =
            TestSupport::RunProgram(scratch_.Path(),
                                    {"/bin/sh", "-c", "printf '%s\\n' \"$0\" | \"$1\" console password",
                                     password, TestSupport::RulesctlPath()},
                                    "password");
        EXPECT_EQ(result.code, 0) << result.err;
        return result.out;
    };
    // None stored yet.
    EXPECT_EQ(check("Tr0ub4dor&3"), "3002 from 3 to 32: Status=0\n");
    // A wrong password holds the next check of the same user back for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(Rules::PasswordHoldOff::HoldMs(1)));
    Deliver("[PARAMETERS]\r\nVERSION=4.0\r\nPASSWORD=Tr0ub4dor&3\r\n", "4.0");
    EXPECT_EQ(check("Tr0ub4dor&3"), "3002 from 3 to 32: Status=1\n");
    EXPECT_EQ(check("wr0ng-horse"), "3002 from 3 to 32: Status=0\n");
    EXPECT_EQ(check(""), "3002 from 3 to 32: Status=0\n");

    std::size_t logs = 0;
    for (const auto& file : fs::recursive_directory_iterator(scratch_.Path())) {
        const std::string extension = file.path().extension().string();
        if (extension != ".log" && extension != ".arl")
            continue;
        ++logs;
        const std::string text = TestSupport::ReadBytes(file.path());
        EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << file.path();
        EXPECT_EQ(text.find("wr0ng-horse"), std::string::npos) << file.path();
        if (file.path().filename() == "Rules.log") {
            EXPECT_NE(text.find("Invalid password."), std::string::npos);
        }
    }
    EXPECT_GT(logs, 0u);
}

TEST_F(PipeTools, WatchPrintsTheViolationMessagesAsTheyCome) {
    StartEngine();
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"console", "watch", "--count", "1", "--timeout", "30"};
        if (json)
            args.push_back("--json");
        TestSupport::ProcessResult watched;
        std::thread watcher([&] { watched = RunRulesctl(scratch_.Path(), args, "watch"); });
        // The event is raised only once the console is connected, so that the watcher is there to
        // receive it.
        ASSERT_TRUE(Eventually([&] { return engine_->Ipc().IsPeerConnected(Rules::kPeerConsole); }));
        // Each pass names another file, so its text differs from the one announced before.
        engine_->OnDriverMessage(json ? "200|*|C:\\GAMES\\B.EXE" : "200|*|C:\\GAMES\\A.EXE");
        // The thread writes its result into watched, which may be read only after this join.
        watcher.join();
        EXPECT_EQ(watched.code, 0) << watched.err;
        EXPECT_EQ(watched.out,
                  json ? "{\"kind\":32002,\"source\":3,\"destination\":32,"
                         "\"Message\":\"Refused \\\"C:\\\\GAMES\\\\B.EXE\\\".\",\"Level\":\"3\"}\n"
                       : "32002 from 3 to 32: Message=Refused \"C:\\GAMES\\A.EXE\". Level=3\n");
        // Waits for the first console to be gone; otherwise the next pass could take the old
        // connection for its own watcher.
        ASSERT_TRUE(Eventually([&] { return !engine_->Ipc().IsPeerConnected(Rules::kPeerConsole); }));
    }
}

TEST_F(PipeTools, AMessageInTheMachinesCodePageReachesTheConsoleAsItsCharacters) {
    struct Case {
        const char* codePage; // the [System] CodePage line, or none
        const char* path;     // the 8-bit text in the message
    } cases[] = {
        {"", "C:\\CAF\xC9\\\x80.EXE"}, // Windows-1252 by default
        {"CodePage=1252\n", "C:\\CAF\xC9\\\x80.EXE"},
        {"CodePage=65001\n", "C:\\CAF\xC3\x89\\\xE2\x82\xAC.EXE"}, // UTF-8 input stays possible
    };
    const std::string machine = TestSupport::ReadBytes(scratch_ / "machine.ini");
    const std::size_t system = machine.find("[System]\n");
    ASSERT_NE(system, std::string::npos) << machine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        std::string edited = machine;
        edited.insert(system + 9, c.codePage);
        TestSupport::WriteBytes(scratch_ / "machine.ini", edited);
        Platform::ReloadMachineFacts();
        StartEngine();
        TestSupport::ProcessResult watched;
        std::thread watcher([&] {
            watched = RunRulesctl(scratch_.Path(), {"console", "watch", "--count", "1", "--timeout", "30"},
                                  "watch");
        });
        ASSERT_TRUE(Eventually([&] { return engine_->Ipc().IsPeerConnected(Rules::kPeerConsole); }));
        engine_->OnDriverMessage((std::string("200|*|") + c.path).c_str());
        watcher.join();
        EXPECT_EQ(watched.code, 0) << watched.err;
        // The console shows the characters (printed in UTF-8): É and the euro sign.
        EXPECT_EQ(watched.out,
                  "32002 from 3 to 32: Message=Refused \"C:\\CAF\xC3\x89\\\xE2\x82\xAC.EXE\". Level=3\n");
        engine_->Stop();
        engine_.reset();
    }
}

TEST_F(PipeTools, CorePrintsItsQueueThenWhatComes) {
    Common::CXMLMessage note;
    note.message = "queued while down";
    note.level = 3;
    // Queued before the core starts, so the first of its two counted messages comes from the queue
    // and the second through the pipe.
    Rules::QueueMessage(Rules::kPeerAgentCore, Rules::BuildMessage(Rules::kPeerRules, Rules::kPeerAgentCore,
                                                                   Common::kMessageUserMessage, &note));
    TestSupport::ProcessResult core;
    std::thread runner([&] {
        core = RunRulesctl(scratch_.Path(), {"core", "--count", "2", "--timeout", "30"}, "core");
    });
    // The core runs in another process; the client connects only after the pipe's entry has
    // appeared.
    ASSERT_TRUE(Eventually([] { return fs::exists(Platform::PipesFolder() / "morvik.agent.rules"); }));
    ASSERT_TRUE(Platform::Succeeded(Platform::CoInitialize(nullptr)));
    {
        // The block releases the client before CoUninitialize. The join stands inside it, so the
        // client exists until the core has ended.
        TestSupport::PipeClient module;
        ASSERT_EQ(module->SetName(TestSupport::Bstr("Morvik.Agent.Rules")), Platform::S_OK);
        ASSERT_EQ(module->Connect(), Platform::S_OK);
        ASSERT_EQ(
            module->Send(TestSupport::Bstr("<Message><Header><Source>3</Source><Destination>31</Destination>"
                                           "</Header><Data><Action ID=\"7\"><Report>r.zip</Report></Action>"
                                           "</Data></Message>")),
            Platform::S_OK);
        runner.join();
    }
    Platform::CoUninitialize();
    EXPECT_EQ(core.code, 0) << core.err;
    EXPECT_EQ(core.out,
              "32002 from 3 to 31: Message=queued while down Level=3\n7 from 3 to 31: Report=r.zip\n");
    // Printing the queued message also used up the queue: its file is gone.
    EXPECT_FALSE(fs::exists(scratch_ / "drives/c/Program Files/Morvik/CORE.xad"));
}

} // namespace
