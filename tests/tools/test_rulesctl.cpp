// rulesctl run as people run it: the built program against a machine root that
// the test fills.
#include "common/registry.h"
#include "components/sealkit_loader.h"
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

// The output files go into the root's folder.
Result RunCtl(const TestSupport::TempRoot& root, std::vector<std::string> args) {
    return TestSupport::RunRulesctl(root.Path(), std::move(args));
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own root_.
// The commands inside one test share that root, and a later run sees what an earlier one stored.
class RulesctlTest : public ::testing::Test {
protected:
    Result Ctl(std::vector<std::string> args) { return RunCtl(root_, std::move(args)); }
    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(RulesctlTest, HelpExplainsEveryCommand) {
    Result help = Ctl({"--help"});
    ASSERT_EQ(help.code, 0) << help.err;
    // The loop uses EXPECT, so one absent text is reported by name and the remaining ones are
    // still looked for.
    for (const char* text : {"--root DIR", "Exit codes", "reg query KEY", "reg add KEY", "reg delete KEY",
                             "reg rules", "REG_DWORD", "HKLM", "HKCU", "HKU", "HKCR", "MORVIK_LIBDIR"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // The two spellings are compared with each other and not with a fixed text: the wording may
    // change, but both must print the same.
    EXPECT_EQ(Ctl({"help", "reg"}).out, Ctl({"reg", "--help"}).out);

    // Help that was asked for goes to standard output with code 0; a call without a command, or
    // with an unknown one, writes to standard error and exits 2.
    Result none = Ctl({});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("Usage"), std::string::npos);
    Result unknown = Ctl({"frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("unknown command frobnicate"), std::string::npos);
}

TEST_F(RulesctlTest, AddQueryDelete) {
    // Sub is added before anything has been stored in Test, so the add has to create the parents
    // too. The adds that follow name Test as HKEY_LOCAL_MACHINE\software\test and under hklm, and
    // all of them must reach the same key.
    ASSERT_EQ(Ctl({"reg", "add", "HKLM\\Software\\Test\\Sub", "/v", "Name", "/d", "hello"}).code, 0);
    ASSERT_EQ(Ctl({"reg", "add", "HKEY_LOCAL_MACHINE\\software\\test", "/v", "Count", "/t", "REG_DWORD", "/d",
                   "0x10"})
                  .code,
              0);
    // The type name is accepted in lower case and the hex digits in mixed case; 00fF10 is three
    // bytes, which query prints below as 00FF10.
    ASSERT_EQ(
        Ctl({"reg", "add", "hklm\\Software\\Test", "/v", "Blob", "/t", "reg_binary", "/d", "00fF10"}).code,
        0);
    // /ve stands in place of /v and a name, and query lists that value as (Default). With no /t
    // the value becomes a REG_SZ, even though 720 could be read as a number.
    ASSERT_EQ(Ctl({"reg", "add", "HKLM\\Software\\Test", "/ve", "/d", "720"}).code, 0);

    // What the tool wrote, the agent's registry class reads.
    {
        // The key is opened in the test's own process, on the root that the child processes wrote
        // to. Count was given as 0x10, so the DWORD reads 16, and the lookup as count shows that
        // case does not matter in value names.
        Common::CRegistry key;
        key.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Test", 0, Common::KEY_READ);
        EXPECT_EQ(key.ReadDword("count"), 16u);
        EXPECT_EQ(key.ReadString("").str(), "720");
    }

    Result query = Ctl({"reg", "query", "HKLM\\Software\\Test"});
    ASSERT_EQ(query.code, 0) << query.err;
    // The four spaces in front and the line break at the end are part of the match, so a value
    // such as 0x100 would not pass for 0x10.
    EXPECT_NE(query.out.find("    Count    REG_DWORD    0x10\n"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("    Blob    REG_BINARY    00FF10\n"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("    (Default)    REG_SZ    720\n"), std::string::npos) << query.out;
    // Subkeys are printed with their full path and the long root name, although the query said
    // HKLM.
    EXPECT_NE(query.out.find("HKEY_LOCAL_MACHINE\\Software\\Test\\Sub\n"), std::string::npos) << query.out;
    EXPECT_EQ(query.out.find("hello"), std::string::npos) << "without /s subkeys are only named";

    // The query starts at Software, two levels above Sub, so /s has to descend through Test to
    // reach hello.
    Result deep = Ctl({"reg", "query", "HKLM\\Software", "/s"});
    EXPECT_NE(deep.out.find("    Name    REG_SZ    hello\n"), std::string::npos) << deep.out;
    // Equality instead of a search: with /v nothing but the key's path and the one value may
    // appear. COUNT finds the value, and the output keeps the stored spelling Count.
    Result one = Ctl({"reg", "query", "HKLM\\Software\\Test", "/v", "COUNT"});
    EXPECT_EQ(one.out, "HKEY_LOCAL_MACHINE\\Software\\Test\n    Count    REG_DWORD    0x10\n");

    // Count already exists, so an add without /f is refused with code 1 and the message points to
    // /f. The same add with /f then succeeds.
    Result refused = Ctl({"reg", "add", "HKLM\\Software\\Test", "/v", "Count", "/t", "REG_DWORD", "/d", "1"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("/f"), std::string::npos);
    EXPECT_EQ(
        Ctl({"reg", "add", "HKLM\\Software\\Test", "/v", "Count", "/t", "REG_DWORD", "/d", "1", "/f"}).code,
        0);

    EXPECT_EQ(Ctl({"reg", "delete", "HKLM\\Software\\Test", "/v", "Count"}).code, 2); // no /f
    EXPECT_EQ(Ctl({"reg", "delete", "HKLM\\Software\\Test", "/v", "Count", "/f"}).code, 0);
    EXPECT_EQ(Ctl({"reg", "query", "HKLM\\Software\\Test", "/v", "Count"}).code, 1);
    // Test still holds Blob, its default value and the subkey Sub here; one delete with /f must
    // remove the key together with all of that.
    EXPECT_EQ(Ctl({"reg", "delete", "HKLM\\Software\\Test", "/f"}).code, 0);
    Result gone = Ctl({"reg", "query", "HKLM\\Software\\Test"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_NE(gone.err.find("HKEY_LOCAL_MACHINE\\Software\\Test does not exist"), std::string::npos)
        << gone.err;
}

// The cases where the Windows reg tool's answer is the one to give.
TEST_F(RulesctlTest, MultiStringSeparatorsAndTheUnsetDefaultValue) {
    ASSERT_EQ(Ctl({"reg", "add", "HKLM\\Software\\M", "/v", "Hash", "/t", "REG_MULTI_SZ", "/d", "a#b\\0#c",
                   "/s", "#"})
                  .code,
              0);
    ASSERT_EQ(
        Ctl({"reg", "add", "HKLM\\Software\\M", "/v", "Zero", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0"}).code,
        0);
    Result query = Ctl({"reg", "query", "HKLM\\Software\\M"});
    EXPECT_NE(query.out.find("    Hash    REG_MULTI_SZ    a\\0b\\\\0\\0c\n"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("    Zero    REG_MULTI_SZ    a\\0b\n"), std::string::npos) << query.out;
    Result unset = Ctl({"reg", "query", "HKLM\\Software\\M", "/ve"});
    EXPECT_EQ(unset.code, 0) << unset.err;
    EXPECT_EQ(unset.out, "HKEY_LOCAL_MACHINE\\Software\\M\n    (Default)    REG_SZ    (value not set)\n");
    EXPECT_EQ(Ctl({"reg", "query", "HKLM\\Software\\M", "/v", "Missing"}).code, 1);
}

TEST_F(RulesctlTest, BadInputIsRefusedWithUsageCode) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_WHATEVER"}, 2, "unknown type REG_WHATEVER"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
         2,
         "not a valid REG_DWORD"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, 2, "not a valid REG_DWORD"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_BINARY", "/d", "ABC"}, 2, "not a valid REG_BINARY"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_BINARY", "/d", "GG"}, 2, "not a valid REG_BINARY"},
        {{"reg", "add", "HKXX\\X"}, 2, "does not start with a root key"},
        {{"reg", "add", "HKLM\\X", "/v"}, 2, "/v needs an argument"},
        {{"reg", "add", "HKLM\\X", "/d", "data"}, 2, "/t and /d need a value"},
        {{"reg", "query", "HKLM\\Missing"}, 1, "no registry in"},
        {{"reg", "delete", "HKLM", "/f"}, 1, "cannot be deleted"},
        {{"reg", "frob"}, 2, "unknown subcommand frob"},
        {{"reg", "query", "HKLM\\X", "/s", "/s"}, 2, "/s is given more than once"},
        {{"reg", "add", "HKLM\\X", "/v", "a", "-v", "b"}, 2, "/v is given more than once"},
        {{"reg", "delete", "HKLM\\X", "/va", "/ve", "/f"}, 2, "/va cannot be combined"},
        {{"reg", "delete", "HKLM\\X", "/v", "n", "/ve", "/f"}, 2, "/v and /ve cannot be combined"},
        {{"reg", "add", "HKLM\\X", "/ve", "/v", "n"}, 2, "/v and /ve cannot be combined"},
        {{"reg", "add", "HKLM\\X\\"}, 2, "has an empty key name"},
        {{"reg", "add", "HKLM\\X\\\\Y"}, 2, "has an empty key name"},
        {{"reg", "query", "HKLM\\"}, 2, "has an empty key name"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
         2,
         "not a valid REG_MULTI_SZ"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "\\0"},
         2,
         "not a valid REG_MULTI_SZ"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a##b", "/s", "#"},
         2,
         "not a valid REG_MULTI_SZ"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a", "/s", "##"},
         2,
         "one character"},
        {{"reg", "add", "HKLM\\X", "/v", "n", "/d", "a", "/s", "#"}, 2, "REG_MULTI_SZ data only"},
    };
    for (const Case& c : cases) {
        Result result = Ctl(c.args);
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        EXPECT_EQ(result.code, c.code) << line << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << line << ": " << result.err;
    }
    Result missing = Ctl({"reg", "query", "HKLM\\X"});
    EXPECT_EQ(missing.code, 1) << "bad input wrote nothing";
}

TEST_F(RulesctlTest, RootOptionOverridesTheEnvironment) {
    TestSupport::TempRoot other; // MORVIK_ROOT now points here
    // The environment and the option name different roots here, so where the value lands shows
    // which of them wins.
    ASSERT_EQ(RunCtl(other, {"--root", root_.Path().string(), "reg", "add", "HKCU\\Software\\T", "/v", "v",
                             "/d", "x"})
                  .code,
              0);
    EXPECT_TRUE(std::filesystem::exists(root_ / "registry.db"));
    // The same query fails in the environment's root and succeeds in root_, this time with the
    // --root=DIR spelling.
    EXPECT_EQ(RunCtl(other, {"reg", "query", "HKCU\\Software\\T"}).code, 1);
    EXPECT_EQ(RunCtl(other, {"--root=" + root_.Path().string(), "reg", "query", "HKCU\\Software\\T"}).code,
              0);

    Result nowhere = RunCtl(other, {"--root", (root_ / "no such folder").string(), "reg", "query", "HKLM"});
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_NE(nowhere.err.find("does not exist"), std::string::npos) << nowhere.err;
}

TEST_F(RulesctlTest, RulesShowsTheSavedSettingsDeciphered) {
    // The key file must be in place before the first reg rules, which deciphers with the key it
    // holds. The later steps take away first the key and then the file.
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
    TestSupport::Sealkit cipher;
    ASSERT_TRUE(cipher.Loaded());
    auto enc = [&](const std::string& text) { return cipher.Encrypt(text); };
    {
        using namespace Common;
        CRegistry rules;
        rules.Open(HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1, KEY_ALL_ACCESS);
        // This value and the one named plain are stored as they are, while the others have name
        // and data enciphered separately. In the output plain is marked (plain) on both sides, and
        // the default value carries no mark.
        rules.WriteString("", "720");
        rules.WriteString(enc("VERSION"), enc("3.1.0"));
        rules.WriteString(enc("PASSWORD"), enc("secret"));
        rules.WriteString("plain", "not ciphered");
        CRegistry section;
        // Each level of the path is enciphered by itself and the backslash stays readable, so PC
        // and FILEOPEN become two nested keys.
        section.Open(rules.Handle(), enc("PC") + "\\" + enc("FILEOPEN"), 1, KEY_ALL_ACCESS);
        section.WriteString(enc("*"), enc("c:\\a.exe|c:\\b.exe"));
        CRegistry user;
        user.Open(rules.Handle(), enc("USER") + "\\" + enc("PORTS"), 1, KEY_ALL_ACCESS);
        user.WriteString(enc("alice"), enc("80|443"));
    }
    Result shown = Ctl({"reg", "rules"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    // The whole text is compared, order and indentation included. VERSION was written before
    // PASSWORD, yet the list runs PASSWORD, plain, VERSION; an order that minded case would put
    // plain last. Subkeys follow the values, four spaces deeper at each level.
    EXPECT_EQ(shown.out, "HKEY_LOCAL_MACHINE\\Software\\Morvik\\Rules\n"
                         "    (Default) = 720\n"
                         "    PASSWORD = secret\n"
                         "    plain (plain) = not ciphered (plain)\n"
                         "    VERSION = 3.1.0\n"
                         "    PC\\\n"
                         "        FILEOPEN\\\n"
                         "            * = c:\\a.exe|c:\\b.exe\n"
                         "    USER\\\n"
                         "        PORTS\\\n"
                         "            alice = 80|443\n");

    // The library is found beside the program even without MORVIK_LIBDIR.
    unsetenv("MORVIK_LIBDIR");
    // Nothing in the root has changed since the first run, so the output must be identical. The
    // variable stays unset for the runs below.
    Result fallback = Ctl({"reg", "rules"});
    EXPECT_EQ(fallback.out, shown.out) << fallback.err;

    // A file without the key and an absent file are told apart by their messages; both exit 1 and
    // name secrets.ini.
    root_.WriteFile("secrets.ini", "[Secrets]\n");
    Result noKey = Ctl({"reg", "rules"});
    EXPECT_EQ(noKey.code, 1);
    EXPECT_NE(noKey.err.find("no cipher key"), std::string::npos) << noKey.err;
    EXPECT_NE(noKey.err.find((root_ / "secrets.ini").string()), std::string::npos) << noKey.err;

    std::filesystem::remove(root_ / "secrets.ini");
    Result noFile = Ctl({"reg", "rules"});
    EXPECT_EQ(noFile.code, 1);
    EXPECT_NE(noFile.err.find("secrets.ini: No such file or directory"), std::string::npos) << noFile.err;
}

// A long text, which the two versions of the cipher cipher differently, is shown
// as it was saved: by the earlier version under the earlier layout mark (a store
// the agent has not re-ciphered yet), by the current one under the current mark.
TEST_F(RulesctlTest, RulesReadsAStoreOfEitherLayout) {
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
    TestSupport::Sealkit cipher;
    ASSERT_TRUE(cipher.Loaded());
    const std::string patterns =
        "c:\\games\\first\\*.exe|c:\\games\\second\\*.exe|c:\\games\\more\\*.exe|c:\\games\\fourth\\*.exe";
    ASSERT_GT(patterns.size(), 64u);
    for (bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "layout 720" : "layout 721");
        auto enc = [&](const std::string& text) {
            return earlier ? cipher.EncryptV1(text) : cipher.Encrypt(text);
        };
        {
            using namespace Common;
            CRegistry rules;
            rules.Open(HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1, KEY_ALL_ACCESS);
            rules.DeleteTree();
            rules.Open(HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1, KEY_ALL_ACCESS);
            rules.WriteString("", earlier ? "720" : "721");
            CRegistry section;
            section.Open(rules.Handle(), enc("PC") + "\\" + enc("FILEOPENING"), 1, KEY_ALL_ACCESS);
            section.WriteString(enc("*"), enc(patterns));
        }
        Result shown = Ctl({"reg", "rules"});
        ASSERT_EQ(shown.code, 0) << shown.err;
        EXPECT_NE(shown.out.find("            * = " + patterns + "\n"), std::string::npos) << shown.out;
        EXPECT_EQ(shown.err.find("earlier settings cipher") != std::string::npos, earlier) << shown.err;
    }
}
