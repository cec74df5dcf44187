// File rules enforced end to end: a package's FILEOPENING rule reaches the
// simulated file driver through the NT client, an access to a matching file is
// refused and reported, an excluded one allowed, and a newer package without
// the rule lets the access through again; and the refused access on its way
// to the user's console, through the audit file and the report to the agent core.
// And the same rules on the host's own file system through the fanotify backend:
// opening refused, creation and deletion undone, each with its audit line.
#include "agent/layout.h"
#include "agent/products.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "platform/messages/window.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scratch_fs.h"
#include "support/temp_root.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
    // ownFileSystem: drive C: on a file system of the test's own (for the fanotify
    // backend, which marks the whole file system of a drive).
    explicit FileEnforcementTest(bool ownFileSystem = false) {
        if (ownFileSystem)
            scratch = std::make_unique<TestSupport::ScratchFileSystem>(root / "drives/c");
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
    std::unique_ptr<TestSupport::ScratchFileSystem> scratch;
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

class FanotifyEnforcementTest : public FileEnforcementTest {
protected:
    FanotifyEnforcementTest() : FileEnforcementTest(true) {}
};

TEST_F(FanotifyEnforcementTest, FileRulesHoldOnTheHostAndEachRefusalHasItsAuditLine) {
    int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (probe < 0)
        GTEST_SKIP() << "the kernel refuses fanotify here";
    close(probe);
    if (!scratch->Mounted())
        GTEST_SKIP() << scratch->WhyNot();
    fs::path c = root / "drives/c";
    TestSupport::WriteBytes(c / "Secret/report.doc", "secret");
    TestSupport::WriteBytes(c / "Keep/plan.doc", "plan");
    fs::create_directories(c / "Inbox");
    root.WriteFile("machine.ini", root.ReadFile("machine.ini") + "\r\n[Drivers]\r\nFiles=fanotify\r\n");
    Platform::ReloadMachineFacts();
    const std::string package = Package("host", "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n"
                                                "*_PC=C:\\SECRET\\*.DOC\r\n[FILECREATION]\r\n"
                                                "*_PC=C:\\INBOX\\*.MP3\r\n[FILEDELETION]\r\n"
                                                "*_PC=C:\\KEEP\\*.DOC\r\n");
    ReportingRules engine;
    engine.Start();
    engine.ProcessRulesFile(package);
    auto sh = [](const std::string& command) { return TestSupport::Shell(command + " 2>/dev/null"); };
    EXPECT_NE(sh("cat '" + (c / "Secret/report.doc").string() + "'"), 0);
    EXPECT_EQ(sh("echo x > '" + (c / "Inbox/song.mp3").string() + "' && rm '" +
                 (c / "Keep/plan.doc").string() + "'"),
              0);
    const std::vector<std::string> expected = {"202|*|C:\\Secret\\report.doc\n",
                                               "201|*|C:\\Inbox\\song.mp3\n", "203|*|C:\\Keep\\plan.doc\n"};
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(engine.lock);
            if (engine.reports.size() >= expected.size())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> guard(engine.lock);
        for (const auto& line : expected)
            EXPECT_NE(std::find(engine.reports.begin(), engine.reports.end(), line), engine.reports.end())
                << line;
    }
    EXPECT_FALSE(fs::exists(c / "Inbox/song.mp3"));
    EXPECT_EQ(root.ReadFile("drives/c/Keep/plan.doc"), "plan");
    for (const auto& line : expected)
        EXPECT_NE(Log().find("\t" + line), std::string::npos) << Log();
    engine.Stop();
    EXPECT_EQ(sh("cat '" + (c / "Secret/report.doc").string() + "' >/dev/null"), 0) << "nothing stays marked";
}
