// rulesctl init run as people run it, and the engine started in the root it made.
#include "agent/layout.h"
#include "agent/products.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "ipc/pipe_library.h"
#include "platform/os_version.h"
#include "platform/profile.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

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
