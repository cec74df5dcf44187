// Crash trials of the running program: the built Rules runs as a service on a
// machine root laid out by `rulesctl init` (simulated drivers) and is killed
// with SIGKILL at random moments while it takes a package (two shapes of
// package, alternating, each a newer version), while a user logs on, while the
// policies are set or reset and while its audit files rotate (every second).
// After each kill the root is read as the kill left it: the store holds exactly
// the old or exactly the new package, the INI, queue and audit report files are
// whole. The program is then started again: it must take a package that was
// still waiting, and enforce what its store holds and nothing else. A clean
// stop at the end must leave nothing of ours enforced.
//
// The moments are random with a seed printed at the start; set
// MORVIK_CRASH_TRIALS_SEED to replay a run.
#include "agent/layout.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "ipc/envelope.h"
#include "ipc/queue.h"
#include "ipc/xml_element.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;
using TestSupport::SavedSettings;

constexpr int kTrials = 55; // 11 of each kind
constexpr int kFillerLines = 240;
const char* const kUsers[2][2] = {{"U1", "S-1-5-21-1001"}, {"U2", "S-1-5-21-1002"}};

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A program started in the background, its output into files of the root;
// killed and reaped when the object goes.
class Background {
public:
    Background(const fs::path& folder, std::vector<std::string> args, const std::string& name,
               bool asService = false) {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        if (asService)
            env.emplace_back("MORVIK_SERVICE_DISPATCH=1");
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const fs::path out = folder / (name + ".out"), err = folder / (name + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { Kill(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t Pid() const { return pid_; }

    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Its exit code (128 + a signal), or -1 when it has not ended within the time.
    int Wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return code_;
    }

    bool Ended() { return Wait(std::chrono::milliseconds(0)) != -1; }

private:
    pid_t pid_ = -1;
    int code_ = -1;
};

// What one version of the package holds: its rules text and the saved
// settings it leaves. Even minors and odd minors differ in their sections, so
// a mix of two packages shows in the set of saved entries, and every entry
// names its version.
struct Package {
    int minor = 0;
    std::string version;
    std::string text;
    SavedSettings saved;
    unsigned port = 0;

    std::string Opened() const { return "C:\\V" + version + "\\ALL.EXE"; }

    static Package Of(int minor) {
        Package p;
        p.minor = minor;
        p.version = "2." + std::to_string(minor);
        p.port = 21000 + static_cast<unsigned>(minor);
        const std::string& v = p.version;
        std::string& t = p.text;
        t = "[PARAMETERS]\r\nVERSION=" + v + "\r\nRelease=r" + v + "\r\n";
        p.saved["VERSION"] = v;
        p.saved["RELEASE"] = "r" + v;
        t += "[FILEOPENING]\r\n*_PC=c:\\v" + v + "\\all.exe\r\nMESSAGE=Blocked by " + v + "\r\n";
        p.saved["PC\\FILEOPENING\\*"] = Upper("c:\\v" + v + "\\all.exe");
        p.saved["PC\\FILEOPENING\\MESSAGE"] = "Blocked by " + v;
        for (const auto& user : kUsers) {
            t += std::string(user[0]) + "_USER=c:\\v" + v + "\\" + user[0] + ".exe\r\n";
            p.saved["USER\\FILEOPENING\\" + std::string(user[0])] =
                Upper("c:\\v" + v + "\\" + user[0] + ".exe");
        }
        t += "[BLOCKEDPORTS]\r\n*_PC=" + std::to_string(p.port) + "\r\n";
        p.saved["PC\\BLOCKEDPORTS\\*"] = std::to_string(p.port);
        // A registry policy of the users, applied at their logon and withdrawn
        // when they go or the program stops.
        t += "[POL_REG]\r\n";
        for (const auto& user : kUsers) {
            t += std::string(user[0]) + "_USER=8200\r\n";
            p.saved["USER\\POL_REG\\" + std::string(user[0])] = "8200";
        }
        // Lines of other users, stored and not enforced here: they make the
        // intake long enough to be cut.
        const std::string section = minor % 2 == 0 ? "FILECREATION" : "FILEDELETION";
        t += "[" + section + "]\r\n";
        for (int i = 0; i < kFillerLines; ++i) {
            const std::string user = "F" + std::to_string(i);
            const std::string value = "c:\\v" + v + "\\" + section + "\\p" + std::to_string(i) + ".exe";
            t += user + "_USER=" + value + "\r\n";
            p.saved["USER\\" + section + "\\" + user] = Upper(value);
        }
        return p;
    }
};

// Every line of an INI file is a section, a key=value line, a comment or
// blank, and the text ends with its line end: no torn write.
bool IniIsWhole(const std::string& text, std::string& why) {
    if (text.empty())
        return true;
    if (text.back() != '\n') {
        why = "no line end at the end";
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';' || line.find('=') != std::string::npos ||
            (line[first] == '[' && line.back() == ']'))
            continue;
        why = "torn line \"" + line + "\"";
        return false;
    }
    return true;
}

// The value of an INI key, read as plainly as a person would.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    bool in = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            in = Upper(line) == "[" + Upper(section) + "]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (in && equals != std::string::npos && Upper(line.substr(0, equals)) == Upper(key))
            return line.substr(equals + 1);
    }
    return {};
}

// A zip archive that is whole: its local header at the start and the end of
// its central directory at the end (no comment is written).
bool ZipIsWhole(const std::string& bytes) {
    return bytes.size() >= 22 && bytes.compare(0, 4, "PK\x03\x04") == 0 &&
           bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

enum class Kind { Intake, Start, Logon, SetReset, Rotation };
constexpr int kKinds = 5;
const char* const kKindNames[kKinds] = {"intake", "start", "logon", "set/reset", "rotation"};

class CrashTrials : public ::testing::Test {
protected:
    void SetUp() override {
        auto init =
            Rulesctl({"init", "--family", "NT", "--computer", "WS01", "--addresses", "10.0.0.5"}, "init");
        ASSERT_EQ(init.code, 0) << init.err;
        std::string machine = TestSupport::ReadBytes(root / "machine.ini");
        TestSupport::WriteBytes(root / "machine.ini", machine + "\n[Audit]\nRotationSeconds=1\n");
        fs::create_directories(C("In"));
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        cipher = std::make_unique<Rules::CRules>(); // deciphers the saved settings; never started
    }
    void TearDown() override {
        agent.reset();
        cipher.reset();
        Rules::ReloadInstallationLayout();
    }

    fs::path C(const std::string& relative) const { return root / "drives/c" / relative; }
    fs::path Data(const std::string& relative) const { return C("Program Files/Morvik/" + relative); }
    std::string Log() const { return TestSupport::ReadBytes(Data("Agent/Rules.log")); }

    TestSupport::ProcessResult Rulesctl(std::vector<std::string> args, const std::string& name = "ctl") {
        return TestSupport::RunRulesctl(root.Path(), std::move(args), name);
    }

    // Starts the program and waits until its hidden window is there (its
    // engine has started, a waiting package taken).
    ::testing::AssertionResult StartAgent() {
        agent = std::make_unique<Background>(root.Path(), std::vector<std::string>{Program()}, "agent", true);
        const std::string prefix = std::to_string(agent->Pid()) + "+";
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end && !agent->Ended()) {
            for (const auto& entry : fs::directory_iterator(root / "windows", ec))
                if (entry.path().filename().string().rfind(prefix, 0) == 0 &&
                    entry.path().filename().string().find("Rules.Service.Internal") != std::string::npos)
                    return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionFailure()
               << "the program did not start: " << TestSupport::ReadBytes(root / "agent.err") << Log();
    }

    static std::string Program() { return (TestSupport::BinDir() / "Rules").string(); }

    void Make(const Package& p) {
        TestSupport::WriteBytes(root / "work/Rules.rls", p.text);
        const std::string zip = C("In/p" + p.version + ".zip").string();
        auto made = Rulesctl({"package", (root / "work/Rules.rls").string(), "-o", zip}, "package");
        ASSERT_EQ(made.code, 0) << made.err;
    }

    // The package made and left waiting as the installer leaves it (Task.ini,
    // replaced in one step), then handed to the running program; `sent` is
    // when it was.
    void Offer(const Package& p, Clock::time_point& sent) {
        Make(p);
        TestSupport::WriteBytes(Data("Task.ini.test"), "[RULES]\r\nFile=" + PackagePath(p) + "\r\n");
        fs::rename(Data("Task.ini.test"), Data("Task.ini"));
        auto handed = Rulesctl({"send-file", PackagePath(p)}, "send");
        sent = Clock::now();
        ASSERT_EQ(handed.code, 0) << handed.err;
    }
    static std::string PackagePath(const Package& p) { return "C:\\In\\p" + p.version + ".zip"; }

    fs::path RulesFolder() const { return Data("Agent/Temp/Rules"); }
    std::size_t Archives() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(Data("Agent/Temp/Caps"), ec))
            count += entry.path().extension() == ".arl" ? 1 : 0;
        return count;
    }

    std::string Accepted() const {
        return IniValue(TestSupport::ReadBytes(C("WINDOWS/DIDazu.ini")), "RULES", "Version");
    }
    std::string Waiting() const {
        return IniValue(TestSupport::ReadBytes(Data("Task.ini")), "RULES", "File");
    }

    // The saved settings without the record of what was last enforced.
    SavedSettings Saved() {
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
        EXPECT_EQ(key.ReadString("").str(), Rules::SavedSettings::kLayoutMark) << "layout mark";
        SavedSettings saved = TestSupport::DecipheredSettings(*cipher, key);
        saved.erase(""); // the layout mark, not ciphered
        for (auto it = saved.begin(); it != saved.end();)
            it = it->first.rfind("LastUser\\", 0) == 0 ? saved.erase(it) : std::next(it);
        return saved;
    }

    // The root as a kill left it: one of the two packages whole in the store,
    // whole files. The version the store holds.
    std::string CheckLeftWhole(const Package& older, const Package& newer) {
        std::string problem;
        EXPECT_EQ(Platform::RegVerifyStore(&problem), 0u) << problem;
        const SavedSettings saved = Saved();
        const std::string version = saved.count("VERSION") ? saved.at("VERSION") : "";
        if (version == newer.version)
            EXPECT_EQ(saved, newer.saved) << "a mix in the store";
        else
            EXPECT_EQ(saved, older.saved) << "a mix in the store";
        const std::string accepted = Accepted();
        EXPECT_TRUE(accepted == older.version || accepted == newer.version) << accepted;
        CheckFilesWhole();
        return version;
    }

    void CheckFilesWhole() {
        std::string why;
        for (const fs::path& ini : {C("WINDOWS/DIDazu.ini"), Data("Task.ini")}) {
            EXPECT_TRUE(IniIsWhole(TestSupport::ReadBytes(ini), why)) << ini << ": " << why;
        }
        EXPECT_NE(IniValue(TestSupport::ReadBytes(C("WINDOWS/DIDazu.ini")), "SUITE", "Path"), "")
            << "DIDazu.ini lost its [SUITE] section";
        for (const auto& entry : fs::recursive_directory_iterator(root.Path(), ec)) {
            const std::string name = entry.path().filename().string();
            const std::string extension = Upper(entry.path().extension().string());
            if (extension == ".XAD") {
                const std::string bytes = TestSupport::ReadBytes(entry.path());
                Rules::XmlElement top = Rules::XmlElement::ParseDocument(bytes);
                EXPECT_FALSE(top.IsEmpty()) << entry.path() << " is torn: " << bytes;
                ++queueFilesSeen;
            } else if (extension == ".ARL" && entry.path().parent_path().filename() == "Caps" &&
                       name[0] != '$' && archivesChecked.insert(name).second) {
                // An archive appears whole by a rename and never changes: each is read once.
                EXPECT_TRUE(ZipIsWhole(TestSupport::ReadBytes(entry.path()))) << entry.path() << " is torn";
            }
        }
    }

    // What the restarted program enforces is what the store holds: the file
    // and the port of its version refused, those of the other version let
    // through.
    void CheckEnforced(const Package& held, const Package& other) {
        auto open = [&](const Package& p) {
            return Rulesctl({"device", "file-access", "open", p.Opened()}, "probe").code;
        };
        // Two connection openings in one pcap file: to the port of each version.
        std::string pcap;
        auto put32 = [&pcap](std::uint32_t value) {
            for (int i = 0; i < 4; ++i)
                pcap += static_cast<char>((value >> (8 * i)) & 0xFF);
        };
        for (std::uint32_t word : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u})
            put32(word);
        for (const Package* p : {&held, &other}) {
            using namespace TestSupport::Frames;
            Bytes segment = Tcp(49152, p->port, "");
            segment[13] = 0x02; // SYN
            const Bytes frame = Ipv4(segment);
            for (std::uint32_t word :
                 {0u, 0u, static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(frame.size())})
                put32(word);
            pcap.append(frame.begin(), frame.end());
        }
        TestSupport::WriteBytes(root / "probe.pcap", pcap);
        auto frames =
            Rulesctl({"device", "frame", "--out", "--pcap", (root / "probe.pcap").string()}, "probe");
        EXPECT_EQ(frames.out, "frame 1: dropped\nframe 2: passed\n")
            << "port " << held.port << " must be blocked, port " << other.port
            << " not: the store does not hold it" << frames.err;
        EXPECT_EQ(open(held), 1) << held.Opened() << " is not refused";
        EXPECT_EQ(open(other), 0) << other.Opened() << " is refused, which the store does not hold";
    }

    TestSupport::TempRoot root;
    std::unique_ptr<Rules::CRules> cipher;
    std::unique_ptr<Background> agent;
    mutable std::error_code ec;
    std::set<std::string> archivesChecked;
    int reportsLeft = 0;
    int queueFilesSeen = 0;
};

unsigned Seed() {
    if (const char* text = std::getenv("MORVIK_CRASH_TRIALS_SEED"); text != nullptr && *text != '\0')
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

TEST_F(CrashTrials, KillsAtRandomMomentsLeaveTheStoreAndFilesWholeAndEnforceOnlyWhatIsStored) {
    const unsigned seed = Seed();
    std::cout << "seed " << seed << " (MORVIK_CRASH_TRIALS_SEED=" << seed << " replays this run)\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // The first package, taken whole; the times of a whole intake, logon and
    // set bound the moments of the kills.
    int minor = 1;
    Package current = Package::Of(minor);
    Package previous = current;
    Micros start{};
    {
        const auto from = Clock::now();
        ASSERT_TRUE(StartAgent());
        start = std::chrono::duration_cast<Micros>(Clock::now() - from);
    }
    auto timed = [](auto&& action) {
        const auto from = Clock::now();
        action();
        return std::chrono::duration_cast<Micros>(Clock::now() - from);
    };
    auto intakeDone = [&](const Package& p) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end && !(Accepted() == p.version && Waiting().empty()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Accepted() == p.version;
    };
    Clock::time_point sent;
    Offer(current, sent);
    ASSERT_TRUE(intakeDone(current)) << Log();
    const Micros intake = std::chrono::duration_cast<Micros>(Clock::now() - sent);
    ASSERT_EQ(Saved(), current.saved);
    Micros logon = timed([&] {
        auto answer = Rulesctl({"console", "logon", "--name", kUsers[0][0], "--sid", kUsers[0][1]});
        ASSERT_EQ(answer.code, 0) << answer.err << Log();
    });
    // The user's registry policy holds while the user is logged on.
    auto desktop = [&](int user) {
        return Rulesctl({"reg", "query", "HKU\\" + std::string(kUsers[user][1]) + "\\Control Panel\\Desktop"})
            .out;
    };
    ASSERT_NE(desktop(0).find("ScreenSaveTimeOut"), std::string::npos) << desktop(0);
    Micros setReset = timed([&] { ASSERT_EQ(Rulesctl({"console", "set"}).code, 0); });
    CheckEnforced(current, Package::Of(minor + 1));
    ASSERT_FALSE(HasFailure());

    std::map<Kind, int> kills;
    int beforeCommit = 0, afterCommit = 0, takenWhole = 0, answered = 0, cutShort = 0;
    std::vector<Kind> order;
    for (int i = 0; i < kTrials; ++i)
        order.push_back(static_cast<Kind>(i % kKinds));
    std::shuffle(order.begin(), order.end(), random);
    auto upTo = [&](Micros limit) {
        return Micros(std::uniform_int_distribution<long long>(0, limit.count() * 6 / 5)(random));
    };

    for (int trial = 0; trial < kTrials && !HasFailure(); ++trial) {
        const Kind kind = order[static_cast<std::size_t>(trial)];
        SCOPED_TRACE("trial " + std::to_string(trial) + " (" + kKindNames[static_cast<int>(kind)] +
                     "), package " + current.version);
        std::unique_ptr<Background> client;
        previous = current;
        switch (kind) {
        case Kind::Intake: {
            current = Package::Of(++minor);
            Clock::time_point sent;
            Offer(current, sent);
            std::this_thread::sleep_until(sent + upTo(intake));
            break;
        }
        case Kind::Start: {
            // The package is handed over while the program is down: the
            // message waits in the program's queue file, which it drains as it
            // starts. Nothing else names the package.
            agent->Kill();
            current = Package::Of(++minor);
            Make(current);
            Rules::QueueMessage(Rules::kPeerRules, Rules::BuildProductFileMessage(PackagePath(current)));
            ASSERT_EQ(Rules::PeekQueue(Rules::kPeerRules, [](const auto&, const auto&, std::int32_t) {}), 1);
            const auto from = Clock::now();
            agent =
                std::make_unique<Background>(root.Path(), std::vector<std::string>{Program()}, "agent", true);
            std::this_thread::sleep_until(from + upTo(start + intake));
            break;
        }
        case Kind::Logon: {
            const int user = std::uniform_int_distribution<int>(0, 1)(random);
            client = std::make_unique<Background>(
                root.Path(),
                std::vector<std::string>{TestSupport::RulesctlPath(), "console", "logon", "--name",
                                         kUsers[user][0], "--sid", kUsers[user][1], "--timeout", "5"},
                "client");
            std::this_thread::sleep_for(upTo(logon));
            break;
        }
        case Kind::SetReset: {
            const bool set = std::uniform_int_distribution<int>(0, 1)(random) == 1;
            client = std::make_unique<Background>(root.Path(),
                                                  std::vector<std::string>{TestSupport::RulesctlPath(),
                                                                           "console", set ? "set" : "reset",
                                                                           "--timeout", "5"},
                                                  "client");
            std::this_thread::sleep_for(upTo(setReset));
            break;
        }
        case Kind::Rotation:
            // A refused access leaves an audit record for the next rotation.
            Rulesctl({"device", "file-access", "open", current.Opened()}, "probe");
            std::this_thread::sleep_for(upTo(Micros(1000000)));
            break;
        }
        ASSERT_FALSE(HasFatalFailure());
        agent->Kill();
        ++kills[kind];
        if (client)
            (client->Wait(std::chrono::seconds(10)) == 0 ? answered : cutShort)++;

        const std::string held = CheckLeftWhole(previous, current);
        if (kind == Kind::Intake || kind == Kind::Start)
            (held != current.version         ? beforeCommit
             : Accepted() != current.version ? afterCommit
                                             : takenWhole)++;
        // A report that a cut rotation left is the only copy of its records.
        const bool reportLeft = fs::exists(RulesFolder() / "Rules.arl");
        const std::size_t archives = Archives();
        ASSERT_TRUE(StartAgent());
        if (reportLeft) {
            ++reportsLeft;
            EXPECT_FALSE(fs::exists(RulesFolder() / "Rules.arl"));
            EXPECT_GT(Archives(), archives) << "the report a cut rotation left was not handed over";
        }
        // A package still waiting is taken at the start.
        std::string problem;
        EXPECT_EQ(Platform::RegVerifyStore(&problem), 0u) << problem;
        EXPECT_EQ(Saved(), current.saved) << Log();
        EXPECT_EQ(Accepted(), current.version) << Log();
        EXPECT_EQ(Waiting(), "") << Log();
        CheckEnforced(current, Package::Of(minor - 1));
    }
    ASSERT_FALSE(HasFailure());

    // A clean stop after a logon withdraws everything: the user's registry
    // policy, the drivers' sockets.
    auto answer = Rulesctl({"console", "logon", "--name", kUsers[0][0], "--sid", kUsers[0][1]});
    ASSERT_EQ(answer.code, 0) << answer.err << Log();
    ASSERT_NE(desktop(0).find("ScreenSaveTimeOut"), std::string::npos);
    const pid_t pid = agent->Pid();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(agent->Wait(std::chrono::seconds(30)), 0) << TestSupport::ReadBytes(root / "agent.err");
    EXPECT_NE(Log().find("* CLOSE RULES AGENT *"), std::string::npos);
    EXPECT_EQ(desktop(0).find("ScreenSaveTimeOut"), std::string::npos) << desktop(0);
    for (const char* folder : {"filesim", "netsim", "windows", "pipes"})
        for (const auto& entry : fs::directory_iterator(root / folder, ec))
            EXPECT_FALSE(entry.path().filename().string().find(std::to_string(pid)) != std::string::npos &&
                         fs::is_socket(entry.status()))
                << entry.path() << " left by the stopped program";
    EXPECT_EQ(Rulesctl({"device", "file-access", "open", current.Opened()}, "probe").code, 0);
    CheckFilesWhole();

    int total = 0;
    std::cout << "kills:";
    for (const auto& [kind, count] : kills) {
        std::cout << " " << count << " " << kKindNames[static_cast<int>(kind)];
        total += count;
    }
    std::cout << "; packages cut before their settings committed " << beforeCommit << ", after "
              << afterCommit << ", taken whole " << takenWhole << "; console commands cut " << cutShort
              << ", answered " << answered << "; " << minor << " packages; " << archivesChecked.size()
              << " audit reports and " << queueFilesSeen << " queue files checked; " << reportsLeft
              << " reports left by a cut rotation; a start took " << start.count() << " us, a whole intake "
              << intake.count() << " us, a logon " << logon.count() << " us, a set " << setReset.count()
              << " us\n";
    EXPECT_GE(total, 50);
}

} // namespace
