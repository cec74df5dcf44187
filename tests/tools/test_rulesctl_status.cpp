// rulesctl status and violations on a root whose agent runs, and stops: what
// they tell of the agent, its backends, its rules and the violations recorded.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = TestSupport::ProcessResult;

class StatusTest : public ::testing::Test {
protected:
    StatusTest() {
        EXPECT_EQ(Ctl({"init", "--computer", "WS01", "--addresses", "10.0.0.5"}).code, 0);
        TestSupport::WriteBytes(root_ / "work/Rules.rls",
                                "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n"
                                "[BLOCKEDPORTS]\r\n*_PC=23\r\n[INTERNET]\r\n*_USER=0108-17\r\n");
        EXPECT_EQ(
            Ctl({"package", (root_ / "work/Rules.rls").string(), "-o", (root_ / "work/rules.zip").string()})
                .code,
            0);
        EXPECT_EQ(Ctl({"take", (root_ / "work/rules.zip").string()}).code, 0);
    }
    ~StatusTest() override { Stop(); }

    Result Ctl(std::vector<std::string> args) {
        return TestSupport::RunRulesctl(root_.Path(), std::move(args));
    }

    // The agent as a service in the background, until it answers.
    void Start() {
        ASSERT_EQ(TestSupport::Shell(TestSupport::RulesctlPath() + " service run >" +
                                     (root_ / "run.out").string() + " 2>&1 &"),
                  0);
        running_ = true;
        Result ready = Ctl({"wait"});
        ASSERT_EQ(ready.code, 0) << ready.err << TestSupport::ReadBytes(root_ / "run.out");
    }
    void Stop() {
        if (running_) {
            EXPECT_EQ(Ctl({"service", "stop"}).code, 0);
        }
        running_ = false;
    }

    TestSupport::TempRoot root_;
    bool running_ = false;
};

void ExpectLines(const Result& result, std::initializer_list<const char*> lines) {
    for (const char* line : lines)
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out << result.err;
}

} // namespace

TEST_F(StatusTest, TellsWhetherTheAgentRunsAndEnforcesWhatThePackageAsks) {
    Result stopped = Ctl({"status"});
    EXPECT_EQ(stopped.code, 3) << stopped.out;
    ExpectLines(stopped,
                {"MV Agent: not running\n", "  package     1.0, taken ", "  state       not running"});

    Start();
    ASSERT_EQ(Ctl({"device", "file-access", "open", "C:\\GAMES\\X.EXE"}).code, 1);
    Result running = Ctl({"status"});
    EXPECT_EQ(running.code, 0) << running.out;
    ExpectLines(running,
                {"MV Agent: running since ", "  files       sim: loaded\n", "  network     sim: loaded\n",
                 "  entries     BLOCKEDPORTS machine 1, FILEOPENING machine 1, INTERNET machine 1\n",
                 "  web         open now; closes Mon 08:00\n", "  violations  1 recorded, the last:\n",
                 "  FILEOPENING  (no user) (machine)  C:\\GAMES\\X.EXE\n", "  state       enforcing\n"});
    Result json = Ctl({"status", "--json"});
    EXPECT_EQ(json.code, 0);
    ExpectLines(json, {"\"files\":{\"backend\":\"sim\",\"health\":\"loaded\"}", "\"verdict\":\"enforcing\""});
    Stop();

    // A backend that enforces nothing while the package holds rules of its kind.
    TestSupport::WriteBytes(root_ / "machine.ini",
                            TestSupport::ReadBytes(root_ / "machine.ini") + "\n[Drivers]\nFiles=none\n");
    Start();
    Result none = Ctl({"status"});
    EXPECT_EQ(none.code, 1) << none.out;
    ExpectLines(none, {"  files       none: nothing of its kind is enforced\n",
                       "  state       not enforcing; the package holds file rules"});
}

TEST_F(StatusTest, ViolationsAreListedNewestLastFromTheAuditFilesAndTheReports) {
    TestSupport::WriteBytes(root_ / "machine.ini",
                            TestSupport::ReadBytes(root_ / "machine.ini") + "\n[Audit]\nRotationSeconds=1\n");
    Start();
    ASSERT_EQ(Ctl({"device", "file-access", "open", "C:\\GAMES\\A.EXE"}).code, 1);
    ASSERT_EQ(Ctl({"device", "frame", "--out",
                   "00000000000000000000000008004500002800000000400600000a0000050a0000099c4000170000000000000"
                   "0005002"
                   "000000000000"})
                  .out,
              "dropped\n");
    // The first two go into a report of the Caps folder, which nobody collects here.
    const fs::path caps = root_ / "drives/c/Program Files/Morvik/Agent/Temp/Caps";
    for (int i = 0; i < 500 && (!fs::exists(caps) || fs::is_empty(caps)); ++i)
        ::usleep(20000);
    ASSERT_FALSE(fs::is_empty(caps));
    ASSERT_EQ(Ctl({"device", "file-access", "open", "C:\\GAMES\\B.EXE"}).code, 1);

    const struct {
        std::vector<std::string> filter;
        std::vector<std::string> details; // in this order
    } cases[] = {
        {{}, {"C:\\GAMES\\A.EXE", "23", "C:\\GAMES\\B.EXE"}},
        {{"--category", "fileopening"}, {"C:\\GAMES\\A.EXE", "C:\\GAMES\\B.EXE"}},
        {{"--category", "BLOCKEDPORTS"}, {"23"}},
        {{"--user", "JDOE"}, {}},
        {{"--since", "1h"}, {"C:\\GAMES\\A.EXE", "23", "C:\\GAMES\\B.EXE"}},
        {{"--since", "2999-01-01"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"violations"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        Result result = Ctl(args);
        EXPECT_EQ(result.code, 0) << result.err;
        std::size_t at = 0;
        for (const std::string& detail : c.details) {
            at = result.out.find("  (no user) (machine)  " + detail + "\n", at);
            EXPECT_NE(at, std::string::npos) << detail << "\n" << result.out;
        }
        std::size_t lines = 0;
        for (char ch : result.out)
            lines += ch == '\n';
        EXPECT_EQ(lines, c.details.size()) << result.out;
    }
    Result json = Ctl({"violations", "--json", "--category", "BLOCKEDPORTS"});
    ExpectLines(
        json,
        {"\"category\":\"BLOCKEDPORTS\",\"user\":\"\",\"scope\":\"machine\",\"detail\":\"23\",\"source\":"});
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"violations", "--since", "soon"}, {"violations", "--category", "POL_REG"}})
        EXPECT_EQ(Ctl(bad).code, 2) << bad[1];
}

namespace {

std::string Bytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string Le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A SYN from 10.0.0.5 to 10.0.0.9, to the port given as four hex digits.
std::string Syn(const std::string& port) {
    return Bytes("00000000000000000000000008004500002800000000400600000a0000050a0000099c40" + port +
                 "00000000000000005002000000000000");
}

std::string Pcap(const std::vector<std::string>& frames) {
    std::string file =
        Le32(0xA1B2C3D4u) + std::string("\x02\x00\x04\x00", 4) + Le32(0) + Le32(0) + Le32(65535) + Le32(1);
    for (const std::string& frame : frames)
        file += Le32(0) + Le32(0) + Le32(static_cast<std::uint32_t>(frame.size())) +
                Le32(static_cast<std::uint32_t>(frame.size())) + frame;
    return file;
}

std::string Pcapng(const std::vector<std::string>& frames) {
    std::string file = Le32(0x0A0D0D0Au) + Le32(28) + Le32(0x1A2B3C4Du) + std::string("\x01\x00\x00\x00", 4) +
                       std::string(8, '\xff') + Le32(28);
    file += Le32(1) + Le32(20) + std::string("\x01\x00\x00\x00", 4) + Le32(65535) + Le32(20);
    for (const std::string& frame : frames) {
        const std::string padded = frame + std::string((4 - frame.size() % 4) % 4, '\0');
        const auto length = static_cast<std::uint32_t>(32 + padded.size());
        file += Le32(6) + Le32(length) + Le32(0) + Le32(0) + Le32(0) +
                Le32(static_cast<std::uint32_t>(frame.size())) +
                Le32(static_cast<std::uint32_t>(frame.size())) + padded + Le32(length);
    }
    return file;
}

} // namespace

// This fixture's agent filters port 23: the frames of a capture file of either
// format reach its packet filter one by one.
TEST_F(StatusTest, CaptureFilesOfBothFormatsArePutOnTheAdapter) {
    Start();
    const std::vector<std::string> frames = {Syn("0050"), Syn("0017")};
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"a.pcap", Pcap(frames)}, {"a.pcapng", Pcapng(frames)}}) {
        TestSupport::WriteBytes(root_ / name, bytes);
        Result result = Ctl({"device", "frame", "--out", "--pcap", (root_ / name).string()});
        EXPECT_EQ(result.code, 1) << name << result.err;
        EXPECT_EQ(result.out, "frame 1: passed\nframe 2: dropped\n") << name << result.err;
        TestSupport::WriteBytes(root_ / name, bytes.substr(0, bytes.size() - 10));
        Result cut = Ctl({"device", "frame", "--out", "--pcap", (root_ / name).string()});
        EXPECT_EQ(cut.code, 2) << name << cut.out;
    }
}

// --follow prints each violation once, as it is recorded, also after a rotation
// moved it from the audit file into a report.
TEST_F(StatusTest, FollowPrintsEachViolationOnceAsItComes) {
    TestSupport::WriteBytes(root_ / "machine.ini",
                            TestSupport::ReadBytes(root_ / "machine.ini") + "\n[Audit]\nRotationSeconds=1\n");
    Start();
    const fs::path out = root_ / "follow.out";
    ASSERT_EQ(TestSupport::Shell(TestSupport::RulesctlPath() + " violations --follow >" + out.string() +
                                 " 2>&1 & echo $! >" + (root_ / "follow.pid").string()),
              0);
    struct Killer {
        fs::path pid;
        ~Killer() { TestSupport::Shell("kill $(cat " + pid.string() + ")"); }
    } killer{root_ / "follow.pid"};
    auto shown = [&](const std::string& line) {
        for (int i = 0; i < 1000; ++i) {
            if (TestSupport::ReadBytes(out).find(line) != std::string::npos)
                return true;
            ::usleep(20000);
        }
        return false;
    };
    ASSERT_EQ(Ctl({"device", "file-access", "open", "C:\\GAMES\\A.EXE"}).code, 1);
    EXPECT_TRUE(shown("  FILEOPENING  (no user) (machine)  C:\\GAMES\\A.EXE\n"))
        << TestSupport::ReadBytes(out);
    const fs::path caps = root_ / "drives/c/Program Files/Morvik/Agent/Temp/Caps";
    for (int i = 0; i < 500 && (!fs::exists(caps) || fs::is_empty(caps)); ++i)
        ::usleep(20000);
    ASSERT_EQ(Ctl({"device", "file-access", "open", "C:\\GAMES\\B.EXE"}).code, 1);
    EXPECT_TRUE(shown("  FILEOPENING  (no user) (machine)  C:\\GAMES\\B.EXE\n"))
        << TestSupport::ReadBytes(out);
    const std::string text = TestSupport::ReadBytes(out);
    EXPECT_EQ(text.find("A.EXE"), text.rfind("A.EXE")) << text;
}

// send-file warns of a package the agent will refuse, and sends it all the same.
TEST_F(StatusTest, SendFileWarnsOfAPackageTheAgentWillRefuse) {
    Start();
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        TestSupport::WriteBytes(root_ / "work/Rules.rls", std::string("[PARAMETERS]\r\nVERSION=") + version +
                                                              "\r\n[FILEOPENING]\r\n*_PC=c:\\tools\\*\r\n");
        ASSERT_EQ(Ctl({"package", (root_ / "work/Rules.rls").string(), "-o",
                       (root_ / "drives/c" / (std::string(version) + ".zip")).string()})
                      .code,
                  0);
        const std::string path = std::string("C:\\") + version + ".zip";
        Result sent = Ctl({"send-file", path});
        EXPECT_EQ(sent.code, 0) << sent.err;
        EXPECT_EQ(sent.out, "sent " + path + " to the agent\n");
        const bool warned = sent.err.find("warning: the agent will refuse " + path +
                                          ": version 1.0 is the one applied") != std::string::npos;
        EXPECT_EQ(warned, std::string(version) == "1.0") << sent.err;
    }
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = Ctl({"status"}).out.find("  package     1.1") != std::string::npos;
        if (!taken)
            ::usleep(20000);
    }
    EXPECT_TRUE(taken) << Ctl({"status"}).out;
}
