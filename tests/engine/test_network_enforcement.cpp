// Network rules enforced end to end on both families: a package's port and
// address rules reach the packet filter (NT) or the transport-filter device
// (9x), both enforcing with the same checks on the simulated adapter; a frame
// to a blocked port and a web request for a blocked host are dropped and
// reported to the engine; on the 9x family a line that the device queues
// reaches the engine through the client's poll.
#include "agent/layout.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "support/files.h"
#include "support/frames.h"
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
using namespace TestSupport::Frames;

namespace {

class ReportingRules : public Rules::CRules {
public:
    void OnDriverMessage(const char* event) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            reports_.emplace_back(event);
        }
        CRules::OnDriverMessage(event);
    }
    // The reports once there are at least count of them (or 10 s have passed).
    std::vector<std::string> Reports(std::size_t count) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (reports_.size() >= count)
                    return reports_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard<std::mutex> guard(lock_);
        return reports_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> reports_;
};

// True once the file holds a line with both texts (within 5 s).
bool Eventually(const fs::path& file, const std::string& scope, const std::string& end) {
    for (int i = 0; i < 50; ++i) {
        std::string text = TestSupport::ReadBytes(file);
        std::size_t at = text.find(end);
        if (at != std::string::npos && text.rfind(scope, at) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string Hex(const Bytes& frame) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : frame) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

} // namespace

TEST(NetworkEnforcement, BothFamiliesDropAndReportWhatTheRulesRefuse) {
    for (const char* family : {"NT", "9x"}) {
        SCOPED_TRACE(family);
        TestSupport::TempRoot root;
        auto init = RunRulesctl(root.Path(), {"init", "--family", family, "--computer", "WS01"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        TestSupport::WriteBytes(root / "work/rules.rls",
                                "[PARAMETERS]\r\nVERSION=1.0\r\n[BLOCKEDPORTS]\r\n"
                                "*_PC=23\r\n[BLOCKEDIPS]\r\n*_PC=*.GAMES.EXAMPLE\r\n");
        fs::create_directories(root / "drives/c/Incoming");
        auto made = RunRulesctl(root.Path(),
                                {"package", (root / "work/rules.rls").string(), "-o",
                                 (root / "drives/c/Incoming/rules.zip").string()},
                                "package");
        ASSERT_EQ(made.code, 0) << made.err;
        {
            ReportingRules engine;
            engine.Start();
            engine.ProcessRulesFile("C:\\Incoming\\rules.zip");
            auto frame = [&](const Bytes& bytes) {
                return RunRulesctl(root.Path(), {"device", "frame", "--out", Hex(bytes)}, "frame");
            };
            EXPECT_EQ(frame(Ipv4(Tcp(40000, 23, ""))).out, "dropped\n");
            EXPECT_EQ(frame(Ipv4(Tcp(40000, 80, ""))).out, "passed\n");
            EXPECT_EQ(frame(Ipv6(Tcp(40000, 80, Get("/", "www.games.example")))).out, "dropped\n");
            std::vector<std::string> expected = {"101|1|23|23\n",
                                                 "100|1|*.GAMES.EXAMPLE|www.games.example\n"};
            if (std::string(family) == "9x") {
                auto event = RunRulesctl(
                    root.Path(), {"device", "cnfltr-event", "100|1|*.GAMES.EXAMPLE|www.injected.example"},
                    "event");
                EXPECT_EQ(event.code, 0) << event.out << event.err;
                expected.push_back("100|1|*.GAMES.EXAMPLE|www.injected.example\n");
            }
            EXPECT_EQ(engine.Reports(expected.size()), expected);
            // The audit writer recorded them: BLOCKEDPORTS and BLOCKEDIPS, machine scope.
            EXPECT_TRUE(
                Eventually(root / "drives/c/Program Files/Morvik/Audit/Audit4.arl", "|0|", "|23\r\n"));
            EXPECT_TRUE(Eventually(root / "drives/c/Program Files/Morvik/Audit/Audit6.arl", "|0|",
                                   std::string(family) == "9x" ? "|www.injected.example\r\n"
                                                               : "|www.games.example\r\n"));
            engine.Stop();
        }
        // Nothing filters once the agent has stopped.
        EXPECT_EQ(
            RunRulesctl(root.Path(), {"device", "frame", "--out", Hex(Ipv4(Tcp(40000, 23, "")))}, "after")
                .code,
            1);
    }
    Rules::ReloadInstallationLayout();
}
