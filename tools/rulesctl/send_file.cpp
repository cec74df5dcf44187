// rulesctl send-file: hands a rules package to the running agent, as a second
// start of the program does: the product-file message on the agent's own pipe.
#include "command.h"
#include "pipe_session.h"

#include "ipc/endpoint.h"

#include <iostream>
#include <memory>
#include <string>

namespace Rulesctl {

namespace {

// Sends one message carrying the given path over a named pipe and reports whether it could be
// delivered. The path travels as plain text: nothing here opens the package or tests that it
// exists, so a wrong path still counts as sent. The registrar's callback only declares the
// argument; the work happens in the action it returns.
const char* const kHelp = R"HELP(send-file - hand a rules package to the running agent

  rulesctl send-file PATH
      Sends the agent of the machine root the message a second start of the
      program sends (kind 10, Product 3, File PATH) on its pipe
      "Morvik.Rules.Rules"; the agent processes the package as it does one
      named by /FILE=. PATH is the package's path as the agent sees it, a
      Windows path such as C:\Incoming\rules.zip. Nothing waits for the agent
      to finish: its log (Rules.log) tells what it made of the package.
      Exit code 0 when the message was delivered, 1 when the agent is not
      running.

  Example:
      rulesctl --root /tmp/ws send-file 'C:\Incoming\rules.zip'
)HELP";

int RunSendFile(const std::string& path) {
    PipeSession session;
    if (std::string why = session.Connect(Rules::CRulesIPC::kRulesPipe); !why.empty())
        return Fail(kExitFailed, why);
    // Success rests on the write alone, since no reply is read.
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
