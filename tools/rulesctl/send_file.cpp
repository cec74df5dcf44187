// rulesctl send-file: hands a rules package to the running agent, as a second
// start of the program does: the product-file message on the agent's own pipe.
#include "check.h"
#include "command.h"
#include "engine_run.h"
#include "pipe_session.h"
#include "root_access.h"

#include "ipc/endpoint.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace Rulesctl {

namespace {

const char* const kHelp = R"HELP(send-file - hand a rules package to the running agent

  rulesctl send-file PATH
      Sends the agent of the machine root the message a second start of the
      program sends (kind 10, Product 3, File PATH) on its pipe
      "Morvik.Rules.Rules"; the agent processes the package as it does one
      named by /FILE=. PATH is the package's path as the agent sees it, a
      Windows path such as C:\Incoming\rules.zip. Nothing waits for the agent
      to finish: its log (Rules.log) tells what it made of the package. A
      package that "rulesctl check" finds the agent would refuse (the version
      applied or an older one, no Rules.rls, over a limit) is sent all the
      same, with a warning on standard error that says why.
      Exit code 0 when the message was delivered, 1 when the agent is not
      running.

  Example:
      rulesctl --root /tmp/ws send-file 'C:\Incoming\rules.zip'
)HELP";

// Why the agent will refuse the package, as check finds; empty when it will
// take it or when it cannot be judged here (a path on no drive, a root this
// user cannot read).
std::string Refusal(const std::string& path) {
    const std::filesystem::path host = HostPathOf(Common::CAnsiString(path));
    std::error_code error;
    if (host.empty() || !std::filesystem::is_regular_file(host, error) ||
        !UnreadableFile(SettingsFiles()).empty())
        return {};
    std::ostringstream report, refusal;
    if (CheckRules(host, report, refusal) == kExitOk)
        return {};
    std::string why = refusal.str();
    const std::size_t at = why.find(": refused: ");
    why = at == std::string::npos ? why : why.substr(at + 11);
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    return why;
}

int RunSendFile(const std::string& path) {
    if (const std::string why = Refusal(path); !why.empty())
        std::cerr << "rulesctl: send-file: warning: the agent will refuse " << path << ": " << why << "\n";
    PipeSession session;
    if (std::string why = session.Connect(Rules::CRulesIPC::kRulesPipe); !why.empty())
        return Fail(kExitFailed, why);
    if (!session.Send(Rules::SerialiseMessage(Rules::BuildProductFileMessage(path))))
        return Fail(kExitFailed, "the agent closed the pipe before the message went");
    std::cout << "sent " << path << " to the agent\n";
    return kExitOk;
}

const Registrar registrar({"send-file", "hand a rules package to the running agent", kHelp,
                           [](CLI::App& command) -> Action {
                               // The option writes into this string during parsing, after the
                               // callback has returned, so the action holds a shared pointer to
                               // keep it alive until then.
                               auto path = std::make_shared<std::string>();
                               command.add_option("PATH", *path)->required();
                               return [=] { return RunSendFile(*path); };
                           }});

} // namespace

} // namespace Rulesctl
