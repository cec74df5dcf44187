// The command list, manual pages and bash completion of rulesctl, made from
// its parsed command tree (see reference.h).
#include "reference.h"

#include <algorithm>
#include <sstream>

namespace Rulesctl {

namespace {

// app points into the caller's command tree, so a Node must not outlive it.
struct Node {
    std::string path; // "" for the program itself, else "device frame"
    const CLI::App* app;
};

// The program and every command and subcommand below it, depth first, each
// level in name order.
std::vector<Node> Tree(const CLI::App& app) {
    std::vector<Node> nodes;
    std::vector<Node> pending{{"", &app}};
    while (!pending.empty()) {
        // Copied, not referenced, because the pop below and the later pushes would leave a
        // reference dangling.
        Node node = pending.back();
        pending.pop_back();
        nodes.push_back(node);
        // The filter that accepts everything is needed: without one, CLI11 returns only the
        // subcommands parsed on the current command line.
        std::vector<const CLI::App*> subs = node.app->get_subcommands([](const CLI::App*) { return true; });
        // Sorted from last to first because pending is a stack. With the subcommands drain and
        // show, show is pushed first and drain is taken first, followed by whatever lies below
        // drain, and only then show.
        std::sort(subs.begin(), subs.end(),
                  [](const CLI::App* a, const CLI::App* b) { return a->get_name() > b->get_name(); });
        for (const CLI::App* sub : subs)
            pending.push_back({node.path.empty() ? sub->get_name() : node.path + " " + sub->get_name(), sub});
    }
    return nodes;
}

// The options of a command that a user types (hidden ones left out), with all
// their names; values: only those that take a value.
std::vector<std::string> OptionNames(const CLI::App& app, bool values) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 hides an option by giving it an empty group, and positional arguments have no
        // dashed name to complete.
        if (option->get_positional() || option->get_group().empty())
            continue;
        // In CLI11 a plain flag has a maximum type size of 0, as it takes no value.
        if (values && option->get_type_size_max() == 0)
            continue;
        // CLI11 keeps the names without their dashes, so they are put back: an option with the
        // names file and f gives --file and then -f.
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A line of text as roff shows it: backslashes escaped, a leading dot or
// quote kept from being read as a request, minus signs as such.
std::string RoffLine(const std::string& line) {
    // The \& has no width but moves the first character off the start of the line, where roff
    // looks for requests. A line reading .nf becomes \&.nf and is printed, not obeyed.
    std::string out = line.empty() || line[0] == '.' || line[0] == '\'' ? "\\&" : "";
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Empty lines inside the text are kept, but a final newline adds no extra line, and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Text shown as written (no filling, no adjusting), with an empty line as
// the paragraph space it is.
std::string Preformatted(const std::vector<std::string>& lines) {
    std::string out = ".nf\n";
    for (const std::string& line : lines)
        out += line.empty() ? ".sp\n" : RoffLine(line) + "\n";
    return out + ".fi\n";
}

// "Examples:" is a heading; an indented line, or a line of 48 characters or more that ends in a
// colon, is ordinary text. The test for an empty line comes first because back() needs a
// character.
bool IsHeading(const std::string& line) {
    return !line.empty() && line.back() == ':' && line[0] != ' ' && line.size() < 48;
}

// Drops the colon, so the heading must not be empty; IsHeading has made sure of that.
std::string Title(std::string heading) {
    heading.pop_back();
    return heading;
}

} // namespace

std::string CommandList(const CLI::App& app) {
    std::string text;
    for (const Node& node : Tree(app)) {
        if (node.path.empty())
            continue;
        std::vector<std::string> required;
        // Positional arguments are among the options here, so a required PRODUCT appears in the
        // second field.
        for (const CLI::Option* option : node.app->get_options())
            if (option->get_required())
                required.push_back(option->get_name());
        // Both tabs are written even when a field is empty, so each line splits into the same
        // three fields: path, required arguments, options.
        text += node.path + "\t" + Join(required) + "\t" + Join(OptionNames(*node.app, false)) + "\n";
    }
    return text;
}

std::string ManPage(const std::string& name, int section, const std::string& summary,
                    const std::string& usage,
                    const std::vector<std::pair<std::string, std::string>>& commands,
                    const std::string& seeAlso) {
    std::string title = name;
    // toupper is undefined for negative values, so each character goes in as unsigned char.
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The empty third field is the date; without one, the page depends on nothing but the
    // arguments.
    std::string page = ".TH " + title + " " + std::to_string(section) + " \"\" \"morvik-rules\" \"" +
                       (section == 1 ? "User Commands" : "System Administration") + "\"\n";
    page += ".SH NAME\n" + RoffLine(name) + " \\- " + RoffLine(summary) + "\n";

    std::vector<std::string> lines = Lines(usage);
    std::size_t at = 0;
    std::vector<std::string> synopsis;
    const std::string prefix = "Usage: ";
    // The synopsis runs to the first empty line of the usage text. "Usage: rulesctl open" gives
    // "rulesctl open", and the lines after it lose their indent. A line of blanks makes
    // find_first_not_of return npos, which substr would throw on, so it is cut down to the line's
    // size.
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        const std::string& line = lines[at];
        synopsis.push_back(line.compare(0, prefix.size(), prefix) == 0
                               ? line.substr(prefix.size())
                               : line.substr(std::min(line.find_first_not_of(' '), line.size())));
    }
    page += ".SH SYNOPSIS\n" + Preformatted(synopsis);

    page += ".SH DESCRIPTION\n";
    std::vector<std::string> block;
    // Writes the collected lines as one block without the empty lines at its ends, then clears
    // them for the next. If only empty lines were collected, as between two adjacent headings,
    // nothing is written.
    auto flush = [&] {
        while (!block.empty() && block.front().empty())
            block.erase(block.begin());
        while (!block.empty() && block.back().empty())
            block.pop_back();
        if (!block.empty())
            page += Preformatted(block);
        block.clear();
    };
    // The step before the loop passes the empty line that ended the synopsis. If there was none,
    // at is already beyond the end and the description stays empty.
    for (++at; at < lines.size(); ++at) {
        if (IsHeading(lines[at])) {
            flush();
            page += ".SS \"" + RoffLine(Title(lines[at])) + "\"\n";
        } else {
            block.push_back(lines[at]);
        }
    }
    // The lines after the last heading have no later heading to write them out.
    flush();

    if (!commands.empty()) {
        page += ".SH COMMANDS\n";
        for (const auto& [command, help] : commands) {
            page += ".SS " + RoffLine(command) + "\n";
            // block is empty after the flush above, so it can be used again. Headings inside a
            // command's help are not looked for and stay as plain lines.
            block = Lines(help);
            flush();
        }
    }
    if (!seeAlso.empty())
        page += ".SH \"SEE ALSO\"\n" + RoffLine(seeAlso) + "\n";
    return page;
}

std::string BashCompletion(const CLI::App& app) {
    // Three tables of shell case branches, keyed by command path. A command queue with two
    // subcommands adds the branch "queue") echo 'drain show' ;; to the first.
    std::string subcommands, options, values;
    for (const Node& node : Tree(app)) {
        const std::string label = "        \"" + node.path + "\") echo '";
        // help takes a command's name.
        std::vector<std::string> subs =
            node.path == "help" ? SubcommandNames(app) : SubcommandNames(*node.app);
        // The names offered after help are the program's own commands, without help itself.
        subs.erase(std::remove(subs.begin(), subs.end(), node.path == "help" ? "help" : ""), subs.end());
        if (!subs.empty())
            subcommands += label + Join(subs) + "' ;;\n";
        // Each path gets a branch here, even with no options. The other two tables skip empty
        // lists; a path without a branch prints nothing, which the script reads as an empty list.
        options += label + Join(OptionNames(*node.app, false)) + "' ;;\n";
        std::vector<std::string> valued = OptionNames(*node.app, true);
        if (!valued.empty())
            values += label + Join(valued) + "' ;;\n";
    }
    // The script rebuilds the command path from the words before the cursor, passing over options
    // and their values. If --root takes a value, "rulesctl --root /tmp/ws queue s" skips both
    // words, makes the path queue and completes s to show. Lists and words are compared with
    // blanks around them, so a name does not match inside a longer one. Where no name fits, "-o
    // default" falls back to file names.
    return R"SH(# bash completion for rulesctl: its commands, subcommands and options, and
# file names where an option takes a value or an argument is expected.
# Made by `rulesctl help --bash-completion`.

# The subcommands, options and options that take a value of a command path.
_rulesctl_subcommands() {
    case "$1" in
)SH" + subcommands +
           R"SH(    esac
}
_rulesctl_options() {
    case "$1" in
)SH" + options +
           R"SH(    esac
}
_rulesctl_values() {
    case "$1" in
)SH" + values +
           R"SH(    esac
}

_rulesctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local path="" word i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            # The value of an option is not a command.
            [[ " $(_rulesctl_values "$path") " == *" $word "* ]] && ((i++))
            continue
        fi
        [[ " $(_rulesctl_subcommands "$path") " == *" $word "* ]] && path=${path:+$path }$word
    done
    COMPREPLY=()
    # An option's value: file names (the default).
    [[ $prev == -* && " $(_rulesctl_values "$path") " == *" $prev "* ]] && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_rulesctl_options "$path")" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$(_rulesctl_subcommands "$path")" -- "$cur")
    fi
}
complete -o default -F _rulesctl rulesctl
)SH";
}

} // namespace Rulesctl
