// The program Rules as a whole, on a machine root of its own that `rulesctl init`
// lays out (simulated drivers): the time from starting it until the console
// connector's pipe "Morvik.Rules.Center" accepts a connection, and its resident
// memory once it has settled with nothing to do. Each next to the same figure
// of a trivial C++ program that listens on a Unix socket (trivial_listener), in
// the same run. Goals: start to pipes ready at most 100 ms; the idle agent at
// most 10 MB resident.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path BinDir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// A machine root laid out by `rulesctl init` (NT family, computer WS01), removed at the end.
class AgentMachine {
public:
    AgentMachine() {
        std::string pattern = (fs::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
        ::setenv("MORVIK_ROOT", root_.c_str(), 1);
        ::setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        std::string init = (BinDir() / "rulesctl").string();
        init.insert(init.begin(), '\'');
        init += "' init --family NT --computer WS01 >/dev/null";
        ok_ = std::system(init.c_str()) == 0;
    }
    ~AgentMachine() {
        std::error_code error;
        fs::remove_all(root_, error);
    }
    AgentMachine(const AgentMachine&) = delete;
    AgentMachine& operator=(const AgentMachine&) = delete;

    bool Ok() const { return ok_; }
    const fs::path& Root() const { return root_; }

private:
    fs::path root_;
    bool ok_ = false;
};

AgentMachine& Machine() {
    static AgentMachine machine;
    return machine;
}

// A program started as the service manager would start it (with the
// dispatcher's variable), its output thrown away; ended with SIGTERM.
class Started {
public:
    explicit Started(std::vector<std::string> argv) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry)
            env.emplace_back(*entry);
        env.emplace_back("MORVIK_SERVICE_DISPATCH=1");
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t Pid() const { return pid_; }

    // True once the Unix socket accepts a connection; false when the program
    // ended first or the time ran out.
    bool WaitForSocket(const fs::path& path, std::chrono::milliseconds limit) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && pid_ > 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected)
                return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // VmRSS of the process in KiB, 0 when it cannot be read.
    double ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtod(line.c_str() + 6, nullptr);
        return 0;
    }

private:
    pid_t pid_ = -1;
};

std::vector<std::string> AgentCommand() {
    return {(BinDir() / "Rules").string()};
}
fs::path AgentPipe() {
    return Machine().Root() / "pipes/morvik.rules.center";
}
std::vector<std::string> TrivialCommand() {
    return {(BinDir() / "trivial_listener").string(), (Machine().Root() / "trivial.sock").string()};
}
fs::path TrivialSocket() {
    return Machine().Root() / "trivial.sock";
}

void StartToReady(benchmark::State& state, std::vector<std::string> (*command)(), fs::path (*socket)()) {
    if (!Machine().Ok()) {
        state.SkipWithError("rulesctl init failed");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        Started program(command());
        if (!program.WaitForSocket(socket(), std::chrono::seconds(20))) {
            state.SkipWithError("the program's socket never accepted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_StartToPipesReady(benchmark::State& state) {
    StartToReady(state, &AgentCommand, &AgentPipe);
}
BENCHMARK(BM_StartToPipesReady)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_StartToSocketReady_TrivialReference(benchmark::State& state) {
    StartToReady(state, &TrivialCommand, &TrivialSocket);
}
BENCHMARK(BM_StartToSocketReady_TrivialReference)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

// Started, ready, then left alone for a while before its resident memory is read.
void IdleResident(benchmark::State& state, std::vector<std::string> (*command)(), fs::path (*socket)()) {
    if (!Machine().Ok()) {
        state.SkipWithError("rulesctl init failed");
        return;
    }
    double kib = 0;
    for (auto _ : state) {
        Started program(command());
        if (!program.WaitForSocket(socket(), std::chrono::seconds(20))) {
            state.SkipWithError("the program's socket never accepted");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kib = program.ResidentKiB();
    }
    state.counters["resident_kib"] = kib;
}

void BM_IdleResidentMemory(benchmark::State& state) {
    IdleResident(state, &AgentCommand, &AgentPipe);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleResidentMemory_TrivialReference(benchmark::State& state) {
    IdleResident(state, &TrivialCommand, &TrivialSocket);
}
BENCHMARK(BM_IdleResidentMemory_TrivialReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
