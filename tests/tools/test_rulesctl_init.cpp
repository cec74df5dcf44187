// rulesctl init run as people run it, and the engine started in the root it made.
#include "agent/layout.h"
#include "agent/products.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "platform/os_version.h"
#include "platform/profile.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadText(const std::filesystem::path& path);

struct InitResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the built rulesctl with the arguments; its output goes to files beside the root.
InitResult RunRulesctl(const std::filesystem::path& outputFolder, std::vector<std::string> args) {
    std::string exe = (TestSupport::BinDir() / "rulesctl").string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string out = (outputFolder / "init.out").string(), err = (outputFolder / "init.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    InitResult result;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
        args.insert(args.begin(), {"init", "--root", machine_.string()});
        return RunRulesctl(scratch_.Path(), std::move(args));
    }

    TestSupport::TempRoot scratch_;
    std::filesystem::path machine_;
};

} // namespace

TEST_F(RulesctlInitTest, LaysOutARootInWhichTheEngineStarts) {
    InitResult made = Init({"--computer", "WS-INIT", "--addresses", "10.1.2.3,192.168.7.9/16"});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const char* text :
         {"machine.ini", "secrets.ini", "C:\\WINDOWS\\DIDazu.ini", "HKLM\\Software\\Morvik\\Setup",
          "C:\\Program Files\\Morvik\\Agent", "WS-INIT", "10.1.2.3"})
        EXPECT_NE(made.out.find(text), std::string::npos) << text << " in\n" << made.out;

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
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string key = Value(secrets, "Secrets", "CipherKey");
    std::string archive = Value(secrets, "Secrets", "ArchivePassword");
    std::string driver = Value(secrets, "Secrets", "DriverPassword");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-Fa-f]{64}"))) << key.size();
    EXPECT_TRUE(std::regex_match(archive, std::regex("[a-z0-9]{46}"))) << archive.size();
    EXPECT_FALSE(driver.empty());
    for (const std::string& secret : {key, archive, driver}) {
        EXPECT_EQ(made.out.find(secret), std::string::npos);
        EXPECT_EQ(made.err.find(secret), std::string::npos);
    }

    // The rest through the system's own eyes, and the engine started in the root.
    setenv("MORVIK_ROOT", machine_.c_str(), 1);
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    EXPECT_EQ(Rules::GetInstalledProducts(), 1u << Rules::kProductRules);
    EXPECT_EQ(Value(machine_ / "drives/c/WINDOWS/DIDazu.ini", "SUITE", "Product"), Rules::kRulesCode);
    EXPECT_TRUE(Rules::ExeFolder().Combine("Agent").Same(Rules::GetInstallValue("Logs").str()));
    {
        Rules::CRules engine;
        engine.Start();
        engine.Stop();
    }
    EXPECT_EQ(Rules::RulesFolder().Path(), "C:\\Program Files\\Morvik\\Agent\\Temp\\Rules");
    std::string log = ReadText(machine_ / "drives/c/Program Files/Morvik/Agent/Rules.log");
    EXPECT_NE(log.find("*** LOG STARTED ***"), std::string::npos) << log;
    EXPECT_NE(log.find("Computer name: [WS-INIT]"), std::string::npos) << log;
    EXPECT_NE(log.find("Computer IP: [10.1.2.3, 192.168.7.9]"), std::string::npos) << log;
    setenv("MORVIK_ROOT", scratch_.Path().c_str(), 1);
}

TEST_F(RulesctlInitTest, ASecondRunRefusesUnlessForced) {
    ASSERT_EQ(Init({"--computer", "FIRST", "--family", "9x"}).code, 0);
    std::string machineIni = ReadText(machine_ / "machine.ini");
    std::string secrets = ReadText(machine_ / "secrets.ini");
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "Family"), "9x");

    InitResult again = Init({"--computer", "SECOND"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already laid out"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(ReadText(machine_ / "machine.ini"), machineIni);

    InitResult forced = Init({"--computer", "SECOND", "--force"});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "ComputerName"), "SECOND");
    EXPECT_EQ(Value(machine_ / "machine.ini", "System", "Family"), "NT");
    EXPECT_EQ(ReadText(machine_ / "secrets.ini"), secrets) << "the cipher key is kept";
    EXPECT_NE(forced.out.find("kept"), std::string::npos) << forced.out;
}

TEST_F(RulesctlInitTest, BadOptionsMakeNothing) {
    const std::vector<std::vector<std::string>> bad = {
        {"--family", "XP"},
        {"--computer", "has space"},
        {"--computer", "NAME-LONGER-THAN-15"},
        {"--computer", "bad\nname"},
        {"--addresses", "10.0.0"},
        {"--addresses", "10.0.0.256"},
        {"--addresses", "10.0.0.1/33"},
        {"--addresses", ","},
        {"--family"},
        {"--frobnicate"},
    };
    for (const auto& args : bad) {
        InitResult result = Init(args);
        EXPECT_EQ(result.code, 2) << args[0];
        EXPECT_FALSE(result.err.empty()) << args[0];
        EXPECT_FALSE(std::filesystem::exists(machine_)) << args[0];
    }
    InitResult help = RunRulesctl(scratch_.Path(), {"help", "init"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--addresses"), std::string::npos);
}
