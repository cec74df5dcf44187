// The console's messages against the engine's guards: text fields over their
// limits refused whole, the password check held back after wrong passwords
// per peer user with a handful of log lines however long the guessing goes
// on, and the module's password in no file, log line or message.
#include "agent/layout.h"
#include "components/sealkit_loader.h"
#include "engine/rules.h"
#include "platform/base/time.h"
#include "platform/machine/os_version.h"
#include "support/files.h"
#include "support/pipe_objects.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "support/users.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Common::CAnsiString;
using Rules::CRules;
using Rules::PeerRef;
using TestSupport::Bstr;
using TestSupport::PipeClient;

namespace {

const char* const kPassword = "Horse-Battery-9";

// A started engine whose clock the test drives, with the console pipe and a
// taken package holding a PASSWORD and rules for the machine and for ANN.
class ConsoleMachine {
public:
    ConsoleMachine() {
        Platform::SetClockForTesting([this] { return now; });
        root.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
        ::chmod((root / "secrets.ini").c_str(), 0600);
        root.WriteFile("machine.ini", "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                      "[Drivers]\nFiles=none\nNetwork=none\n");
        fs::create_directories(root / "drives/c/WINDOWS");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        EXPECT_EQ(IPCLib::RegisterPipeLibrary(), 0u);
        Platform::CoInitialize(nullptr);
        engine = std::make_unique<CRules>();
        engine->Start();
    }
    ~ConsoleMachine() {
        engine->Stop();
        engine.reset();
        Platform::CoUninitialize();
        Rules::ReloadInstallationLayout();
        Platform::SetClockForTesting(nullptr);
    }

    void TakePackage() {
        const std::string rules = std::string("[PARAMETERS]\r\nVERSION=1.0\r\nPASSWORD=") + kPassword +
                                  "\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\nann_USER=c:\\ann.exe\r\n";
        TestSupport::WriteBytes(root / "work/Rules.rls", rules);
        const fs::path zip = root / "drives/c/In/rules.zip";
        fs::create_directories(zip.parent_path());
        ASSERT_EQ(TestSupport::Shell(TestSupport::RulesctlPath() + " package " +
                                     (root / "work/Rules.rls").string() + " -o '" + zip.string() + "'"),
                  0);
        fs::remove_all(root / "work");
        engine->ProcessRulesFile("C:\\In\\rules.zip");
        ASSERT_NE(Log().find("Policies written 2"), std::string::npos) << Log();
    }

    std::int32_t Send(std::uint32_t kind, const Common::CXMLStructObject* payload, std::int64_t user) {
        const PeerRef console{Rules::kPeerConsole, 2, user};
        return engine->OnMessage(Rules::BuildMessage(Rules::kPeerConsole, Rules::kPeerRules, kind, payload),
                                 console, 0);
    }
    void Logon(const Common::CXMLUserInfo& user, std::int64_t uid = 0) {
        Send(Common::kMessageUserLogon, &user, uid);
    }
    // The answer to a password check from the user: 1 or 0.
    std::uint32_t Check(const std::string& password, std::int64_t uid) {
        Common::CXMLPasswordCheck check;
        check.password = password;
        const Common::XmlElement message = Rules::BuildMessage(Rules::kPeerConsole, Rules::kPeerRules,
                                                               Common::kMessagePasswordCheck, &check);
        Common::CMessageHeader header;
        std::uint32_t kind = 0;
        const Common::XmlElement action = Rules::ActionOf(Rules::OpenEnvelope(message, header), kind);
        return engine->HandlePasswordCheck(action, PeerRef{Rules::kPeerConsole, 2, uid});
    }
    void Advance(std::chrono::milliseconds by) { now += by; }

    // A console client, once the engine's server has it (a message to every
    // console sent before then does not reach it).
    void ConnectConsole(PipeClient& console) {
        ASSERT_EQ(console->SetName(Bstr(Rules::CRulesIPC::kCenterPipe)), Platform::S_OK);
        ASSERT_EQ(console->Connect(), Platform::S_OK);
        for (int i = 0; i < 1000 && !engine->Ipc().IsPeerConnected(Rules::kPeerConsole); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(engine->Ipc().IsPeerConnected(Rules::kPeerConsole));
    }
    // The answers a console has received, in order: "1" or "0" each.
    static std::string Answers(PipeClient& console) {
        std::string answers;
        for (const std::string& line : console.Sink().Lines()) {
            const auto at = line.find("<Action ID=\"3002\"><Status>");
            if (at != std::string::npos)
                answers += line[at + 26];
        }
        return answers;
    }
    // Waits until the console has that many answers; they come in order.
    static std::string WaitForAnswers(PipeClient& console, std::size_t count) {
        for (int i = 0; i < 2000 && Answers(console).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Answers(console);
    }

    std::string Log() const { return root.ReadFile("drives/c/Program Files/Morvik/Agent/Rules.log"); }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    Platform::ClockTime now = std::chrono::system_clock::from_time_t(1700000000);
    TestSupport::TempRoot root;
    std::unique_ptr<CRules> engine;
};

// The file-opening entries: "target:text=state " each.
std::string FileOpening(CRules& engine) {
    std::string texts;
    for (const auto& [text, entry] : engine.Stores().Slot(0))
        texts += std::string(entry.target) + ":" + std::string(entry.value) + "=" +
                 std::to_string(entry.state) + " ";
    return texts;
}

Common::CXMLUserInfo UserWith(std::string name, std::string domain, std::string sid) {
    return TestSupport::LoggedOnUser(name.c_str(), sid.c_str(), domain.c_str());
}

// A text field over its limit, or holding a control character, refuses its
// message whole with a line naming the field: the current user, the applied
// settings and the stored package stay. Values at the limits are taken.
TEST(CommandLimits, AFieldOverItsLimitRefusesTheMessageAndChangesNothing) {
    ConsoleMachine machine;
    machine.TakePackage();
    const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    machine.Logon(UserWith("ann", "WORKGROUP", sid));
    ASSERT_EQ(machine.engine->CurrentUser().name.str(), "ann");
    const std::string applied = FileOpening(*machine.engine);
    ASSERT_EQ(applied, "ANN:C:\\ANN.EXE=1 WS01:C:\\GAMES\\*.EXE=1 ");

    Common::CXMLProductFile longPath;
    longPath.product = Rules::kPeerRules;
    longPath.file = "C:\\In\\" + std::string(CRules::kLongestFilePath - 6 + 1, 'p');
    Common::CXMLProductFile linePath;
    linePath.product = Rules::kPeerRules;
    linePath.file = "C:\\In\\rules.zip\n[01/01/2027 00:00:00.000]\tforged";
    struct Case {
        const char* what;
        std::uint32_t kind;
        Common::CXMLUserInfo user;
        const Common::CXMLProductFile* file;
        std::string line;
    };
    const Case cases[] = {
        {"a name of a million characters", Common::kMessageUserLogon,
         UserWith(std::string(1000000, 'N'), "WORKGROUP", sid), nullptr,
         "Name is 1000000 characters long, over the limit of 256."},
        {"a name with a line feed", Common::kMessageUserLogon,
         UserWith("bob\n[01/01/2027 00:00:00.000]\tforged", "WORKGROUP", sid), nullptr,
         "Name holds a control character."},
        {"a long domain", Common::kMessageUserLogon, UserWith("bob", std::string(256, 'D'), sid), nullptr,
         "Domain is 256 characters long, over the limit of 255."},
        {"a long SID", Common::kMessageUserLogon,
         UserWith("bob", "WORKGROUP", "S-1-" + std::string(181, '5')), nullptr,
         "SID is 185 characters long, over the limit of 184."},
        {"a long path",
         Common::kMessageProductFile,
         {},
         &longPath,
         "File is 260 characters long, over the limit of 259."},
        {"a path with a line feed",
         Common::kMessageProductFile,
         {},
         &linePath,
         "File holds a control character."},
    };
    std::int64_t uid = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++uid; // a user of its own each: every refusal gets its line
        if (c.file != nullptr) {
            // A product file comes from the agent core's pipe or the module's own.
            const PeerRef core{Rules::kPeerAgentCore, 1, uid};
            EXPECT_EQ(
                machine.engine->OnMessage(
                    Rules::BuildMessage(Rules::kPeerAgentCore, Rules::kPeerRules, c.kind, c.file), core, 0),
                0);
        } else {
            machine.Logon(c.user, uid);
        }
        const std::string log = machine.Log();
        EXPECT_NE(log.find(" from user " + std::to_string(uid) + " refused: " + c.line), std::string::npos)
            << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        EXPECT_EQ(log.find("forged"), std::string::npos);
        EXPECT_EQ(machine.engine->CurrentUser().name.str(), "ann");
        EXPECT_EQ(FileOpening(*machine.engine), applied);
        EXPECT_EQ(ConsoleMachine::Count(log, "* USER LOGON *"), 1);
        EXPECT_EQ(ConsoleMachine::Count(log, "Processing file ["), 1);
    }

    // The longest real values are taken.
    machine.Logon(UserWith(
        std::string(CRules::kLongestUserName, 'u'), std::string(CRules::kLongestDomain, 'd'),
        "S-1-281474976710655" + [] {
            std::string tail;
            for (int i = 0; i < 15; ++i)
                tail += "-4294967295";
            return tail;
        }()));
    EXPECT_EQ(machine.engine->CurrentUser().name.str(), std::string(CRules::kLongestUserName, 'u'));
    EXPECT_EQ(ConsoleMachine::Count(machine.Log(), "* USER LOGON *"), 2);
}

// Refusals from one user are told at once, then after a minute, 2 minutes, 4
// minutes... while they go on: the next line says how many were not.
TEST(CommandLimits, RefusalsOfOneUserAreToldAtGrowingIntervals) {
    ConsoleMachine machine;
    const auto huge = UserWith(std::string(CRules::kLongestUserName + 1, 'N'), "WORKGROUP", "S-1-5-18");
    const auto lines = [&](std::int64_t uid) {
        return ConsoleMachine::Count(machine.Log(),
                                     "User logon from user " + std::to_string(uid) + " refused");
    };
    for (int i = 0; i < 1000; ++i)
        machine.Logon(huge, 1000);
    machine.Logon(huge, 1001);
    EXPECT_EQ(lines(1000), 1);
    EXPECT_EQ(lines(1001), 1);
    struct Step {
        int second; // after the first refusal
        int lines;  // of user 1000 afterwards
    };
    int at = 0;
    for (const Step step :
         {Step{59, 1}, Step{60, 2}, Step{179, 2}, Step{180, 3}, Step{419, 3}, Step{420, 4}}) {
        machine.Advance(std::chrono::seconds(step.second - at));
        at = step.second;
        machine.Logon(huge, 1000);
        EXPECT_EQ(lines(1000), step.lines) << "at " << step.second << " s";
    }
    EXPECT_NE(machine.Log().find("1000 more messages of that user refused since the last line."),
              std::string::npos)
        << machine.Log();
}

// Thousands of wrong guesses from one user: answered 0 at once each, most of
// them without a comparison; a handful of log lines, the older lines still
// there. Another user's right password is taken meanwhile, and the guesser's
// own right password once the hold-off is over. (The console pipe is closed
// here: the endpoint's own line for every message it sends is not the
// engine's to hold back.)
TEST(CommandLimits, GuessingIsHeldBackPerUserAndCannotFlushTheLog) {
    ConsoleMachine machine;
    machine.TakePackage();
    machine.engine->Ipc().UnloadServerPipes();
    const std::string before = machine.Log();

    constexpr int kGuesses = 5000;
    std::string answers;
    for (int i = 0; i < kGuesses; ++i) {
        answers += std::to_string(machine.Check("guess-" + std::to_string(i), 1000));
        machine.Advance(std::chrono::milliseconds(100)); // 500 s of guessing
    }
    EXPECT_EQ(answers.find('1'), std::string::npos);
    // Right after a wrong guess: the guesser is held back, another user not.
    EXPECT_EQ(machine.Check(kPassword, 1000), 0u);
    EXPECT_EQ(machine.Check(kPassword, 1001), 1u);
    // After the longest hold-off the guesser's right password is taken, and
    // the burst ends with its line.
    machine.Advance(std::chrono::milliseconds(Rules::PasswordHoldOff::kLongestHoldMs));
    EXPECT_EQ(machine.Check(kPassword, 1000), 1u);

    const std::string log = machine.Log();
    ASSERT_EQ(log.rfind(before, 0), 0u) << "the older lines are gone";
    const std::string during = log.substr(before.size());
    EXPECT_EQ(ConsoleMachine::Count(during, "Invalid password."), 1) << during;
    // A line after a minute, then after 2 and 4 minutes while it went on, and
    // the last one at its end.
    const int summaries =
        ConsoleMachine::Count(during, " invalid passwords from user 1000; checks held back up to ");
    EXPECT_EQ(summaries, 4) << during;
    EXPECT_NE(during.find(std::to_string(kGuesses + 1) +
                          " invalid passwords from user 1000; checks held back up to 60 s."),
              std::string::npos)
        << during;
    EXPECT_EQ(ConsoleMachine::Count(during, "\n"), summaries + 1) << during;
}

// The hold-off doubles from a second up to a minute after each wrong password
// compared, and a right one ends it.
TEST(CommandLimits, TheHoldOffDoublesUpToAMinuteAndARightPasswordEndsIt) {
    using Rules::PasswordHoldOff;
    struct Case {
        std::uint32_t failures;
        std::uint64_t holdMs;
    };
    for (const Case& c :
         {Case{0, 0}, Case{1, 1000}, Case{2, 2000}, Case{6, 32000}, Case{7, 60000}, Case{40, 60000}})
        EXPECT_EQ(PasswordHoldOff::HoldMs(c.failures), c.holdMs) << c.failures;

    PasswordHoldOff holdOff;
    std::vector<std::string> lines;
    std::uint64_t now = 5000;
    // Three wrong passwords, each compared as soon as the hold-off allows.
    for (std::uint64_t wait : {0, 1000, 2000}) {
        now += wait;
        EXPECT_NE(holdOff.Check(7, now, lines), PasswordHoldOff::Verdict::HoldBack) << now;
        holdOff.Compared(7, now, false, lines);
        EXPECT_EQ(holdOff.Check(7, now + 1, lines), PasswordHoldOff::Verdict::HoldBack) << now;
    }
    EXPECT_EQ(holdOff.Check(7, now + 3999, lines), PasswordHoldOff::Verdict::HoldBack);
    EXPECT_EQ(holdOff.Check(7, now + 4000, lines), PasswordHoldOff::Verdict::CompareQuietly);
    holdOff.Compared(7, now + 4000, true, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "7 invalid passwords from user 7; checks held back up to 4 s.");
    // Afresh: the next wrong password opens a burst again.
    EXPECT_EQ(holdOff.Check(7, now + 4001, lines), PasswordHoldOff::Verdict::Compare);
}

// The module's password, taken from a package and offered in checks through
// the console pipe (right, wrong, too long), is in no file
// of the machine root, no line of the log and no message to the console.
TEST(CommandLimits, ThePasswordIsInNoFileLogOrMessage) {
    ConsoleMachine machine;
    machine.TakePackage();
    PipeClient console;
    machine.ConnectConsole(console);
    const std::string wrong = std::string(kPassword).substr(0, 5) + "-Staple-0";
    const std::string tooLong = std::string(kPassword) + std::string(CRules::kLongestPassword, '!');
    const auto check = [&](const std::string& password) {
        const std::string text = "<Message><Header><Source>32</Source><Destination>3</Destination></Header>"
                                 "<Data><Action ID=\"3001\"><Password>" +
                                 password + "</Password></Action></Data></Message>";
        ASSERT_EQ(console->Send(Bstr(text)), Platform::S_OK);
    };
    check(kPassword);
    check(wrong);
    check(tooLong);
    EXPECT_EQ(ConsoleMachine::WaitForAnswers(console, 3), "100");

    const std::string log = machine.Log();
    EXPECT_NE(log.find("Invalid password."), std::string::npos) << log;
    EXPECT_NE(log.find("Password is " + std::to_string(tooLong.size()) +
                       " characters long, over the limit of 256."),
              std::string::npos)
        << log;
    std::size_t files = 0;
    for (const auto& file : fs::recursive_directory_iterator(machine.root.Path())) {
        if (!file.is_regular_file())
            continue;
        ++files;
        const std::string bytes = TestSupport::ReadBytes(file.path());
        for (const std::string& secret : {std::string(kPassword), wrong})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << file.path() << " holds " << secret;
    }
    EXPECT_GT(files, 5u);
    for (const std::string& line : console.Sink().Lines()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    }
}

} // namespace
