// rulesctl's reading commands on roots they may not write: as a user without
// write access, on a read-only mount, and where there is no registry at all.
// They must read what is there and leave every file as it was.
#include "support/files.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = TestSupport::ProcessResult;

// Every entry below the folder with its type, size and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        entries[fs::relative(it->path(), folder).string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return entries;
}

bool Works(const std::string& command) {
    return TestSupport::Shell(command + " >/dev/null 2>&1") == 0;
}

// The machine root is a folder of its own below the test's folder, which
// receives rulesctl's output files.
class ReadOnlyRoot : public ::testing::Test {
protected:
    ReadOnlyRoot() : machine_(scratch_ / "machine") {
        fs::create_directories(machine_);
        // Another user reaches the root through the test's folder.
        fs::permissions(scratch_.Path(),
                        fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec,
                        fs::perm_options::add);
    }

    void SetUp() override {
        Result made = Ctl({"reg", "add", "HKLM\\Software\\Shown", "/v", "Text", "/d", "line one\nline\ttwo"});
        ASSERT_EQ(made.code, 0) << made.err;
        made = Ctl({"reg", "add", "HKLM\\Software\\Shown", "/v", "Path", "/d", "C:\\temp\\x"});
        ASSERT_EQ(made.code, 0) << made.err;
    }

    std::vector<std::string> Args(std::vector<std::string> args) const {
        args.insert(args.begin(), {TestSupport::RulesctlPath(), "--root", machine_.string()});
        return args;
    }

    Result Ctl(std::vector<std::string> args) {
        return TestSupport::RunProgram(scratch_.Path(), Args(std::move(args)));
    }

    // rulesctl run as nobody, through runuser or setpriv; empty when neither works.
    std::vector<std::string> AsNobody() const {
        if (Works("runuser -u nobody -- true"))
            return {"runuser", "-u", "nobody", "--"};
        if (Works("setpriv --reuid=nobody --regid=nogroup --clear-groups true"))
            return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        return {};
    }

    Result Run(std::vector<std::string> prefix, std::vector<std::string> args) {
        std::vector<std::string> argv = std::move(prefix);
        for (std::string& arg : Args(std::move(args)))
            argv.push_back(std::move(arg));
        return TestSupport::RunProgram(scratch_.Path(), std::move(argv));
    }

    // Runs the commands and checks that each reads, or fails, as expected and
    // that none of them changes anything in the root.
    void ExpectReadsOnly(const std::vector<std::string>& prefix) {
        const auto before = Snapshot(machine_);
        Result shown = Run(prefix, {"reg", "query", "HKLM\\Software\\Shown"});
        EXPECT_EQ(shown.code, 0) << shown.err;
        EXPECT_NE(shown.out.find("    Text    REG_SZ    line one\\nline\\ttwo\n"), std::string::npos)
            << shown.out;
        // "\t" and "\x" would read as escapes: their backslashes are doubled.
        EXPECT_NE(shown.out.find("    Path    REG_SZ    C:\\\\temp\\\\x\n"), std::string::npos) << shown.out;
        Result deep = Run(prefix, {"reg", "query", "HKLM", "/s"});
        EXPECT_EQ(deep.code, 0) << deep.err;

        // The roots that are made on first use are not made by a reader.
        for (const char* root : {"HKCU", "HKCR"}) {
            Result missing = Run(prefix, {"reg", "query", root});
            EXPECT_EQ(missing.code, 1) << root;
            EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
        }
        Result users = Run(prefix, {"reg", "query", "HKU"});
        EXPECT_EQ(users.out, "HKEY_USERS\n") << "no user key was made";

        Result write = Run(prefix, {"reg", "add", "HKLM\\Software\\New"});
        EXPECT_EQ(write.code, 1);
        EXPECT_NE(write.err.find((machine_ / "registry.db").string()), std::string::npos) << write.err;
        EXPECT_EQ(Snapshot(machine_), before);
    }

    TestSupport::TempRoot scratch_;
    fs::path machine_;
};

} // namespace

TEST_F(ReadOnlyRoot, QueryWorksForAUserWithoutWriteAccess) {
    std::vector<std::string> nobody = AsNobody();
    if (nobody.empty())
        GTEST_SKIP() << "neither runuser nor setpriv can run a command as nobody here";
    // The registry is root's alone (0600): this reader is let read it, not write.
    for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"})
        if (fs::exists(machine_ / file))
            fs::permissions(machine_ / file, fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::add);
    ExpectReadsOnly(nobody);
    Result write = Run(nobody, {"reg", "add", "HKLM\\Software\\New"});
    EXPECT_NE(write.err.find("Access is denied"), std::string::npos) << write.err;
}

TEST_F(ReadOnlyRoot, QueryWorksOnAReadOnlyCopy) {
    if (Works("unshare -m true")) {
        // A read-only bind mount of the root in a private mount namespace.
        ExpectReadsOnly(
            {"unshare", "-m", "sh", "-c",
             "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && shift && exec \"$@\"", "sh",
             machine_.string()});
        return;
    }
    // Without mount namespaces: the root's folder made unwritable, read as nobody
    // (root passes over the permissions).
    std::vector<std::string> nobody = AsNobody();
    if (nobody.empty())
        GTEST_SKIP() << "neither a private mount namespace nor another user is available here";
    fs::permissions(machine_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ExpectReadsOnly(nobody);
    fs::permissions(machine_, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(ReadOnlyRoot, AFolderWithoutRegistryIsNamedAndLeftEmpty) {
    fs::path typo = scratch_ / "typo";
    fs::create_directories(typo);
    const std::vector<std::vector<std::string>> readers = {
        {"reg", "query", "HKLM"},
        {"reg", "query", "HKCU\\Software"},
        {"reg", "rules"},
        {"reg", "delete", "HKLM\\Software\\X", "/f"},
    };
    for (const auto& args : readers) {
        std::vector<std::string> argv = {TestSupport::RulesctlPath(), "--root", typo.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Result result = TestSupport::RunProgram(scratch_.Path(), argv);
        EXPECT_EQ(result.code, 1) << args[1];
        EXPECT_NE(result.err.find("no registry in " + typo.string() + " (run rulesctl init)"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_empty(typo)) << args[1];
    }
    Result nowhere =
        TestSupport::RunProgram(scratch_.Path(), {TestSupport::RulesctlPath(), "--root",
                                                  (scratch_ / "none").string(), "reg", "query", "HKLM"});
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_NE(nowhere.err.find((scratch_ / "none").string() + " does not exist"), std::string::npos)
        << nowhere.err;
    EXPECT_FALSE(fs::exists(scratch_ / "none"));
}

// The root laid out by init is its owner's alone: a reader of another user is
// told that he cannot read it, never answered as if it were empty.
TEST(UnreadableRoot, ReadersSaySoAndExitOne) {
    if (std::string why = TestSupport::WhyNoOtherUser(); !why.empty())
        GTEST_SKIP() << why;
    TestSupport::TempRoot root;
    ASSERT_EQ(TestSupport::RunRulesctl(root.Path(), {"init", "--computer", "WS01"}).code, 0);
    TestSupport::WriteBytes(root / "work/Rules.rls", "[PARAMETERS]\r\nVERSION=1.0\r\n");
    TestSupport::LetOthersReach(root / "work/Rules.rls");
    fs::permissions(root / "work/Rules.rls", fs::perms::others_read, fs::perm_options::add);
    const std::vector<std::vector<std::string>> readers = {
        {"status"},
        {"violations"},
        {"explain", "C:\\GAMES\\DOOM.EXE"},
        {"check", (root / "work/Rules.rls").string()},
        {"reg", "query", "HKLM\\Software"},
        {"reg", "rules"},
        {"log"},
    };
    for (const auto& args : readers) {
        std::vector<std::string> argv = TestSupport::AsUser(*TestSupport::Stranger());
        argv.insert(argv.end(), {TestSupport::RulesctlPath(), "--root", root.Path().string()});
        argv.insert(argv.end(), args.begin(), args.end());
        Result result = TestSupport::RunProgram(root.Path(), argv);
        EXPECT_EQ(result.code, 1) << args[0] << "\n" << result.out;
        EXPECT_TRUE(result.out.find("allowed") == std::string::npos &&
                    result.out.find("taken") == std::string::npos)
            << args[0] << "\n"
            << result.out;
        EXPECT_NE(result.err.find("denied"), std::string::npos) << args[0] << "\n" << result.err;
    }
}

// The commands that only read leave every file of a root as it was, also the
// registry's journal files.
TEST(ReadingCommands, ChangeNothingInTheRoot) {
    TestSupport::TempRoot root;
    ASSERT_EQ(TestSupport::RunRulesctl(root.Path(), {"init", "--computer", "WS01"}).code, 0);
    TestSupport::WriteBytes(root / "work/Rules.rls",
                            "[PARAMETERS]\r\nVERSION=1.0\r\n[FILEOPENING]\r\n*_PC=C:\\GAMES\\*\r\n");
    ASSERT_EQ(TestSupport::RunRulesctl(root.Path(), {"package", (root / "work/Rules.rls").string(), "-o",
                                                     (root / "work/rules.zip").string()})
                  .code,
              0);
    ASSERT_EQ(TestSupport::RunRulesctl(root.Path(), {"take", (root / "work/rules.zip").string()}).code, 0);
    for (const char* journal : {"registry.db-wal", "registry.db-shm"})
        fs::remove(root / journal);
    const std::vector<std::vector<std::string>> readers = {
        {"status"},
        {"violations"},
        {"explain", "C:\\GAMES\\X"},
        {"check", (root / "work/rules.zip").string()},
        {"reg", "rules"},
        {"queue", "show", "CORE"},
        {"windows"},
        {"log"},
        {"check", "--machine"},
    };
    // The root without the test's own folder, which receives rulesctl's output.
    auto rootFiles = [&] {
        auto entries = Snapshot(root.Path());
        for (auto it = entries.begin(); it != entries.end();)
            it = it->first.rfind("work", 0) == 0 ? entries.erase(it) : std::next(it);
        return entries;
    };
    const auto before = rootFiles();
    for (const auto& args : readers) {
        TestSupport::RunRulesctl(root / "work", args);
        const auto after = rootFiles();
        std::string changed;
        for (const auto& [path, state] : after)
            if (auto was = before.find(path); was == before.end() || was->second != state)
                changed += " " + path;
        for (const auto& [path, state] : before)
            if (after.count(path) == 0)
                changed += " -" + path;
        EXPECT_EQ(changed, "") << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}
