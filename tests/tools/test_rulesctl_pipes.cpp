// rulesctl on the agent's pipes: the console connector, the hand-over of a
// package and the agent core, against an engine started in this process.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "ipc/queue.h"
#include "platform/os_version.h"
#include "platform/pipes.h"
#include "support/files.h"
#include "support/pipe_objects.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Common::CAnsiString;
using TestSupport::RunRulesctl;

namespace {

class AnnouncingEngine : public Rules::CRules {
protected:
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
    template <class Predicate>
    static bool Eventually(Predicate predicate) {
        for (int i = 0; i < 2000 && !predicate(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return predicate();
    }

    TestSupport::TempRoot scratch_;
    std::unique_ptr<AnnouncingEngine> engine_;
};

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
    TestSupport::WriteBytes(scratch_ / "work/Rules.rls",
                            "[PARAMETERS]\r\nVERSION=4.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n");
    fs::create_directories(scratch_ / "drives/c/Incoming");
    auto package = RunRulesctl(scratch_.Path(),
                               {"package", (scratch_ / "work/Rules.rls").string(), "-o",
                                (scratch_ / "drives/c/Incoming/rules.zip").string()},
                               "package");
    ASSERT_EQ(package.code, 0) << package.err;

    auto sent = RunRulesctl(scratch_.Path(), {"send-file", "C:\\Incoming\\rules.zip"}, "send");
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_TRUE(Eventually([&] { return engine_->AppliedVersion() == "4.0"; }))
        << engine_->AppliedVersion().str();
}

TEST_F(PipeTools, WatchPrintsTheViolationMessagesAsTheyCome) {
    StartEngine();
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"console", "watch", "--count", "1", "--timeout", "30"};
        if (json)
            args.push_back("--json");
        TestSupport::ProcessResult watched;
        std::thread watcher([&] { watched = RunRulesctl(scratch_.Path(), args, "watch"); });
        ASSERT_TRUE(Eventually([&] { return engine_->Ipc().IsPeerConnected(Rules::kPeerConsole); }));
        engine_->OnDriverMessage(json ? "200|*|C:\\GAMES\\B.EXE" : "200|*|C:\\GAMES\\A.EXE");
        watcher.join();
        EXPECT_EQ(watched.code, 0) << watched.err;
        EXPECT_EQ(watched.out,
                  json ? "{\"kind\":32002,\"source\":3,\"destination\":32,"
                         "\"Message\":\"Refused \\\"C:\\\\GAMES\\\\B.EXE\\\".\",\"Level\":\"3\"}\n"
                       : "32002 from 3 to 32: Message=Refused \"C:\\GAMES\\A.EXE\". Level=3\n");
        ASSERT_TRUE(Eventually([&] { return !engine_->Ipc().IsPeerConnected(Rules::kPeerConsole); }));
    }
}

TEST_F(PipeTools, CorePrintsItsQueueThenWhatComes) {
    Common::CXMLMessage note;
    note.message = "queued while down";
    note.level = 3;
    Rules::QueueMessage(Rules::kPeerAgentCore, Rules::BuildMessage(Rules::kPeerRules, Rules::kPeerAgentCore,
                                                                   Common::kMessageUserMessage, &note));
    TestSupport::ProcessResult core;
    std::thread runner([&] {
        core = RunRulesctl(scratch_.Path(), {"core", "--count", "2", "--timeout", "30"}, "core");
    });
    ASSERT_TRUE(Eventually([] { return fs::exists(Platform::PipesFolder() / "morvik.agent.rules"); }));
    ASSERT_TRUE(Platform::Succeeded(Platform::CoInitialize(nullptr)));
    {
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
    EXPECT_FALSE(fs::exists(scratch_ / "drives/c/Program Files/Morvik/CORE.xad"));
}

} // namespace
