// rulesctl core: plays the agent core (product 31): serves "Morvik.Agent.Rules",
// prints the messages queued for it in CORE.xad, then every message as it comes.
#include "command.h"
#include "pipe_session.h"

#include "ipc/endpoint.h"
#include "ipc/queue.h"

#include <iostream>
#include <memory>
#include <string>

namespace Rulesctl {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kHelp = R"HELP(core - play the agent core on its pipe

  rulesctl core [--json] [--count N] [--timeout SECONDS]
      Serves the pipe "Morvik.Agent.Rules", to which the agent connects as a
      client (within 10 s), empties the queue file CORE.xad that the agent
      filled while no core was there and prints its messages, then prints
      every message the agent sends, one line each (one JSON object each with
      --json). Ends after N messages, at the end of --timeout, or on Ctrl-C.
      Exit code 0; 1 when another process serves the pipe or fewer than N
      messages came in time.

  Example:
      rulesctl --root /tmp/ws core --count 1 --timeout 60
)HELP";

int RunCore(bool json, unsigned count, unsigned timeout) {
    PipeSession session;
    if (std::string why = session.Serve(Rules::CRulesIPC::kAgentPipe); !why.empty())
        return Fail(kExitFailed, why);
    unsigned seen = 0;
    auto print = [&](const Rules::XmlElement& message) {
        std::cout << MessageLine(message, json) << std::endl;
        return count != 0 && ++seen >= count;
    };
    bool done = false;
    Rules::DrainQueue(Rules::kPeerAgentCore, [&](const Rules::XmlElement& message, const Rules::PeerRef&,
                                                 std::int32_t) { done = print(message) || done; });
    const auto deadline =
        timeout != 0 ? Clock::now() + std::chrono::seconds(timeout) : Clock::time_point::max();
    while (!done) {
        std::optional<PipeEvent> event = session.Next(deadline);
        if (!event)
            return count == 0 ? kExitOk : Fail(kExitFailed, "fewer messages than --count came in time");
        if (!event->ended)
            done = print(Rules::ParseMessage(event->text));
    }
    return kExitOk;
}

const Registrar registrar({"core", "play the agent core: print its queue and the messages the agent sends",
                           kHelp, [](CLI::App& command) -> Action {
                               auto json = std::make_shared<bool>(false);
                               auto count = std::make_shared<unsigned>(0);
                               auto timeout = std::make_shared<unsigned>(0);
                               command.add_flag("--json", *json);
                               command.add_option("--count", *count)->type_name("N");
                               command.add_option("--timeout", *timeout)->type_name("SECONDS");
                               return [=] { return RunCore(*json, *count, *timeout); };
                           }});

} // namespace

} // namespace Rulesctl
