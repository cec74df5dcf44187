// Every rulesctl command with good, bad and missing arguments: the exit code,
// and a message that names the argument at fault.
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

// One command line, without the program name, and its expected outcome. An empty text is found in
// any output, so such a case checks the exit code alone.
struct Case {
    std::vector<std::string> args;
    int code;
    std::string text; // in standard error for a failure, in standard output for success
};

class RulesctlOptions : public ::testing::Test {
protected:
    // Every run in a test gets the same root, so what one command writes is there for the next.
    // The tables below rely on this.
    Result Ctl(const std::vector<std::string>& args) { return TestSupport::RunRulesctl(root_.Path(), args); }

    // Runs the cases in table order, which matters where one prepares the root for another. The
    // checks are EXPECT and not ASSERT, so one failing case does not hide the rest.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string line;
            for (const std::string& arg : c.args)
                line += arg + " ";
            // Adds the command line to each failure message until the end of this pass of the
            // loop.
            SCOPED_TRACE(line);
            Result result = Ctl(c.args);
            EXPECT_EQ(result.code, c.code) << result.err;
            const std::string& shown = c.code == 0 ? result.out : result.err;
            EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test. A case expecting "Usage" is exempt, since the bare command prints the usage
            // text instead of a prefixed message.
            if (c.code != 0 && c.text != "Usage") {
                EXPECT_EQ(result.err.rfind("rulesctl: ", 0), 0u) << result.err;
            }
        }
    }

    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(RulesctlOptions, EveryCommandTakesHelp) {
    // Help is asked for in several spellings and at each level. A subcommand such as reg query
    // must answer with its own synopsis, not only with that of its parent.
    const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
        {{"--help"}, "Exit codes"},
        {{"-h"}, "Exit codes"},
        {{"help"}, "Exit codes"},
        {{"help", "init"}, "rulesctl init"},
        {{"reg", "--help"}, "rulesctl reg query KEY"},
        {{"reg", "query", "--help"}, "rulesctl reg query KEY"},
        {{"reg", "add", "-h"}, "rulesctl reg add KEY"},
        {{"reg", "delete", "--help"}, "rulesctl reg delete KEY"},
        {{"reg", "rules", "--help"}, "rulesctl reg rules"},
        {{"init", "--help"}, "--addresses"},
        {{"package", "--help"}, "rulesctl package RULES"},
        {{"open", "--help"}, "rulesctl open ARCHIVE"},
        {{"--version"}, "FileVersion: "},
    };
    for (const auto& [args, text] : helps) {
        SCOPED_TRACE(args.back());
        Result result = Ctl(args);
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_NE(result.out.find(text), std::string::npos) << result.out;
    }
    // Each example of the reg help works pasted into a shell: its keys are quoted.
    std::string reg = Ctl({"help", "reg"}).out;
    // Cuts off the synopsis, where "rulesctl reg add KEY" has no quote and would fail the check
    // below. If the heading were missing, find would return npos and substr would throw, failing
    // the test.
    reg = reg.substr(reg.find("Examples:"));
    for (std::size_t at = reg.find("rulesctl reg add "); at != std::string::npos;
         at = reg.find("rulesctl reg add ", at + 1))
        EXPECT_EQ(reg[at + 17], '\'') << reg.substr(at, 60);
}

// Empty words are dropped, so an empty text gives an empty list rather than one empty word. The
// caller depends on this to tell a command with no required arguments.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, separator);)
        if (!word.empty())
            words.push_back(word);
    return words;
}

// Every command and subcommand, as rulesctl's own registry lists them: its help
// both ways, naming each option it takes; an unknown option and a missing
// required argument are usage errors naming them.
TEST_F(RulesctlOptions, EveryCommandOfTheRegistry) {
    // Each line of the list has three fields separated by tabs: the command path, its required
    // arguments and its options. Within a field the words are separated by spaces.
    Result list = Ctl({"help", "--list"});
    ASSERT_EQ(list.code, 0) << list.err;
    const std::string overview = Ctl({"--help"}).out;
    std::size_t commands = 0;
    for (const std::string& line : Split(list.out, '\n')) {
        SCOPED_TRACE(line);
        // The three strings exist beforehand, so a line that ends early leaves its last fields
        // empty instead of shifting the others.
        std::vector<std::string> fields(3);
        std::istringstream in(line);
        for (std::string& field : fields)
            std::getline(in, field, '\t');
        const std::vector<std::string> path = Split(fields[0], ' ');
        ASSERT_FALSE(path.empty());
        // Only top-level commands are counted and looked up in the overview; reg query has a path
        // of two words and is skipped. The pattern needs a new line, two spaces and a space after
        // the name, so a mention in running text does not count.
        if (path.size() == 1 && path[0] != "help") {
            ++commands;
            EXPECT_NE(overview.find("\n  " + path[0] + " "), std::string::npos) << "not in the command list";
        }

        // For reg query the two forms are "help reg query" and "reg query --help", and they must
        // print exactly the same text.
        std::vector<std::string> args = path;
        args.insert(args.begin(), "help");
        const Result byHelp = Ctl(args);
        args = path;
        args.push_back("--help");
        const Result byOption = Ctl(args);
        EXPECT_EQ(byHelp.code, 0) << byHelp.err;
        EXPECT_EQ(byOption.code, 0) << byOption.err;
        EXPECT_EQ(byHelp.out, byOption.out);
        for (const std::string& word : path)
            EXPECT_NE(byHelp.out.find(word), std::string::npos) << byHelp.out;
        for (const std::string& option : Split(fields[2], ' '))
            if (option != "-h" && option != "--help") {
                EXPECT_NE(byHelp.out.find(option), std::string::npos) << option << " is not explained";
            }

        // args still ends with the --help added above. Overwriting that last word leaves the
        // command path followed by an unknown option.
        args.back() = "--no-such-option";
        Result unknown = Ctl(args);
        EXPECT_EQ(unknown.code, 2);
        EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;

        const std::vector<std::string> required = Split(fields[1], ' ');
        // The bare path lacks every required argument at once, so only the first one has to be
        // named in the message.
        if (!required.empty()) {
            Result missing = Ctl(path);
            EXPECT_EQ(missing.code, 2);
            EXPECT_NE(missing.err.find(required.front()), std::string::npos) << missing.err;
        }
    }
    // Guards against an empty or truncated list, with which the loop above would pass while
    // checking next to nothing.
    EXPECT_GE(commands, 10u) << list.out;
}

TEST_F(RulesctlOptions, GlobalOptions) {
    // The two spellings --root FOLDER and --root=FOLDER count as the same option, so giving both
    // is a repetition. An empty value after the equals sign is an error too, not a request for the
    // default.
    Check({
        {{}, 2, "Usage"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"--frob", "reg", "query", "HKLM"}, 2, "--frob"},
        {{"--root"}, 2, "--root"},
        {{"--root=", "reg", "query", "HKLM"}, 2, "--root needs a folder"},
        {{"--root", "/a", "--root=/b", "reg", "query", "HKLM"}, 2, "--root"},
        {{"--version", "--version"}, 2, "--version"},
        {{"help", "frobnicate"}, 2, "unknown command frobnicate"},
    });
}

TEST_F(RulesctlOptions, InitOptions) {
    const std::string machine = (root_ / "machine").string();
    // The order matters. The usage errors come first, then one good run lays out the root, and
    // only then can the plain repeat report "already laid out". The last case fails because
    // /proc/version is a file, so nothing can be made below it.
    Check({
        {{"init", "--root", machine, "--family"}, 2, "--family"},
        {{"init", "--root", machine, "--family=XP"}, 2, "--family XP"},
        {{"init", "--root", machine, "--computer", "W1", "--computer=W2"}, 2, "--computer"},
        {{"init", "--root", machine, "--computer=has space"}, 2, "--computer has space"},
        {{"init", "--root", machine, "--addresses", "10.0.0.1,010.00.0.1"}, 2, "010.00.0.1"},
        {{"init", "--root", machine, "--addresses=10.0.0.1/40"}, 2, "10.0.0.1/40"},
        {{"init", "--root", machine, "--force", "--force"}, 2, "--force"},
        {{"init", "--root", machine, "--bogus"}, 2, "--bogus"},
        {{"init", "--root", machine, "extra"}, 2, "extra"},
        {{"init", "--root=" + machine, "--computer=W1", "--family", "9x", "--addresses=10.0.0.1"}, 0, "W1"},
        {{"init", "--root", machine}, 1, "already laid out"},
        {{"init", "--root", "/proc/version/x"},
         1,
         "cannot make the machine root /proc/version/x: Not a directory"},
    });
}

TEST_F(RulesctlOptions, RegOptions) {
    ASSERT_EQ(Ctl({"reg", "add", "HKLM\\Software\\T", "/v", "n", "/d", "x"}).code, 0);
    Check({
        {{"reg"}, 2, "subcommand"},
        {{"reg", "frob"}, 2, "unknown subcommand frob"},
        {{"reg", "query"}, 2, "a KEY is needed"},
        {{"reg", "query", "HKLM", "/v"}, 2, "/v needs an argument"},
        {{"reg", "query", "HKLM", "/x"}, 2, "unexpected argument /x"},
        {{"reg", "query", "HKLM", "HKCU"}, 2, "unexpected argument HKCU"},
        {{"reg", "query", "HKXX"}, 2, "HKXX does not start with a root key"},
        {{"reg", "query", "HKLM", "/s", "-s"}, 2, "/s is given more than once"},
        {{"reg", "query", "HKLM\\Software\\T", "/v", "N"}, 0, "n    REG_SZ    x"},
        {{"reg", "query", "hklm\\software\\t", "-ve"}, 0, "    (Default)    REG_SZ    (value not set)"},
        {{"reg", "add", "HKLM\\X", "/v", "a", "/t", "REG_SZ", "/t", "REG_SZ"},
         2,
         "/t is given more than once"},
        {{"reg", "add", "HKLM\\X", "/v", "a", "/t", "REG_WHAT"}, 2, "unknown type REG_WHAT"},
        {{"reg", "add", "HKLM\\X", "/v", "a", "/d"}, 2, "/d needs an argument"},
        {{"reg", "add", "HKLM\\Software\\T", "/v", "n", "/d", "y"}, 1, "add /f to replace it"},
        {{"reg", "delete", "HKLM\\Software\\T", "/v", "n"}, 2, "add /f"},
        {{"reg", "delete", "HKLM\\Software\\T", "/v", "gone", "/f"}, 1, "the value gone does not exist"},
        {{"reg", "rules", "HKLM", "extra"}, 2, "unexpected argument extra"},
        {{"reg", "rules", "HKXX"}, 2, "HKXX does not start with a root key"},
    });
}

TEST_F(RulesctlOptions, PackageAndOpenOptions) {
    root_.WriteFile("Rules.rls", "[PARAMETERS]\n");
    const std::string rules = (root_ / "Rules.rls").string(), zip = (root_ / "out.zip").string();
    // The order matters here too: the package case that succeeds makes the out.zip that the open
    // cases use. The successes expect an empty text, so only their exit code is checked. The rules
    // file, being plain text, doubles as the archive that is not a zip.
    Check({
        {{"package"}, 2, "INPUTS"},
        {{"package", rules}, 2, "--output"},
        {{"package", rules, "-o", zip, "--output", zip}, 2, "--output"},
        {{"package", rules, "-x", "-o", zip}, 2, "-x"},
        {{"package", (root_ / "none.rls").string(), "-o", zip},
         1,
         (root_ / "none.rls").string() + ": No such file or directory"},
        {{"package", root_.Path().string(), "-o", zip}, 1, root_.Path().string() + " is a folder"},
        {{"package", rules, "--output=" + zip}, 0, ""},
        {{"open"}, 2, "ARCHIVE"},
        {{"open", zip}, 2, "--output"},
        {{"open", zip, "-o", "a", "-o", "b"}, 2, "--output"},
        {{"open", (root_ / "none.zip").string(), "-o", (root_ / "d").string()},
         1,
         (root_ / "none.zip").string() + ": No such file or directory"},
        {{"open", rules, "-o", (root_ / "d").string()}, 1, rules + ": Not a zip archive"},
        {{"open", zip, "-o", (root_ / "d").string()}, 0, ""},
    });
}
