// rulesctl: the command-line tool for people who set up, inspect and exercise a
// machine root of the rules agent. This file holds the global options and the
// dispatcher; every command is its own file (see command.h).
#include "command.h"
#include "reference.h"

#include "agent/version.h"
#include "common/exception.h"
#include "host/usage.h"
#include "platform/loader/version_resource.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

namespace Rulesctl {

namespace {

// The table is a static inside the function, so it is constructed at the first call.
// RegisterCommand can therefore run while other files are still being initialised, whose order the
// language leaves open.
std::vector<Command>& Table() {
    static std::vector<Command> table;
    return table;
}

const char* const kUsage = R"(Usage: rulesctl [--root DIR] COMMAND [ARGUMENTS...]
       rulesctl help [COMMAND [SUBCOMMAND]]
       rulesctl --version

Works on one machine root of the rules agent: the folder that holds the
machine's registry (registry.db), its drives, pipes and settings.

Global options (before the command):
  --root DIR    the machine root to work on; without it $MORVIK_ROOT, else
                /var/lib/morvik. The option sets MORVIK_ROOT for the command,
                so that the components it loads see the same root.
  --version     the version of this program (its version block)
  -h, --help    this text (with the help of every command)

Every command takes --help. Options take their value as --opt=value or
--opt value; an option given twice, or one the command does not know, is
refused. Components (cipher, unzip, ...) are loaded from the folders of
$MORVIK_LIBDIR (a ':'-separated list of absolute folders), then the install
folder, then the lib folder of the build beside the rulesctl program.

Exit codes: 0 success; 1 the command failed (for example a key that does not
exist; the message names the file and the cause); 2 bad usage (unknown
command or option, an option given twice, bad type or bad data; the message
names the argument).
)";

// Sorts a copy by the bytes of the names. Registration follows the order in which files are
// initialised, so without the sort the help and the manual page could change their order from one
// build to the next.
std::vector<Command> SortedCommands() {
    std::vector<Command> commands = Table();
    std::sort(commands.begin(), commands.end(),
              [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
    return commands;
}

std::string FullHelp() {
    std::string text = std::string(kUsage) + "\nCommands:\n";
    const std::vector<Command> commands = SortedCommands();
    for (const Command& command : commands) {
        std::string name = command.name;
        // Pads the name to 12 columns: "open" gets 8 spaces, "package" 5. The max keeps resize
        // from cutting a name that is longer than that.
        name.resize(std::max<std::size_t>(name.size(), 12), ' ');
        text += "  " + name + command.summary + "\n";
    }
    for (const Command& command : commands)
        text += "\n" + std::string(command.help);
    return text;
}

// Help shown as written: the texts of the commands say more than CLI11's own
// listing of the options could.
class TextFormatter : public CLI::Formatter {
public:
    // Holds a function and not a finished string, so the text is put together when help is asked
    // for and not at every start.
    explicit TextFormatter(std::function<std::string()> text) : text_(std::move(text)) {}
    std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override { return text_(); }

private:
    std::function<std::string()> text_;
};

// Each subcommand needs its own call: CLI11 lets a new subcommand inherit the formatter of its
// parent, which would print the parent's text.
void UseText(CLI::App& app, std::function<std::string()> text) {
    app.formatter(std::make_shared<TextFormatter>(std::move(text)));
}

// The manual page of rulesctl (its usage, then every command) or of the
// agent program Rules; empty for another name.
std::string ManualPage(const std::string& name) {
    if (name == "rulesctl") {
        std::vector<std::pair<std::string, std::string>> commands;
        for (const Command& command : SortedCommands())
            commands.emplace_back(command.name, command.help);
        return ManPage("rulesctl", 1, "the machine root tool of the rules agent", kUsage, commands,
                       "Rules(8)");
    }
    if (name == "Rules")
        return ManPage("Rules", 8, "the rules agent", Rules::kAgentUsage, {}, "rulesctl(1)");
    return {};
}

// The pointer goes into the table's vector and is valid only until the next RegisterCommand, which
// may move the elements. Null means that no command has exactly this name; "help" is not in the
// table.
const Command* Find(const std::string& name) {
    for (const Command& command : Table())
        if (name == command.name)
            return &command;
    return nullptr;
}

// FileDescription, OriginalFilename and FileVersion of the running program's
// version block, one per line; empty when it has none.
std::string VersionText() {
    Rules::CVersionData data;
    if (Rules::LoadVersionData(Platform::ExecutablePath().c_str(), data) != 0)
        return {};
    std::string text;
    for (const char* name : {"FileDescription", "OriginalFilename", "FileVersion"})
        text += std::string(name) + ": " + Rules::GetVersionString(data, name).str() + "\n";
    return text;
}

// The build keeps programs in bin/ and the components in lib/: that lib folder
// ends the list of library folders in $MORVIK_LIBDIR, so that the loader finds
// the components of the build that made this program when nothing else names them.
void AddBuildLibraryFolder() {
    // Two steps up from the program: /opt/x/bin/rulesctl gives /opt/x, and so /opt/x/lib.
    std::filesystem::path lib =
        std::filesystem::path(Platform::ExecutablePath()).parent_path().parent_path() / "lib";
    // With the error code the check does not throw; a folder that is missing or cannot be examined
    // leaves the environment as it was.
    std::error_code error;
    if (!std::filesystem::is_directory(lib, error))
        return;
    const char* list = std::getenv("MORVIK_LIBDIR");
    // Appended last, so that folders the caller named are searched first: /a becomes
    // /a:/opt/x/lib. An unset or empty variable gives the folder alone, without a leading colon
    // that would add an empty entry.
    std::string folders =
        list != nullptr && *list != '\0' ? std::string(list) + ":" + lib.string() : lib.string();
    setenv("MORVIK_LIBDIR", folders.c_str(), 1);
}

} // namespace

// Must run before main walks the table, since a later entry gets no subcommand. Names must be
// unique and differ from "help", because main adds one CLI11 subcommand for each and CLI11 refuses
// a second of the same name.
void RegisterCommand(const Command& command) {
    Table().push_back(command);
}

const std::vector<Command>& Commands() {
    return Table();
}

// Hands the code back so that a caller can report and leave in one statement, as in return
// Fail(kExitUsage, ...).
int Fail(int code, const std::string& message) {
    std::cerr << "rulesctl: " << message << "\n";
    return code;
}

// For a command that reads its own arguments: CLI11 collects the words it does not know where it
// would otherwise refuse them. They exist only after parsing, so the action fetches them when it
// runs, through a pointer to an App that main keeps alive until then.
Action PassArguments(CLI::App& command, int (*run)(const std::vector<std::string>& args)) {
    command.allow_extras();
    CLI::App* parsed = &command;
    return [parsed, run] { return run(parsed->remaining()); };
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Only the pointer to the help text is captured, so the text must live as long as the App; a
// string literal does.
CLI::App* AddSubcommand(CLI::App& parent, const std::string& name, const char* help) {
    CLI::App* sub = parent.add_subcommand(name);
    UseText(*sub, [help] { return std::string(help); });
    return sub;
}

} // namespace Rulesctl

int main(int argc, char** argv) {
    using namespace Rulesctl;
    CLI::App app("rulesctl", "rulesctl");
    UseText(app, FullHelp);
    // Options and flags given twice are refused, in every command.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    std::string root;
    bool version = false;
    app.add_option("--root", root)->type_name("DIR");
    app.add_flag("--version", version)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.require_subcommand(0, 1);

    std::map<CLI::App*, Action> actions;
    for (const Command& command : Commands()) {
        CLI::App* sub = AddSubcommand(app, command.name, command.help);
        actions[sub] = command.define(*sub);
    }
    std::vector<std::string> helpTopic;
    std::string manPage;
    bool listCommands = false, completion = false;
    CLI::App* help = app.add_subcommand("help");
    help->add_option("COMMAND", helpTopic);
    // For the build and the tests, not for people: hidden.
    help->add_flag("--list", listCommands)->group("");
    help->add_option("--man", manPage)->group("");
    help->add_flag("--bash-completion", completion)->group("");
    UseText(*help, [] {
        return std::string("help - the help of rulesctl, of one command or of one subcommand\n\n"
                           "  rulesctl help [COMMAND [SUBCOMMAND]]\n\n"
                           "  Example:\n"
                           "      rulesctl help device frame\n");
    });

    // The global options come first; the first other word names the command.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--root") {
            ++i;
            continue;
        }
        if (word == "--root=")
            return Fail(kExitUsage, "--root needs a folder");
        if (word.rfind("-", 0) == 0) {
            if (word == "--version" || word == "-h" || word == "--help" || word.rfind("--root=", 0) == 0)
                continue;
            return Fail(kExitUsage, "unknown option " + word + " (see rulesctl --help)");
        }
        if (word != "help" && Find(word) == nullptr)
            return Fail(kExitUsage, "unknown command " + word + " (see rulesctl --help)");
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        std::string where;
        const CLI::App* leaf = &app;
        while (!leaf->get_subcommands().empty()) {
            leaf = leaf->get_subcommands().front();
            where += " " + leaf->get_name();
        }
        std::string message = error.what();
        // "reg frob": the missing subcommand is reported; the word taken for it is the news.
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !leaf->remaining().empty()) {
            const std::string word = leaf->remaining().front();
            message =
                (word.rfind("-", 0) == 0 ? "unknown option " : "unknown subcommand ") + word + ": " + message;
        }
        return Fail(kExitUsage, message + " (see rulesctl help" + where + ")");
    }
    if (version) {
        std::string text = VersionText();
        if (text.empty())
            return Fail(kExitFailed, "the program " + Platform::ExecutablePath() + " has no version block");
        std::cout << text;
        return kExitOk;
    }
    if (app.count("--root") != 0) {
        if (root.empty())
            return Fail(kExitUsage, "--root needs a folder");
        setenv("MORVIK_ROOT", root.c_str(), 1);
    }
    if (help->parsed()) {
        if (listCommands) {
            std::cout << CommandList(app);
            return kExitOk;
        }
        if (completion) {
            std::cout << BashCompletion(app);
            return kExitOk;
        }
        if (help->count("--man") != 0) {
            std::string page = ManualPage(manPage);
            if (page.empty())
                return Fail(kExitUsage, "--man: no manual page " + manPage + " (rulesctl or Rules)");
            std::cout << page;
            return kExitOk;
        }
        if (helpTopic.empty()) {
            std::cout << FullHelp();
            return kExitOk;
        }
        // "help device frame": the text of that subcommand.
        const CLI::App* topic = &app;
        std::string path;
        for (const std::string& word : helpTopic) {
            const CLI::App* sub = nullptr;
            for (const CLI::App* candidate : topic->get_subcommands([](const CLI::App*) { return true; }))
                if (candidate->get_name() == word)
                    sub = candidate;
            if (sub == nullptr)
                return Fail(kExitUsage,
                            (path.empty() ? "unknown command " : "unknown subcommand of " + path + ": ") +
                                word + " (see rulesctl --help)");
            topic = sub;
            path += (path.empty() ? "" : " ") + word;
        }
        std::cout << topic->help();
        return kExitOk;
    }
    AddBuildLibraryFolder();
    CLI::App* chosen = nullptr;
    for (auto& [sub, action] : actions)
        if (sub->parsed())
            chosen = sub;
    if (chosen == nullptr) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    // Many commands read secrets.ini (the cipher key, the passwords): none of
    // them leaves those in a core file.
    Platform::KeepMemoryOutOfDumps();
    try {
        return actions[chosen]();
    } catch (const Common::CStructException& error) {
        std::string report = error.Report().str();
        std::replace(report.begin(), report.end(), '\n', ' ');
        return Fail(kExitFailed, report);
    } catch (const std::exception& error) {
        return Fail(kExitFailed, error.what());
    }
}
