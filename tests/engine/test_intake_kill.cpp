// A package is taken all or nothing and a kill never loses it: the engine is
// started in a forked child that takes a waiting package (Task.ini) replacing the
// accepted one, and is killed with SIGKILL at a random moment; a second child
// starts the engine again and must leave the new package taken whole: its saved
// settings complete and nothing else, DIDazu.ini at its version, Settings.bin
// the package, nothing waiting in Task.ini, and a sound store.
//
// The moments are random with a seed printed at the start; set
// MORVIK_INTAKE_KILL_SEED to replay a run.
#include "agent/layout.h"
#include "common/ini.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/saved_settings.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

using namespace Rules;
using Common::CAnsiString;

namespace fs = std::filesystem;

namespace {

constexpr int kSections = 5;
constexpr int kLinesPerSection = 100; // with the parameters and messages about 520 lines
constexpr int kInsideKillsWanted = 50;
constexpr int kMaxRounds = 250;

const char* const kSectionNames[kSections] = {"FILEOPENING", "FILECREATION", "BLOCKEDPORTS", "AUTHIPS",
                                              "DISPLAY"};

using Clock = std::chrono::steady_clock;

// The rules text of one version, and the saved settings it must leave.
std::string RulesText(const std::string& version, TestSupport::SavedSettings& expected) {
    expected.clear();
    std::string text = "[PARAMETERS]\r\nVERSION=" + version + "\r\nRelease=r" + version + "\r\n";
    expected["VERSION"] = version;
    expected["RELEASE"] = "r" + version;
    for (int s = 0; s < kSections; ++s) {
        std::string section = kSectionNames[s];
        text += "[" + section + "]\r\n*_PC=c:\\v" + version + "\\all.exe\r\nMESSAGE=Blocked by " + version +
                "\r\n";
        expected["PC\\" + section + "\\*"] = "C:\\V" + version + "\\ALL.EXE";
        expected["PC\\" + section + "\\MESSAGE"] = "Blocked by " + version;
        for (int i = 0; i < kLinesPerSection; ++i) {
            std::string user = "U" + std::to_string(i);
            std::string value = "c:\\v" + version + "\\" + section + "\\p" + std::to_string(i) + ".exe";
            text += user + "_USER=" + value + "\r\n";
            for (char& c : value)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            expected["USER\\" + section + "\\" + user] = value;
        }
    }
    return text;
}

class KillMachine {
public:
    KillMachine() {
        root.WriteFile("secrets.ini",
                       "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDD"
                       "EEFF\nArchivePassword=unused-here\n");
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                      "[Network]\nAddresses=10.1.2.3\n[Drives]\nC=fixed\n");
        fs::create_directories(root / "drives/c/WINDOWS");
        fs::create_directories(root / "drives/c/In");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
    }
    ~KillMachine() { Rules::ReloadInstallationLayout(); }

    fs::path C(const std::string& relative) const { return root / "drives/c" / relative; }
    fs::path LogFile() const { return C("Program Files/Morvik/Agent/Rules.log"); }

    // The package of the version, waiting in Task.ini; its saved settings in `expected`.
    std::string Offer(const std::string& version, TestSupport::SavedSettings& expected) {
        TestSupport::WriteBytes(root / "work/Rules.rls", RulesText(version, expected));
        std::string name = "p" + version + ".zip";
        std::string command = (TestSupport::BinDir() / "rulesctl").string() + " package " +
                              (root / "work/Rules.rls").string() + " -o '" + C("In/" + name).string() + "'";
        EXPECT_EQ(TestSupport::Shell(command), 0) << command;
        TestSupport::WriteBytes(C("Program Files/Morvik/Task.ini"),
                                "[RULES]\r\nFile=C:\\In\\" + name + "\r\n");
        return "C:\\In\\" + name;
    }

    // A child that starts the engine (which takes what waits) and ends.
    static std::unique_ptr<TestSupport::ChildProcess> StartEngine() {
        return std::make_unique<TestSupport::ChildProcess>([](TestSupport::ChildProcess&) {
            Platform::ReloadMachineFacts();
            Rules::ReloadInstallationLayout();
            CRules engine;
            engine.Start();
            return 0;
        });
    }

    std::string Log() const { return TestSupport::ReadBytes(LogFile()); }
    std::string Waiting() const {
        return Common::ReadIniValue("C:\\Program Files\\Morvik\\Task.ini", "RULES", "File", "").str();
    }
    std::string Accepted() const {
        return Common::ReadIniValue("C:\\WINDOWS\\DIDazu.ini", "RULES", "Version", "").str();
    }
    std::string Backup() const {
        return TestSupport::ReadBytes(C("Program Files/Morvik/Profiles/Settings.bin"));
    }

    TestSupport::SavedSettings Saved(CRules& cipher) {
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 0, Common::KEY_READ);
        EXPECT_EQ(key.ReadString("").str(), Rules::SavedSettings::kLayoutMark) << "layout mark";
        TestSupport::SavedSettings saved = TestSupport::DecipheredSettings(cipher, key);
        saved.erase(""); // the layout mark, not ciphered
        return saved;
    }

    TestSupport::TempRoot root;
};

unsigned Seed() {
    if (const char* text = std::getenv("MORVIK_INTAKE_KILL_SEED"); text != nullptr && *text != '\0')
        return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

// Watches a child's log until the line appears: true then, false when the child
// ended (or 60 s passed) first.
bool SeeLine(KillMachine& m, TestSupport::ChildProcess& child, const std::string& line) {
    auto end = Clock::now() + std::chrono::seconds(60);
    while (m.Log().find(line) == std::string::npos) {
        if (child.Ended() || Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(IntakeKill, AKillAtAnyMomentNeverLosesNorMixesThePackage) {
    const unsigned seed = Seed();
    std::cout << "seed " << seed << " (MORVIK_INTAKE_KILL_SEED=" << seed << " replays this run)\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    using Micros = std::chrono::microseconds;

    KillMachine m;
    CRules cipher; // deciphers the saved settings; never started

    // The accepted package, taken without a kill. Every whole intake seen
    // (this one and the restarts that take the package again) times the next
    // kills: from the intake's first log line to the end of the process.
    TestSupport::SavedSettings expected;
    std::string package = m.Offer("1.1", expected);
    Micros intake{};
    auto timeWholeRun = [&](TestSupport::ChildProcess& child) {
        bool seen = SeeLine(m, child, "Processing file [" + package + "]");
        auto from = Clock::now();
        int code = child.Wait(60000);
        if (seen) {
            auto took = std::chrono::duration_cast<Micros>(Clock::now() - from);
            intake = intake == Micros{} ? took : (intake * 3 + took) / 4;
        }
        return code;
    };
    {
        auto child = KillMachine::StartEngine();
        ASSERT_EQ(timeWholeRun(*child), 0) << m.Log();
    }
    ASSERT_EQ(m.Accepted(), "1.1") << m.Log();
    ASSERT_EQ(m.Saved(cipher), expected);

    int inside = 0, beforeCommit = 0, afterCommit = 0, rounds = 0;
    for (int minor = 2; inside < kInsideKillsWanted && rounds < kMaxRounds; ++minor, ++rounds) {
        const std::string version = "1." + std::to_string(minor);
        const std::string previous = "1." + std::to_string(minor - 1);
        SCOPED_TRACE("round " + std::to_string(rounds) + ", package " + version);
        package = m.Offer(version, expected);
        const std::string packageBytes = TestSupport::ReadBytes(m.C("In/p" + version + ".zip"));
        fs::remove(m.LogFile());

        // The kill: a random moment after the intake's first line, up to the
        // time a whole intake takes.
        {
            auto victim = KillMachine::StartEngine();
            if (SeeLine(m, *victim, "Processing file [" + package + "]"))
                std::this_thread::sleep_for(
                    Micros(std::uniform_int_distribution<long long>(0, intake.count())(random)));
        } // SIGKILL and reap

        // Inside the intake: it had begun and its bookkeeping was not yet whole.
        const bool begun = m.Log().find("Processing file [" + package + "]") != std::string::npos;
        const bool whole = m.Accepted() == version && m.Waiting().empty() && m.Backup() == packageBytes;
        if (begun && !whole) {
            ++inside;
            std::string problem;
            ASSERT_EQ(Platform::RegVerifyStore(&problem), 0u) << problem;
            const std::string stored = m.Saved(cipher)["VERSION"];
            ASSERT_TRUE(stored == previous || stored == version) << stored;
            (stored == version ? afterCommit : beforeCommit)++;
        }

        {
            auto restart = KillMachine::StartEngine();
            ASSERT_EQ(timeWholeRun(*restart), 0) << m.Log();
        }
        std::string problem;
        ASSERT_EQ(Platform::RegVerifyStore(&problem), 0u) << problem;
        ASSERT_EQ(m.Saved(cipher), expected) << m.Log();
        ASSERT_EQ(m.Accepted(), version) << m.Log();
        ASSERT_EQ(m.Backup(), packageBytes) << m.Log();
        ASSERT_EQ(m.Waiting(), "") << m.Log();
        ASSERT_FALSE(fs::exists(m.C("Program Files/Morvik/Profiles/Settings.new")));
        fs::remove(m.C("In/p" + previous + ".zip"));
    }
    std::cout << rounds << " kills, " << inside << " inside the intake (" << beforeCommit
              << " before the settings committed, " << afterCommit << " after); a whole intake took "
              << intake.count() << " us\n";
    EXPECT_GE(inside, kInsideKillsWanted);
}
