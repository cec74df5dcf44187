// The built program Rules on a machine root of its own: as a service under our
// dispatcher, refused when started otherwise, and as the 9x family's background
// process taking the package named on its command line.
#include "platform/messages/window.h"
#include "platform/process/process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::ChildProcess;
using TestSupport::RunRulesctl;

namespace {

// Drives the built programs as separate processes that share one temporary root, and judges them
// by exit codes, captured output, the agent's log and a hidden window. Init has to come first,
// since it sets up the machine the programs then run on. Start leaves a program running in the
// background, WaitUntilReady polls until its window appears, and SIGTERM followed by Wait ends it.
// The log is read again at several points, because it grows while the agent runs and gets its
// closing line during shutdown.
const char* const kLog = "drives/c/Program Files/Morvik/Agent/Rules.log";

class ProgramTest : public testing::Test {
protected:
    void Init(const std::string& family) {
        auto init = RunRulesctl(root.Path(), {"init", "--family", family, "--computer", "WS01"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
    }

    // Starts a built program in the background, its output into <name>.out/.err.
    std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv, const std::string& name) {
        const fs::path out = root / (name + ".out");
        const fs::path err = root / (name + ".err");
        // The captures are copies, so the child's function does not depend on the locals of Start.
        return std::make_unique<ChildProcess>([argv, out, err](ChildProcess&) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            // execv wants an array of mutable pointers. They point into the captured argv, which
            // stays in place until execv replaces the process image.
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            // execv finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            // Reached only when execv fails; 127 is the code shells use for a command that could
            // not be run.
            return 127;
        });
    }

    // A log that does not exist reads as empty text, which lets a test check that none was
    // started.
    std::string Log() const { return fs::exists(root / kLog) ? root.ReadFile(kLog) : std::string(); }

    // The agent is ready once its hidden window is there.
    bool WaitUntilReady(ChildProcess& agent) {
        // The limit uses the steady clock, so a change of the system time cannot shorten or
        // stretch it. An agent that has already ended stops the wait early.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && !agent.Ended()) {
            if (Platform::FindWindow("Rules.Service.Internal", nullptr) != nullptr)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::string Program() { return (TestSupport::BinDir() / "Rules").string(); }

    // As a fixture member it outlives the ChildProcess objects, which are locals of the test
    // bodies.
    TestSupport::TempRoot root;
};

TEST_F(ProgramTest, AsAServiceItStartsAndAStopSignalWithdrawsEverythingBeforeItEnds) {
    Init("NT");
    // The child becomes rulesctl itself, so the signal and the exit code below are those of
    // rulesctl running the service.
    auto agent = Start({TestSupport::RulesctlPath(), "service", "run"}, "service");
    ASSERT_TRUE(WaitUntilReady(*agent)) << root.ReadFile("service.err") << Log();
    EXPECT_NE(Log().find("Computer name: [WS01]"), std::string::npos) << Log();

    ::kill(agent->Pid(), SIGTERM);
    EXPECT_EQ(agent->Wait(30000), 0) << root.ReadFile("service.err");
    EXPECT_NE(Log().find("* CLOSE RULES AGENT *"), std::string::npos) << Log();
    // Its window went with it.
    EXPECT_EQ(Platform::FindWindow("Rules.Service.Internal", nullptr), nullptr);
}

TEST_F(ProgramTest, StartedOutsideTheServiceManagerItSaysHowToStartIt) {
    Init("NT");
    auto result = TestSupport::RunProgram(root.Path(), {Program()}, "direct");
    // A process exit status keeps only the low eight bits: 1063 is 4 * 256 + 39, so 39 arrives
    // here.
    EXPECT_EQ(result.code, 1063 & 0xFF);
    EXPECT_NE(result.err.find("rulesctl service run"), std::string::npos) << result.err;
    EXPECT_EQ(Log(), "");
}

TEST_F(ProgramTest, On9xItTakesThePackageOfItsCommandLineAndASecondInstanceEndsWith183) {
    Init("9x");
    TestSupport::WriteBytes(root / "work/Rules.rls", "[PARAMETERS]\r\nVERSION=3.1\r\n[FILEOPENING]\r\n"
                                                     "*_PC=c:\\games\\*.exe\r\n");
    // A folder with a blank: each path is one argument, as a shell passes it quoted.
    fs::create_directories(root / "drives/c/In Box");
    auto package = RunRulesctl(
        root.Path(),
        {"package", (root / "work/Rules.rls").string(), "-o", (root / "drives/c/In Box/rules.zip").string()},
        "package");
    ASSERT_EQ(package.code, 0) << package.err;

    auto agent = Start({Program(), "/FILE=C:\\In Box\\rules.zip"}, "agent");
    ASSERT_TRUE(WaitUntilReady(*agent)) << root.ReadFile("agent.err") << Log();
    const std::string started = Log();
    EXPECT_NE(started.find("Processing file [C:\\In Box\\rules.zip]"), std::string::npos) << started;
    // The hourly audit report comes on this family too.
    EXPECT_NE(started.find("Audit rotation every 3600 s."), std::string::npos) << started;

    // A second start finds the first one running, starts nothing and hands its
    // package over to it through the module's own pipe.
    TestSupport::WriteBytes(root / "work/Rules.rls", "[PARAMETERS]\r\nVERSION=3.2\r\n[FILEOPENING]\r\n"
                                                     "*_PC=c:\\tools\\*.exe\r\n");
    package = RunRulesctl(
        root.Path(),
        {"package", (root / "work/Rules.rls").string(), "-o", (root / "drives/c/In Box/other.zip").string()},
        "package");
    ASSERT_EQ(package.code, 0) << package.err;
    auto second = TestSupport::RunProgram(root.Path(), {Program(), "/FILE=C:\\In Box\\other.zip"}, "second");
    EXPECT_EQ(second.code, 183);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end &&
           Log().find("Policies written") == Log().rfind("Policies written"))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string handed = Log();
    EXPECT_NE(handed.find("Processing file [C:\\In Box\\other.zip]"), std::string::npos) << handed;
    // No second engine: the log was started once.
    EXPECT_EQ(handed.find("*** LOG STARTED ***"), handed.rfind("*** LOG STARTED ***")) << handed;

    ::kill(agent->Pid(), SIGTERM);
    EXPECT_EQ(agent->Wait(30000), 0) << root.ReadFile("agent.err");
    EXPECT_NE(Log().find("* CLOSE RULES AGENT *"), std::string::npos) << Log();
    auto rules = RunRulesctl(root.Path(), {"reg", "rules"}, "rules");
    EXPECT_NE(rules.out.find("* = C:\\TOOLS\\*.EXE"), std::string::npos) << rules.out << rules.err;
    EXPECT_EQ(rules.out.find("* = C:\\GAMES\\*.EXE"), std::string::npos) << rules.out;
}

// A folder that is not a machine root gets one line naming it and the way to
// lay it out; nothing is made there, not even the folder itself.
TEST_F(ProgramTest, OnAFolderThatIsNotLaidOutItRefusesWithOneLineAndCreatesNothing) {
    fs::create_directories(root / "empty");
    TestSupport::WriteBytes(root / "half/machine.ini", "[System]\nFamily=9x\n");
    for (const char* folder : {"missing", "empty", "half"}) {
        const fs::path machine = root / folder;
        const bool existed = fs::exists(machine);
        const std::size_t before = existed ? std::distance(fs::directory_iterator(machine), {}) : 0;
        auto result = TestSupport::RunProgram(root.Path(),
                                              {"env", "MORVIK_ROOT=" + machine.string(), Program()}, folder);
        EXPECT_EQ(result.code, 3) << folder;
        EXPECT_EQ(result.err, "Rules: " + machine.string() +
                                  " is not a machine root (no machine.ini or registry.db); lay it out with "
                                  "`rulesctl --root " +
                                  machine.string() + " init`.\n");
        EXPECT_EQ(fs::exists(machine), existed) << folder;
        if (existed) {
            EXPECT_EQ(std::distance(fs::directory_iterator(machine), {}), static_cast<long>(before))
                << folder;
        }
    }
}

// A [Drivers] value or key the agent does not know would leave that backend
// off while the agent runs: it does not start, and says why in its log and on
// standard error.
TEST_F(ProgramTest, AnUnknownDriversSettingKeepsTheAgentFromStarting) {
    Init("NT");
    const std::string machine = root.ReadFile("machine.ini");
    struct Case {
        const char* drivers;
        const char* said;
    };
    for (const Case& c :
         {Case{"Files=simm", "[Drivers] Files=simm: not sim, fanotify or none"},
          Case{"Network=nfq", "[Drivers] Network=nfq: not sim, nfqueue or none"},
          Case{"NetworkFailure=opn", "[Drivers] NetworkFailure=opn: not closed or open"},
          Case{"NetworkQueue=0", "[Drivers] NetworkQueue=0: not a whole number from 1 to 65535"},
          Case{"File=fanotify", "[Drivers] File: not a setting the system reads"}}) {
        TestSupport::WriteBytes(root / "machine.ini", machine + "[Drivers]\n" + c.drivers + "\n");
        auto result =
            TestSupport::RunProgram(root.Path(), {TestSupport::RulesctlPath(), "service", "run"}, "run");
        EXPECT_EQ(result.code, 1610 & 0xFF) << c.drivers;
        EXPECT_NE(result.err.find(std::string("Rules: machine.ini line ") +
                                  std::to_string(std::count(machine.begin(), machine.end(), '\n') + 2) +
                                  ": " + c.said + "; the agent does not start.\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(Log().find(std::string(c.said) + "; the agent does not start."), std::string::npos)
            << Log();
        EXPECT_EQ(Log().find("Computer name:"), std::string::npos) << Log();
    }
    // Values in any case, and the defaults written out, start it.
    TestSupport::WriteBytes(root / "machine.ini", machine + "[Drivers]\nFiles=SIM\nNetwork=sim\n"
                                                            "NetworkFailure=closed\nNetworkQueue=7130\n");
    auto agent = Start({TestSupport::RulesctlPath(), "service", "run"}, "service");
    ASSERT_TRUE(WaitUntilReady(*agent)) << root.ReadFile("service.err") << Log();
    ::kill(agent->Pid(), SIGTERM);
    EXPECT_EQ(agent->Wait(30000), 0) << root.ReadFile("service.err");
}

// The agent holds the cipher key and the passwords: started with core files
// allowed, it runs with none (limit 0, soft and hard) and not dumpable.
TEST_F(ProgramTest, TheAgentKeepsItsMemoryOutOfCoreFiles) {
    // What the program does first, in a child of its own: not dumpable and no core size.
    ChildProcess hardened([](ChildProcess&) {
        const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &any) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1)
            return 2;
        if (Platform::KeepMemoryOutOfDumps() != 0)
            return 3;
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 4;
    });
    EXPECT_EQ(hardened.Wait(10000), 0);

    // The program itself, started with core files of any size allowed.
    Init("9x");
    const std::string program = Program();
    const fs::path err = root / "agent.err";
    ChildProcess agent([&](ChildProcess&) {
        const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &any);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(errFd, 2);
        char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(args[0], args);
        return 127;
    });
    ASSERT_TRUE(WaitUntilReady(agent)) << root.ReadFile("agent.err") << Log();
    std::ifstream limits("/proc/" + std::to_string(agent.Pid()) + "/limits");
    std::string line, core;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0)
            core = line;
    std::istringstream fields(core.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "0 0") << core;
    ::kill(agent.Pid(), SIGTERM);
    EXPECT_EQ(agent.Wait(30000), 0) << root.ReadFile("agent.err");
}

} // namespace
