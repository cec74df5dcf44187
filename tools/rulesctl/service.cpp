// rulesctl service: runs the agent in the foreground under the machine's
// service dispatcher, and sends controls to a running service.
#include "command.h"

#include "platform/base/errors.h"
#include "platform/loader/version_resource.h"
#include "platform/sockets/service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Either runs a program as a child process and ends with its result, or sends one control to a
// named service and prints the state that follows. DefineService declares the subcommands and
// returns a single action, which finds the parsed one and calls RunProgram or RunControl. While a
// program runs, the signal handler and RunProgram share two atomics, so that a stop signal reaches
// the child even when it arrives before the child's pid is known.
extern char** environ;

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;
using Platform::DWORD;

constexpr const char* kDefaultService = "MV Agent";

const char* const kHelp = R"HELP(service - run the agent as a service, and control a running service

  rulesctl service run [--program PATH] [-- ARGUMENTS...]
      Starts the agent program in the foreground as a service of the machine
      root: the program Rules beside rulesctl, or PATH, with the ARGUMENTS
      (each one argument of the program; no shell is involved). The program
      gets MORVIK_SERVICE_DISPATCH=1, so its service dispatcher serves it; it
      inherits MORVIK_ROOT (see --root) and MORVIK_LIBDIR. SIGTERM and SIGINT
      (Ctrl-C) given to rulesctl are passed on to the program, whose service
      takes them as the stop control. rulesctl waits for the program and ends
      with its exit code, or with 128 + the signal that ended it (a line says
      which).

  rulesctl service stop|pause|continue|interrogate [--name NAME] [--timeout SECONDS]
  rulesctl service control N [--name NAME] [--timeout SECONDS]
      Sends the control to the running service NAME of the machine root
      ("MV Agent" unless --name is given) and prints its state afterwards, as
      "MV Agent: paused". control sends a user control, N from 128 to 255.
      stop also waits until the service's process has ended. --timeout is how
      long to wait for the answer (and for stop, for the end of the process);
      30 seconds unless given. Exit code 1 with the system's reason when the
      service is not running, refuses the control (a control it does not know
      is answered with error 120) or does not answer in time.

  Examples:
      rulesctl --root /tmp/ws service run
      rulesctl --root /tmp/ws service run --program ./my-agent -- /FILE=C:\rules.zip
      rulesctl --root /tmp/ws service pause
      rulesctl --root /tmp/ws service control 200
      rulesctl --root /tmp/ws service stop --timeout 60
)HELP";

// --- run ---------------------------------------------------------------------------

std::atomic<pid_t> child{0};
// Holds a signal that arrived while child was still 0; a later one replaces it, and 0 means none.
std::atomic<int> pendingSignal{0};

// Runs as a signal handler, so it keeps to atomics and kill, which may be used there; allocating
// or printing here could deadlock.
void Forward(int signo) {
    pid_t pid = child.load();
    if (pid > 0)
        ::kill(pid, signo);
    else
        pendingSignal.store(signo);
}

std::string SignalName(int signo) {
    const char* name = ::sigabbrev_np(signo);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signo);
}

int RunProgram(std::string program, const std::vector<std::string>& args) {
    if (program.empty())
        program = (fs::path(Platform::ExecutablePath()).parent_path() / "Rules").string();
    // Tested before the signal handlers are installed, so a missing or non-executable program is
    // reported with this process's signal handling unchanged.
    if (::access(program.c_str(), X_OK) != 0)
        return Fail(kExitFailed, "service run: cannot start " + program + ": " + ErrnoText(errno));

    std::vector<std::string> env;
    // An inherited setting is dropped so that the child sees exactly one entry of this name. The
    // 24 characters compared include the equals sign, so a longer name with the same beginning is
    // kept.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "MORVIK_SERVICE_DISPATCH=", 24) != 0)
            env.emplace_back(*entry);
    env.emplace_back("MORVIK_SERVICE_DISPATCH=1");
    // These pointers lead into the strings of env, so env must be complete first: adding an entry
    // later could move the strings and leave the pointers dangling. The same holds for argvText
    // and argv below.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // By convention the first argument is the program itself; the user's arguments follow it
    // unchanged.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    struct sigaction forward {};
    forward.sa_handler = &Forward;
    sigemptyset(&forward.sa_mask);
    // SA_RESTART lets the waitpid below resume after a forwarded signal. The handlers go in before
    // the spawn, so a stop signal cannot end rulesctl and leave the child running alone.
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGINT, &forward, nullptr);

    // The program starts with the stop signals at their defaults and none blocked,
    // whatever rulesctl was given.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal set and mask stored in the attributes take effect only when their flags are set
    // here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and it takes the program as a
    // path without searching PATH.
    int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return Fail(kExitFailed, "service run: cannot start " + program + ": " + ErrnoText(error));
    // The pid must be published before the pending signal is fetched. A signal before the store is
    // parked and picked up by the exchange; one after it goes straight to the child. In the
    // reverse order, a signal between the two steps would be parked and never sent.
    child.store(pid);
    if (int signo = pendingSignal.exchange(0); signo != 0)
        ::kill(pid, signo);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return Fail(kExitFailed, "service run: cannot wait for " + program + ": " + ErrnoText(errno));
    }
    // Once the child has been waited for, the system may give its pid to another process, so the
    // handler must no longer use it.
    child.store(0);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Without WUNTRACED or WCONTINUED, waitpid reports only children that have ended, so one that
    // did not exit was ended by a signal. SIGTERM, 15, gives exit code 143.
    int signo = WTERMSIG(status);
    std::cerr << "rulesctl: service run: " << program << " ended by signal " << signo << " ("
              << SignalName(signo) << ")\n";
    return 128 + signo;
}

// --- controls ------------------------------------------------------------------------

std::string ErrorText(DWORD code) {
    // A code without a system message still yields readable text, such as "error (1234)".
    std::string text = Platform::SystemMessage(code);
    return (text.empty() ? std::string("error") : text) + " (" + std::to_string(code) + ")";
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool ProcessEnded(DWORD pid) {
    // Signal 0 delivers nothing and only tests for the process. Only ESRCH means it is gone; a
    // permission error means it exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces and parentheses, so the last one is searched for. In "42 (a) b) Z 1" it is at index 8
    // and the state at index 10.
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

int RunControl(const std::string& verb, DWORD control, const std::string& name, unsigned timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed before the control is sent, so the answer and the wait for the process's end draw on
    // the same time allowance.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    const bool stop = control == Platform::SERVICE_CONTROL_STOP;
    // Looked up before the control goes out, because a service that stops quickly may no longer be
    // found afterwards.
    const DWORD pid = stop ? Platform::ServiceProcessId(name.c_str()) : 0;
    Platform::SERVICE_STATUS status;
    // The call takes milliseconds; the option's limit of 86400 seconds gives 86400000, which fits
    // in 32 bits.
    if (!Platform::ControlService(name.c_str(), control, &status, timeoutSeconds * 1000)) {
        DWORD error = Platform::GetLastError();
        // A stop that is under way (or slow to answer) is waited for all the same.
        bool underway =
            stop && pid != 0 &&
            (error == Platform::ERROR_SERVICE_NOT_ACTIVE || error == Platform::ERROR_SERVICE_REQUEST_TIMEOUT);
        if (!underway)
            return Fail(kExitFailed,
                        "service " + verb + ": " + name + ": " +
                            (error == Platform::ERROR_SERVICE_DOES_NOT_EXIST ? "not running: " : "") +
                            ErrorText(error));
    }
    if (stop) {
        // The process is tested before the deadline, so it gets one check even when the control
        // used up all the time.
        while (pid != 0 && !ProcessEnded(pid)) {
            if (Clock::now() >= deadline)
                return Fail(kExitFailed, "service stop: " + name + ": process " + std::to_string(pid) +
                                             " still running after " + std::to_string(timeoutSeconds) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::cout << name << ": stopped\n";
        return kExitOk;
    }
    std::cout << name << ": " << Platform::ServiceStateName(status.dwCurrentState) << "\n";
    return kExitOk;
}

Action DefineService(CLI::App& service) {
    service.require_subcommand(1);
    auto program = std::make_shared<std::string>();
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App* run = AddSubcommand(service, "run", kHelp);
    run->add_option("--program", *program)->type_name("PATH");
    run->add_option("ARGUMENTS", *args);

    struct Verb {
        const char* name;
        DWORD control;
    };
    // Static because the returned action keeps pointers to these entries after this function has
    // ended. A control of 0 marks the verb whose code comes from N.
    static const Verb verbs[] = {{"stop", Platform::SERVICE_CONTROL_STOP},
                                 {"pause", Platform::SERVICE_CONTROL_PAUSE},
                                 {"continue", Platform::SERVICE_CONTROL_CONTINUE},
                                 {"interrogate", Platform::SERVICE_CONTROL_INTERROGATE},
                                 {"control", 0}};
    // All control verbs bind to the same three values, which works because require_subcommand(1)
    // lets only one of them be given.
    auto name = std::make_shared<std::string>(kDefaultService);
    auto timeout = std::make_shared<unsigned>(30);
    auto user = std::make_shared<unsigned>(0);
    std::vector<std::pair<CLI::App*, const Verb*>> chosen;
    for (const Verb& verb : verbs) {
        CLI::App* sub = AddSubcommand(service, verb.name, kHelp);
        sub->add_option("--name", *name)->type_name("NAME");
        sub->add_option("--timeout", *timeout)->type_name("SECONDS")->check(CLI::Range(1u, 86400u));
        if (verb.control == 0)
            sub->add_option("N", *user, "a user control, 128 to 255")
                ->required()
                ->check(CLI::Range(128u, 255u));
        chosen.emplace_back(sub, &verb);
    }
    // Copies the shared pointers and the chosen list, so the values filled in by parsing are read
    // only when the action runs.
    return [=] {
        if (run->parsed())
            return RunProgram(*program, *args);
        for (const auto& [sub, verb] : chosen)
            if (sub->parsed())
                return RunControl(verb->name, verb->control != 0 ? verb->control : *user, *name, *timeout);
        return Fail(kExitUsage,
                    "service: a subcommand is needed: run, stop, pause, continue, interrogate or control");
    };
}

const Registrar registrar({"service", "run the agent under the service dispatcher; stop, pause or control it",
                           kHelp, &DefineService});

} // namespace

} // namespace Rulesctl
