// File rules enforced end to end: a package's FILEOPENING rule reaches the
// simulated file driver through the NT client, an access to a matching file is
// refused and reported, an excluded one allowed, and a newer package without
// the rule lets the access through again.
#include "agent/layout.h"
#include "engine/rules.h"
#include "platform/os_version.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::RunRulesctl;

namespace {

class ReportingRules : public Rules::CRules {
public:
    std::mutex lock;
    std::vector<std::string> reports;

    void OnDriverMessage(const char* event) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            reports.emplace_back(event);
        }
        CRules::OnDriverMessage(event);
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
