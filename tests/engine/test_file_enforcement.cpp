// File rules enforced end to end: a package's FILEOPENING rule reaches the
// simulated file driver through the NT client, an access to a matching file is
// refused and reported, an excluded one allowed, and a newer package without
// the rule lets the access through again; and the refused access on its way
// to the user's console, through the audit file and the report to the agent core.
#include "agent/layout.h"
#include "agent/products.h"
#include "engine/rules.h"
#include "platform/os_version.h"
#include "platform/window.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::RunRulesctl;

namespace {

class ReportingRules : public Rules::CRules {
public:
    std::mutex lock;
    std::vector<std::string> reports;
    std::vector<std::string> announced;
    bool sendAnnouncements = false; // on to the console connector, as the agent does

    void OnDriverMessage(const char* event) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            reports.emplace_back(event);
        }
        CRules::OnDriverMessage(event);
    }

protected:
    void AnnounceViolation(const Common::CAnsiString& message) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            announced.push_back(message.str());
        }
        if (sendAnnouncements)
            CRules::AnnounceViolation(message);
    }
};

class FileEnforcementTest : public ::testing::Test {
protected:
    FileEnforcementTest() {
        auto init = RunRulesctl(root.Path(), {"init", "--computer", "WS01"}, "init");
        EXPECT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    ~FileEnforcementTest() override { Rules::ReloadInstallationLayout(); }

    // Packages the rules text into drive C: and returns the package's Windows path.
    std::string Package(const std::string& name, const std::string& rules) {
        TestSupport::WriteBytes(root / "work" / (name + ".rls"), rules);
        fs::create_directories(root / "drives/c/Incoming");
        auto made = RunRulesctl(root.Path(),
                                {"package", (root / "work" / (name + ".rls")).string(), "-o",
                                 (root / "drives/c/Incoming" / (name + ".zip")).string()},
                                "package");
        EXPECT_EQ(made.code, 0) << made.err;
        return "C:\\Incoming\\" + name + ".zip";
    }

    // 0 allowed, 1 refused.
    int Open(const std::string& path) {
        return RunRulesctl(root.Path(), {"device", "file-access", "open", path}, "access").code;
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }

    TestSupport::TempRoot root;
};

TEST_F(FileEnforcementTest, AnOpeningRuleRefusesAndReportsUntilANewerPackageDropsIt) {
    ReportingRules engine;
    engine.Start();
    engine.ProcessRulesFile(Package("first", "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n"
                                             "*_PC=C:\\GAMES\\*.EXE|>C:\\GAMES\\TOOLS\\*\r\n"));
    EXPECT_EQ(Open("C:\\GAMES\\DOOM.EXE"), 1);
    EXPECT_EQ(Open("C:\\Games\\Tools\\MapEdit.exe"), 0);
    EXPECT_EQ(Open("C:\\WORK\\REPORT.DOC"), 0);
    {
        std::lock_guard<std::mutex> guard(engine.lock);
        EXPECT_EQ(engine.reports, std::vector<std::string>{"202|*|C:\\GAMES\\DOOM.EXE\n"});
    }
    EXPECT_NE(Log().find("\t202|*|C:\\GAMES\\DOOM.EXE\n"), std::string::npos) << Log();

    engine.ProcessRulesFile(
        Package("second", "[PARAMETERS]\r\nVERSION=2.0\r\n[FILECREATION]\r\n*_PC=*.MP3\r\n"));
    EXPECT_EQ(Open("C:\\GAMES\\DOOM.EXE"), 0);
    engine.Stop();
    // Nothing is enforced once the agent has stopped.
    EXPECT_EQ(Open("C:\\WORK\\X.MP3"), 0);
}

} // namespace

TEST_F(FileEnforcementTest, ARefusedAccessReachesTheUsersConsoleAndTheAgentCoresAuditReport) {
    TestSupport::ProcessResult core;
    std::thread coreThread([&] {
        core = RunRulesctl(root.Path(), {"core", "--once", "--wait", "60"}, "core");
    });
    const std::string windowClass = Rules::ProductWindowClass(Rules::kProductAgentCore).str();
    for (int i = 0; i < 200 && Platform::FindWindow(windowClass.c_str(), nullptr) == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ReportingRules engine;
    engine.sendAnnouncements = true;
    engine.Start();
    engine.ProcessRulesFile(Package("audited", "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n"
                                               "*_PC=C:\\GAMES\\*.EXE\r\nMESSAGE=No games at work.\r\n"));
    // The user's side: the console connector watching the agent's pipe.
    TestSupport::ProcessResult watched;
    std::thread watcher([&] {
        watched = RunRulesctl(root.Path(), {"console", "watch", "--count", "1", "--timeout", "30"}, "watch");
    });
    for (int i = 0; i < 600 && !engine.Ipc().IsPeerConnected(Rules::kPeerConsole); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Open("C:\\GAMES\\DOOM.EXE"), 1);
    watcher.join();
    EXPECT_EQ(watched.code, 0) << watched.err;
    EXPECT_NE(watched.out.find("Message=No games at work."), std::string::npos) << watched.out;
    const std::string audit = root.ReadFile("drives/c/Program Files/Morvik/Audit/Audit3.arl");
    EXPECT_EQ(audit.rfind("|0|", 0), 0u) << audit; // no user has logged on
    EXPECT_NE(audit.find("|C:\\GAMES\\DOOM.EXE\r\n"), std::string::npos) << audit;
    {
        std::lock_guard<std::mutex> guard(engine.lock);
        EXPECT_EQ(engine.announced, std::vector<std::string>{"No games at work."});
    }

    engine.OnTimer(Rules::CRules::kAuditTimerId);
    coreThread.join();
    engine.Stop();
    EXPECT_EQ(core.code, 0) << core.out << core.err;
    EXPECT_NE(core.out.find("Hand-over from product 3: "), std::string::npos) << core.out;
    EXPECT_NE(core.out.find("\\Temp\\Caps, files *.arl\n"), std::string::npos) << core.out;
    // The archive, named after the agent id, holds the report under its working name.
    EXPECT_NE(core.out.find("WS01000.arl: $WS01.arl\n    [GUID]\n"), std::string::npos) << core.out;
    EXPECT_NE(core.out.find("    PC=WS01\n"), std::string::npos) << core.out;
    const auto section = core.out.find("    [FILEOPENING]\n    0=|0|");
    ASSERT_NE(section, std::string::npos) << core.out;
    EXPECT_NE(core.out.find("|C:\\GAMES\\DOOM.EXE\n", section), std::string::npos) << core.out;
    // The agent core collected the archive.
    EXPECT_TRUE(fs::is_empty(root / "drives/c/Program Files/Morvik/Agent/Temp/Caps"));
}
