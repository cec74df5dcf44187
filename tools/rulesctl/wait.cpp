// rulesctl wait: waits until the agent of the machine root is ready, so that a
// script can start it in the background and go on once it answers.
#include "command.h"

#include "host/rules_app.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "platform/messages/window.h"
#include "platform/sockets/service.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace Rulesctl {

namespace {

using Platform::DWORD;

const char* const kHelp = R"HELP(wait - wait until the agent of the machine root is ready

  rulesctl wait [--name NAME] [--timeout SECONDS]
      Waits until the service NAME ("MV Agent" unless --name is given) of the
      machine root answers as running and its hidden window is there, which
      the agent makes once its engine has started: its pipes are served, its
      rules enforced (on a 9x-family root, where the agent is a background
      process, the window alone). Then prints "MV Agent: ready". --timeout is how long to
      wait, 30 seconds unless given. Exit code 1 when the agent is not ready
      in time (the line says what it waited for), for example because it was
      never started or ended at its start.

  Example:
      rulesctl --root /tmp/ws service run &
      rulesctl --root /tmp/ws wait && rulesctl --root /tmp/ws windows
)HELP";

// What is missing of a ready agent; empty when it is ready.
std::string Missing(const std::string& name) {
    // On the 9x family the agent is a background process, not a service: its window tells.
    if (!Platform::IsNtFamily())
        return Platform::FindWindow(Rules::CRulesApp::kWindowClass, nullptr) != nullptr
                   ? std::string()
                   : "the agent's window is not there: its engine has not started";
    Platform::SERVICE_STATUS status;
    if (!Platform::ControlService(name.c_str(), Platform::SERVICE_CONTROL_INTERROGATE, &status, 1000))
        return "the service " + name + " is not running";
    if (status.dwCurrentState != Platform::SERVICE_RUNNING)
        return "the service " + name + " is " + Platform::ServiceStateName(status.dwCurrentState);
    const DWORD service = Platform::ServiceProcessId(name.c_str());
    Platform::HWND window = Platform::FindWindow(Rules::CRulesApp::kWindowClass, nullptr);
    DWORD owner = 0;
    if (window == nullptr || Platform::GetWindowThreadProcessId(window, &owner) == 0 || owner != service)
        return "the service " + name + " runs, but its engine has not started yet";
    return {};
}

int RunWait(const std::string& name, unsigned timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const std::string missing = Missing(name);
        if (missing.empty())
            break;
        if (Clock::now() >= deadline)
            return Fail(kExitFailed,
                        "wait: not ready after " + std::to_string(timeoutSeconds) + " s: " + missing);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << name << ": ready\n";
    return kExitOk;
}

const Registrar registrar(
    {"wait", "wait until the agent of the root is ready", kHelp, [](CLI::App& command) -> Action {
         auto name = std::make_shared<std::string>(Rules::CRulesApp::kTitle);
         auto timeout = std::make_shared<unsigned>(30);
         command.add_option("--name", *name)->type_name("NAME");
         command.add_option("--timeout", *timeout)->type_name("SECONDS")->check(CLI::Range(1u, 86400u));
         return [=] { return RunWait(*name, *timeout); };
     }});

} // namespace

} // namespace Rulesctl
