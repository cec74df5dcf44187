// rulesctl init run as people run it, and the engine started in the root it made.
#include "agent/archive.h"
#include "agent/layout.h"
#include "agent/products.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "ipc/envelope.h"
#include "ipc/pipe_library.h"
#include "ipc/queue.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"
#include "platform/threads/sync.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using InitResult = TestSupport::ProcessResult;
using TestSupport::ReadBytes;

// Loads the file on each call, so a test sees what the latest rulesctl run left on disk. If the
// load yields nothing, the result stays an empty string and a comparison with a non-empty
// expectation fails instead of crashing.
std::string Value(const std::filesystem::path& file, const char* section, const char* key) {
    std::string value;
    if (auto view = Platform::LoadProfileFile(file))
        view->Value(section, key, value);
    return value;
}

// The machine root lives in a folder of its own below the test's root, so that
// rulesctl's output files stay out of it.
class RulesctlInitTest : public ::testing::Test {
protected:
    RulesctlInitTest() : machine_(scratch_ / "machine") {}
    InitResult Init(std::vector<std::string> args) {
        // Each test passes only the options it is about: Init({"--force"}) runs init --root
        // <machine> --force. The insertion goes at the front, so the caller's options keep their
        // order.
        args.insert(args.begin(), {"init", "--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args), "init");
    }

    // Must stay declared before machine_: members are initialised in declaration order, and the
    // constructor builds machine_ from this one.
    TestSupport::TempRoot scratch_;
    std::filesystem::path machine_;
};

} // namespace

// The result is checked in three layers: what the command printed, what it wrote to disk, and what
// the platform and engine libraries read from the new root inside this test process.
TEST_F(RulesctlInitTest, LaysOutARootInWhichTheEngineStarts) {
    InitResult made = Init({"--computer", "WS-INIT", "--addresses", "10.1.2.3,192.168.7.9/16"});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const char* text :
         {"machine.ini", "secrets.ini", "C:\\WINDOWS\\DIDazu.ini", "HKLM\\Software\\Morvik\\Setup",
          "C:\\Program Files\\Morvik\\Agent", "WS-INIT", "10.1.2.3"})
        EXPECT_NE(made.out.find(text), std::string::npos) << text << " in\n" << made.out;

    // The policy definitions that the build packed, in the agent's data folder.
    EXPECT_NE(made.out.find("policy definitions C:\\Program Files\\Morvik\\Policies.rls"), std::string::npos)
        << made.out;
    const auto definitions = machine_ / "drives/c/Program Files/Morvik/Policies.rls";
    // A pipeline's exit status is that of its last command, so 0 means grep found a line starting
    // with [8119]. The single quotes keep the space in "Program Files" from splitting the path.
    EXPECT_EQ(
        TestSupport::Shell("unzip -p '" + definitions.string() + "' Policies.rls | grep -q '^\\[8119\\]'"),
        0);

    // machine.ini
    const auto machineIni = machine_ / "machine.ini";
    EXPECT_EQ(Value(machineIni, "System", "Family"), "NT");
    EXPECT_EQ(Value(machineIni, "System", "ComputerName"), "WS-INIT");
    EXPECT_EQ(Value(machineIni, "Drives", "C"), "fixed");
    EXPECT_EQ(Value(machineIni, "Paths", "Exe"), "C:\\Program Files\\Morvik\\Rules.exe");
    EXPECT_EQ(Value(machineIni, "Network", "Addresses"), "10.1.2.3,192.168.7.9/16");
    EXPECT_EQ(Value(machineIni, "Security", "UsersGroup"), "users");

    // secrets.ini: private, random, and never on the screen.
    const auto secrets = machine_ / "secrets.ini";
    struct stat info {};
    ASSERT_EQ(stat(secrets.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be exactly read
    // and write for the owner, with nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string key = Value(secrets, "Secrets", "CipherKey");
    std::string archive = Value(secrets, "Secrets", "ArchivePassword");
    std::string driver = Value(secrets, "Secrets", "DriverPassword");
    // regex_match has to match the whole string, so the counts in braces are exact lengths and not
    // minimums. A failure prints only the size, which keeps the value itself out of the test log.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-Fa-f]{64}"))) << key.size();
    EXPECT_TRUE(std::regex_match(archive, std::regex("[a-z0-9]{46}"))) << archive.size();
    EXPECT_TRUE(std::regex_match(driver, std::regex("[a-z0-9]{20}"))) << driver.size();
    // Both output streams are searched. An empty value would fail here too, because searching for
    // an empty string succeeds at position 0.
    for (const std::string& secret : {key, archive, driver}) {
        EXPECT_EQ(made.out.find(secret), std::string::npos);
        EXPECT_EQ(made.err.find(secret), std::string::npos);
    }

    // The rest through the system's own eyes, and the engine started in the root.
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    // The products are a bit mask. Comparing the whole mask, and not just testing the bit, also
    // proves that no other product counts as installed.
    EXPECT_EQ(Rules::GetInstalledProducts(), 1u << Rules::kProductRules);
    EXPECT_EQ(Value(machine_ / "drives/c/WINDOWS/DIDazu.ini", "SUITE", "Product"), Rules::kRulesCode);
    EXPECT_TRUE(Rules::ExeFolder().Combine("Agent").Same(Rules::GetInstallValue("Logs").str()));
    Platform::CLSID pipeClass;
    // The lookup fills pipeClass, so the comparison after it means something only when this call
    // has succeeded.
    EXPECT_EQ(Platform::CLSIDFromProgID(IPCLib::kMultiPipeServerProgIdW, &pipeClass), Platform::S_OK);
    EXPECT_EQ(pipeClass, IPCLib::CLSID_MultiPipeServer);
    {
        // The inner block destroys the engine before the log is read, so whatever Stop and the
        // destructor do is finished by then.
        Rules::CRules engine;
        engine.Start();
        engine.Stop();
    }
    EXPECT_EQ(Rules::RulesFolder().Path(), "C:\\Program Files\\Morvik\\Agent\\Temp\\Rules");
    std::string log = ReadBytes(machine_ / "drives/c/Program Files/Morvik/Agent/Rules.log");
    EXPECT_NE(log.find("*** LOG STARTED ***"), std::string::npos) << log;
    EXPECT_NE(log.find("Computer name: [WS-INIT]"), std::string::npos) << log;
    EXPECT_NE(log.find("Computer IP: [10.1.2.3, 192.168.7.9]"), std::string::npos) << log;
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);
}

// Three runs on one root: the first lays it out, the second must be refused without changing
// machine.ini, and the third replaces only what it is given because of --force.
TEST_F(RulesctlInitTest, ASecondRunRefusesUnlessForced) {
    ASSERT_EQ(Init({"--computer", "FIRST", "--family", "9x"}).code, 0);
    // Raw bytes are kept rather than single values, so that a changed comment, order or line
    // ending would show up in the later comparisons as well.
    std::string machineIni = ReadBytes(machine_ / "machine.ini");
    std::string secrets = ReadBytes(machine_ / "secrets.ini");
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "Family"), "9x");

    InitResult again = Init({"--computer", "SECOND"});
    // Code 1 is for a well-formed command that the state of the root rules out. Malformed options
    // give 2, as the next test checks.
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already laid out"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(ReadBytes(machine_ / "machine.ini"), machineIni);

    InitResult forced = Init({"--computer", "SECOND", "--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "ComputerName"), "SECOND");
    // The forced run names no family. A fresh root gets NT by default, as the first test shows, so
    // 9x here can only come from the existing machine.ini.
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "Family"), "9x") << "not given again: kept";
    EXPECT_EQ(ReadBytes(machine_ / "secrets.ini"), secrets) << "the cipher key is kept";
    EXPECT_NE(forced.out.find("kept"), std::string::npos) << forced.out;
}

TEST_F(RulesctlInitTest, BadOptionsMakeNothing) {
    // The computer names fail on a space, on length (the third has 19 characters) and on a line
    // break. The addresses fail on a missing part, 256 above the octet maximum of 255, a prefix of
    // 33 above 32, an empty list, leading zeros and a slash with no number after it. The rest are
    // repeated options, an option without its value and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {"--family", "XP"},
        {"--computer", "has space"},
        {"--computer", "NAME-LONGER-THAN-15"},
        {"--computer", "bad\nname"},
        {"--addresses", "10.0.0"},
        {"--addresses", "10.0.0.256"},
        {"--addresses", "10.0.0.1/33"},
        {"--addresses", ","},
        {"--addresses", "010.00.0.1"},
        {"--addresses", "10.0.0.1,10.0.0.1/"},
        {"--computer=A", "--computer=B"},
        {"--force", "--force"},
        {"--family"},
        {"--frobnicate"},
    };
    // All cases share one machine folder that no run has made yet. Each must leave it absent, or
    // the existence check would fail for the cases after it as well.
    for (const auto& args : bad) {
        InitResult result = Init(args);
        EXPECT_EQ(result.code, 2) << args[0];
        EXPECT_FALSE(result.err.empty()) << args[0];
        EXPECT_FALSE(std::filesystem::exists(machine_)) << args[0];
    }
    // Goes past Init, which would put init --root in front of the help command.
    InitResult help = TestSupport::RunRulesctl(scratch_.Path(), {"help", "init"}, "init");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--addresses"), std::string::npos);
}

namespace {

// The folders below the folder, relative to it.
std::set<std::string> FolderTree(const std::filesystem::path& folder) {
    // A sorted set makes two trees comparable whatever order the file system lists them in. The
    // iterator's constructor throws if the folder does not exist, so a missing tree cannot pass as
    // an empty one.
    std::set<std::string> folders;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_directory())
            folders.insert(std::filesystem::relative(it->path(), folder).string());
    return folders;
}

} // namespace

TEST_F(RulesctlInitTest, ForceKeepsEveryFactNotGivenAgain) {
    // The addresses are separated by a space here, yet the expected value below is joined by a
    // comma: init stores the list in one form whichever separator it was given.
    ASSERT_EQ(Init({"--family=9x", "--computer", "KEEPME", "--addresses", "10.1.2.3/16 10.9.9.9"}).code, 0);
    const auto machineIni = machine_ / "machine.ini";
    // Drive E: and the Files entry are written straight into machine.ini after init, so they stand
    // for facts that no option in this test supplies. The forced run has to carry them over from
    // the file.
    const std::string drive = "removable:" + (scratch_ / "stick").string();
    const std::string files = "none";
    const std::string driveE = "E", filesKey = "Files";
    ASSERT_EQ(Platform::UpdateProfileFile(machineIni, "Drives", &driveE, &drive), 0u);
    ASSERT_EQ(Platform::UpdateProfileFile(machineIni, "Drivers", &filesKey, &files), 0u);

    InitResult forced = Init({"--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    struct Expected {
        const char* section;
        const char* key;
        std::string value;
    };
    // Major was not given either: 4 goes with the 9x family, and it becomes 10 once the family
    // changes to NT below.
    const std::vector<Expected> kept = {
        {"System", "Family", "9x"},
        {"System", "Major", "4"},
        {"System", "ComputerName", "KEEPME"},
        {"Network", "Addresses", "10.1.2.3/16,10.9.9.9"},
        {"Drives", "C", "fixed"},
        {"Drives", "E", drive},
        {"Drivers", "Files", files},
        {"Security", "UsersGroup", "users"},
    };
    for (const Expected& e : kept)
        EXPECT_EQ(Value(machineIni, e.section, e.key), e.value) << e.section << " " << e.key;

    // A new family: the version follows it, the rest is kept, and drive C: holds
    // the folders of a fresh NT root and no 9x one, except a 9x folder with a file.
    scratch_.WriteFile("machine/drives/c/WINDOWS/SYSTEM/kept.dll", "in use");
    InitResult nt = Init({"--force", "--family", "NT"});
    ASSERT_EQ(nt.code, 0) << nt.err;
    EXPECT_EQ(Value(machineIni, "System", "Family"), "NT");
    EXPECT_EQ(Value(machineIni, "System", "Major"), "10");
    EXPECT_EQ(Value(machineIni, "System", "ComputerName"), "KEEPME");
    EXPECT_EQ(Value(machineIni, "Drives", "E"), drive);
    EXPECT_NE(nt.out.find("WINDOWS/SYSTEM"), std::string::npos) << nt.out;

    // A second root made from nothing serves as the yardstick, so the test needs no folder list of
    // its own and follows changes to the NT layout. Init cannot make it, being tied to machine_.
    const std::filesystem::path fresh = scratch_ / "fresh";
    ASSERT_EQ(TestSupport::RunRulesctl(scratch_.Path(), {"init", "--root", fresh.string(), "--family", "NT"},
                                       "fresh")
                  .code,
              0);
    std::set<std::string> expected = FolderTree(fresh / "drives/c");
    // The only 9x folder expected to survive, because kept.dll was put into it above. Other 9x
    // folders left behind would make the sets differ.
    expected.insert("WINDOWS/SYSTEM");
    EXPECT_EQ(FolderTree(machine_ / "drives/c"), expected);
}

namespace {

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A shell command run as the user; its exit code.
int AsUser(const TestSupport::OtherUser& user, const std::string& command) {
    std::string line;
    for (const std::string& word : TestSupport::AsUser(user))
        line += word + " ";
    return TestSupport::Shell(line + "sh -c '" + command + "' >/dev/null 2>&1");
}

} // namespace

TEST_F(RulesctlInitTest, RepairMakesARootOfAnEarlierVersionTheAgentsOwn) {
    InitResult missing = Init({"--repair"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("not laid out"), std::string::npos) << missing.err;
    EXPECT_EQ(Init({"--repair", "--force"}).code, 2);

    ASSERT_EQ(Init({"--computer", "WS01"}).code, 0);
    // What an earlier version and an installer run with umask 022 left: the agent
    // folder open to the users group (inherited), a readable registry and secrets.
    const auto agent = machine_ / "drives/c/Program Files/Morvik/Agent";
    if (acl_t acl = acl_from_text("u::rwx,g::rwx,g:users:rwx,m::rwx,o::r-x")) {
        acl_set_file(agent.c_str(), ACL_TYPE_ACCESS, acl);
        acl_set_file(agent.c_str(), ACL_TYPE_DEFAULT, acl);
        acl_free(acl);
    }
    ::chmod(agent.c_str(), 0775);
    for (const char* file : {"registry.db", "secrets.ini"})
        ::chmod((machine_ / file).c_str(), 0644);

    InitResult repaired = Init({"--repair"});
    ASSERT_EQ(repaired.code, 0) << repaired.err;
    for (const std::string& line : {agent.string() + ": mode 0775 made 0755",
                                    (machine_ / "registry.db").string() + ": mode 0644 made 0600",
                                    (machine_ / "secrets.ini").string() + ": mode 0644 made 0600"})
        EXPECT_NE(repaired.out.find("repaired          " + line), std::string::npos) << line << "\n"
                                                                                     << repaired.out;
    EXPECT_EQ(ModeOf(agent), 0755u);
    EXPECT_EQ(ModeOf(machine_ / "registry.db"), 0600u);
    acl_t inherited = acl_get_file(agent.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(inherited, nullptr);
    acl_entry_t entry = nullptr;
    EXPECT_NE(acl_get_entry(inherited, ACL_FIRST_ENTRY, &entry), 1) << "the default list is gone";
    acl_free(inherited);

    InitResult again = Init({"--repair"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out.find("repaired"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("every folder and file as it should be"), std::string::npos) << again.out;

    // The agent's start repairs too, and says so in its log.
    ::chmod((machine_ / "secrets.ini").c_str(), 0644);
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    {
        Rules::CRules engine;
        engine.Start();
        engine.Stop();
    }
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);
    const std::string log = ReadBytes(agent / "Rules.log");
    EXPECT_NE(
        log.find("Machine root repaired: " + (machine_ / "secrets.ini").string() + ": mode 0644 made 0600."),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Machine root repaired: ", log.find("Machine root repaired: ") + 1), std::string::npos)
        << "one line, for the one thing changed\n"
        << log;
    EXPECT_EQ(ModeOf(machine_ / "secrets.ini"), 0600u);
}

TEST_F(RulesctlInitTest, AUserOfTheMachineCannotReachTheAgentsFiles) {
    const auto user = TestSupport::UsersGroupMember();
    if (!user)
        GTEST_SKIP() << TestSupport::WhyNoOtherUser();
    ASSERT_EQ(Init({"--computer", "WS01"}).code, 0);
    scratch_.WriteFile("Rules.rls",
                       "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n*_PC=c:\\games\\*.exe\r\n");
    const std::string zip = (scratch_ / "rules.zip").string();
    auto ctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", machine_.string()});
        return TestSupport::RunRulesctl(scratch_.Path(), std::move(args));
    };
    ASSERT_EQ(ctl({"package", (scratch_ / "Rules.rls").string(), "-o", zip}).code, 0);
    ASSERT_EQ(ctl({"take", zip}).code, 0);

    // A report packed into the Caps folder, as the audit writer hands one over.
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    const auto base = machine_ / "drives/c/Program Files/Morvik";
    std::ofstream(base / "Agent/Temp/Audit.txt") << "records\n";
    const Common::CAnsiString report =
        Rules::Archive("C:\\Program Files\\Morvik\\Agent\\Temp\\Audit.txt", "Report", ".arl",
                       TestSupport::ComponentDir().c_str(), false);
    Platform::ResolvedPath reportHost;
    ASSERT_EQ(Platform::ResolvePath(report.str(), reportHost), 0u) << report.str();
    // Settings.bin is owner-only and hidden, as everything the agent makes.
    EXPECT_NE(Platform::GetFileAttributes("C:\\Program Files\\Morvik\\Profiles\\Settings.bin") &
                  Platform::FILE_ATTRIBUTE_HIDDEN,
              0u);
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);

    const std::vector<std::filesystem::path> secret = {base / "Agent/Rules.log", machine_ / "registry.db",
                                                       base / "Profiles/Settings.bin",
                                                       machine_ / "secrets.ini", reportHost.host};
    for (const auto& file : secret) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(ModeOf(file) & 077, 0u) << file;
    }
    TestSupport::LetOthersReach(machine_);
    ASSERT_EQ(AsUser(*user, "ls \"" + machine_.string() + "\""), 0) << "the user reaches the root";
    const std::string agent = (base / "Agent").string();
    const std::vector<std::string> attacks = {
        "mv \"" + agent + "/Temp\" \"" + agent + "/Temp.his\"",
        "touch \"" + agent + "/planted\"",
        "ln -s / \"" + agent + "/Temp/Rules/out\"",
    };
    for (const std::string& attack : attacks)
        EXPECT_NE(AsUser(*user, attack), 0) << attack;
    for (const auto& file : secret)
        EXPECT_NE(AsUser(*user, "cat \"" + file.string() + "\""), 0) << file;
    EXPECT_TRUE(std::filesystem::is_directory(base / "Agent/Temp"));
    EXPECT_FALSE(std::filesystem::exists(base / "Agent/planted"));
}

TEST_F(RulesctlInitTest, AQueueMutexHeldByAnotherProcessCostsTheEngineOnePassNotItsStop) {
    ASSERT_EQ(Init({"--computer", "WS01"}).code, 0);
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    const std::string name = Rules::QueueMutexName(Rules::kPeerRules).str();
    // A process of the machine's own (root) takes the engine's queue mutex and keeps it.
    TestSupport::ChildProcess holder([&](TestSupport::ChildProcess& self) {
        Platform::HANDLE mutex = Platform::CreateMutex(name.c_str(), false);
        if (mutex == nullptr || Platform::WaitForSingleObject(mutex, 0) != Platform::WAIT_OBJECT_0)
            return 1;
        self.Send('h');
        self.Receive(120000);
        return 0;
    });
    ASSERT_EQ(holder.Receive(), 'h');
    {
        Rules::CRules engine;
        engine.Start();
        engine.Stop();
    }
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);
    const std::string log = ReadBytes(machine_ / "drives/c/Program Files/Morvik/Agent/Rules.log");
    EXPECT_NE(log.find("WARNING: The mutex " + name + " was not taken in 5000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("* CLOSE RULES AGENT *"), std::string::npos) << log;
    holder.Send('g');
    EXPECT_EQ(holder.Wait(), 0);
}
