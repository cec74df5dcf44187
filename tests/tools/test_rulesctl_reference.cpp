// What rulesctl makes from its help texts for other tools: the manual pages
// render without a warning and hold every command's text, and the bash
// completion completes commands, subcommands and options.
#include "support/process.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Result = TestSupport::ProcessResult;

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class RulesctlReference : public ::testing::Test {
protected:
    Result Ctl(const std::vector<std::string>& args) { return TestSupport::RunRulesctl(root_.Path(), args); }

    // The file rulesctl writes for `help ARGS`.
    std::filesystem::path Write(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> help{"help"};
        help.insert(help.end(), args.begin(), args.end());
        Result result = Ctl(help);
        EXPECT_EQ(result.code, 0) << result.err;
        root_.WriteFile(name, result.out);
        return root_ / name;
    }

    TestSupport::TempRoot root_;
};

TEST_F(RulesctlReference, ManualPagesRenderWithoutWarnings) {
    const bool man = TestSupport::Shell("command -v man >/dev/null 2>&1") == 0;
    if (!man && TestSupport::Shell("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "neither man nor groff is installed (packages man-db, groff-base)";
    for (const std::string page : {"rulesctl", "Rules"}) {
        SCOPED_TRACE(page);
        const std::filesystem::path file = Write(page + ".man", {"--man", page});
        const std::string rendered = (root_ / (page + ".txt")).string(),
                          warnings = (root_ / "warnings").string();
        const std::string command = man ? "MANWIDTH=80 man --warnings -E UTF-8 -l '" + file.string() + "'"
                                        : "groff -man -Tutf8 -ww -rLL=80n '" + file.string() + "'";
        ASSERT_EQ(TestSupport::Shell(command + " > '" + rendered + "' 2> '" + warnings + "'"), 0)
            << ReadText(warnings);
        EXPECT_EQ(ReadText(warnings), "");
        const std::string text = ReadText(rendered);
        // The same text as the help: the usage and, for rulesctl, every
        // command's text, backslashes and all.
        for (const std::string& expected :
             page == "rulesctl"
                 ? std::vector<std::string>{"SYNOPSIS", "rulesctl [--root DIR] COMMAND", "COMMANDS",
                                            "rulesctl device file-access",
                                            "rulesctl reg query 'HKLM\\Software' /s", "SEE ALSO", "Rules(8)"}
                 : std::vector<std::string>{"Rules /FILE=PACKAGE", "Environment", "MORVIK_ROOT", "Rules.log",
                                            "rulesctl(1)"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    Result usage = Ctl({"help", "--man", "frob"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("frob"), std::string::npos) << usage.err;
}

TEST_F(RulesctlReference, BashCompletion) {
    const std::filesystem::path script = Write("completion.bash", {"--bash-completion"});
    // The words typed so far, the last one being completed -> what is offered.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rulesctl de", "device"},
        {"rulesctl --root /tmp/ws s", "send-file service status"},
        {"rulesctl device ", "arrive cnfltr-event file-access frame network-reset remove"},
        {"rulesctl --root /tmp/ws reg q", "query"},
        {"rulesctl init --fa", "--family"},
        {"rulesctl console logon --", "--domain --help --name --session --sid --timeout"},
        {"rulesctl help qu", "queue"},
        {"rulesctl package x -o ", ""}, // a file name: bash's own completion
        {"rulesctl --root ", ""},
    };
    // bash completes the words of the command line with the completion's
    // function, which leaves what it offers in COMPREPLY.
    root_.WriteFile("complete.sh", "source \"$1\"; shift\n"
                                   "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                   "_rulesctl\n"
                                   "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | xargs\n");
    for (const auto& [typed, offered] : cases) {
        SCOPED_TRACE(typed);
        std::string words;
        for (const std::string& word : Split(typed))
            words += " '" + word + "'";
        if (typed.back() == ' ')
            words += " ''";
        const std::string out = (root_ / "offered").string();
        ASSERT_EQ(TestSupport::Shell("bash '" + (root_ / "complete.sh").string() + "' '" + script.string() +
                                     "'" + words + " > '" + out + "' 2>&1"),
                  0);
        EXPECT_EQ(ReadText(out), offered + "\n");
    }
}

} // namespace
