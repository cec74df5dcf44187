// rulesctl console: plays the console connector (product 32) on the agent's pipe
// "Morvik.Rules.Center": announces a logon, sets and resets the policies, checks
// the password, and watches what the agent sends.
#include "command.h"
#include "pipe_session.h"

#include "ipc/endpoint.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

namespace Rulesctl {

namespace {

using Common::CAnsiString;
using Clock = std::chrono::steady_clock;

const char* const kHelp = R"HELP(console - play the console connector on the agent's pipe

  rulesctl console logon --name NAME [--domain D] [--sid S] [--session N]
      Announces that the user logged on (message 32000); the agent applies the
      user's settings and answers with the policy status, which is printed.
  rulesctl console set | reset
      Sets (3003) or resets (3004) the policies; prints the policy status.
  rulesctl console password
      Checks a password (3001), read from standard input (the first line) or,
      on a terminal, asked for without echo; never take it from the command
      line, where other users see it. Prints the password status (1 right).
  rulesctl console watch [--json] [--count N]
      Stays connected and prints every message the agent sends to the console
      connector (policy status, user messages), one line each, or one JSON
      object each with --json; ends after N messages, at the end of
      --timeout, or when the agent goes.

  Every command but watch waits --timeout seconds (default 10) for its answer.
  The agent takes logon, set, reset and password only from root, its own
  user and the members of machine.ini [Security] ConsoleGroup; a member of
  [Security] UsersGroup may watch, and what he sends goes unanswered.
  Exit codes: 0 answered; 1 the agent is not running, closed the pipe or did
  not answer in time; 2 bad options.

  Example:
      rulesctl --root /tmp/ws console logon --name jdoe --domain OFFICE
      printf 'secret\n' | rulesctl --root /tmp/ws console password
      rulesctl --root /tmp/ws console watch --json
)HELP";

// One set of values shared by the five subcommands, since only one of them runs; a field whose
// option is not given keeps its default from here.
struct Options {
    std::string name;
    std::string domain;
    std::string sid;
    unsigned session = Common::CXMLUserInfo::kNoSession;
    bool json = false;
    unsigned count = 0;
    unsigned timeout = 10;
};

// The password from standard input: without echo on a terminal.
std::string ReadPassword() {
    // The prompt and the change of echo are for a terminal only; from a pipe or a file the line is
    // read as it comes, so that a script sees no prompt.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        std::cerr << "Password: " << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        // A copy is changed, so that the saved settings can be put back whole once the line is
        // read; only ECHO is cleared, the other flags stay as they were.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter key was not echoed either, so the line is ended here.
        std::cerr << "\n";
    }
    // A line from a file with CR LF ends keeps its CR, which would count as part of the password:
    // "secret\r" becomes "secret".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

// Sends the message and prints the first answer of the kind.
int Ask(PipeSession& session, const Rules::XmlElement& message, std::uint32_t answerKind, unsigned timeout) {
    if (!session.Send(Rules::SerialiseMessage(message)))
        return Fail(kExitFailed, "the agent closed the pipe");
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    while (std::optional<PipeEvent> event = session.Next(deadline)) {
        if (event->ended)
            return Fail(kExitFailed, "the agent closed the pipe before it answered");
        const Rules::XmlElement answer = Rules::ParseMessage(event->text);
        Common::CMessageHeader header;
        std::uint32_t kind = 0;
        const Rules::XmlElement data = answer.IsEmpty() ? answer : Rules::OpenEnvelope(answer, header);
        if (!data.IsEmpty())
            Rules::ActionOf(data, kind);
        if (kind == answerKind) {
            std::cout << MessageLine(answer, false) << "\n";
            return kExitOk;
        }
    }
    // The agent hears the control actions of root, its own user and the members
    // of [Security] ConsoleGroup only; anyone else's go unanswered.
    return Fail(kExitFailed, "the agent did not answer within " + std::to_string(timeout) +
                                 " s (it takes these actions only from root, its own user and the members of "
                                 "machine.ini [Security] ConsoleGroup)");
}

int Watch(PipeSession& session, const Options& options, bool timed) {
    // Without a --timeout on the command line the default of 10 s must not end the watch, so the
    // furthest time point stands for no deadline.
    const auto deadline =
        timed ? Clock::now() + std::chrono::seconds(options.timeout) : Clock::time_point::max();
    unsigned seen = 0;
    while (std::optional<PipeEvent> event = session.Next(deadline)) {
        if (event->ended)
            return Fail(kExitFailed, "the agent closed the pipe");
        std::cout << MessageLine(Rules::ParseMessage(event->text), options.json) << std::endl;
        // With --count 3 the third message ends the watch at once; with 0 the test stops at its
        // first half and nothing is counted.
        if (options.count != 0 && ++seen >= options.count)
            return kExitOk;
    }
    // Reached when the time ran out: a normal end without --count, but a failure with it, since
    // enough messages would have returned above.
    return options.count == 0 ? kExitOk : Fail(kExitFailed, "fewer messages than --count came in time");
}

Action DefineConsole(CLI::App& console) {
    console.require_subcommand(1);
    // CLI11 writes into these fields while parsing, after this function has returned, so they live
    // on the heap and the action holds a share of them.
    auto options = std::make_shared<Options>();
    CLI::App* logon = AddSubcommand(console, "logon", kHelp);
    logon->add_option("--name", options->name)->required()->type_name("NAME");
    logon->add_option("--domain", options->domain)->type_name("DOMAIN");
    logon->add_option("--sid", options->sid)->type_name("SID");
    logon->add_option("--session", options->session)->type_name("N");
    CLI::App* set = AddSubcommand(console, "set", kHelp);
    CLI::App* reset = AddSubcommand(console, "reset", kHelp);
    CLI::App* password = AddSubcommand(console, "password", kHelp);
    CLI::App* watch = AddSubcommand(console, "watch", kHelp);
    watch->add_flag("--json", options->json);
    watch->add_option("--count", options->count)->type_name("N");
    auto timed = std::make_shared<bool>(false);
    // The lower bound keeps out a wait of 0, which would give up before an answer could come; the
    // upper one is a day.
    for (CLI::App* sub : {logon, set, reset, password, watch})
        sub->add_option("--timeout", options->timeout)->type_name("SECONDS")->check(CLI::Range(1u, 86400u));

    return [=] {
        // Connecting comes before the subcommand is looked at, so that nobody is asked for a
        // password when the agent cannot be reached.
        PipeSession session;
        if (std::string why = session.Connect(Rules::CRulesIPC::kCenterPipe); !why.empty())
            return Fail(kExitFailed, why);
        using Rules::BuildMessage;
        using Rules::kPeerConsole;
        using Rules::kPeerRules;
        if (logon->parsed()) {
            Common::CXMLUserInfo user;
            user.name = options->name;
            user.domain = options->domain;
            user.sid = options->sid;
            user.sessionId = options->session;
            return Ask(session, BuildMessage(kPeerConsole, kPeerRules, Common::kMessageUserLogon, &user),
                       Common::kMessagePolicyStatus, options->timeout);
        }
        if (set->parsed() || reset->parsed())
            return Ask(
                session,
                BuildMessage(kPeerConsole, kPeerRules,
                             set->parsed() ? Common::kMessageSetPolicies : Common::kMessageResetPolicies),
                Common::kMessagePolicyStatus, options->timeout);
        if (password->parsed()) {
            Common::CXMLPasswordCheck check;
            check.password = ReadPassword();
            return Ask(session, BuildMessage(kPeerConsole, kPeerRules, Common::kMessagePasswordCheck, &check),
                       Common::kMessagePasswordStatus, options->timeout);
        }
        *timed = watch->count("--timeout") > 0;
        // On standard error, so that a script knows when to go on.
        std::cerr << "Watching the agent's pipe Morvik.Rules.Center." << std::endl;
        // Only watch is left here, as exactly one subcommand must be given. count() tells whether
        // --timeout was typed, which the value alone cannot: 10 may be the default.
        return Watch(session, *options, *timed);
    };
}

const Registrar registrar({"console", "play the console connector: logon, set, reset, password, watch", kHelp,
                           &DefineConsole});

} // namespace

} // namespace Rulesctl
