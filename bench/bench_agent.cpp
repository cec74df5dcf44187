// The program Rules as a whole, on a machine root of its own that `rulesctl init`
// lays out (simulated drivers): the time from starting it until the console
// connector's pipe "Morvik.Rules.Center" accepts a connection, and its resident
// memory once it has settled with nothing to do. Each next to the same figure
// of a trivial C++ program that listens on a Unix socket (trivial_listener), in
// the same run. Goals: start to pipes ready at most 100 ms; the idle agent at
// most 10 MB resident.
#include "started_program.h"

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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Bench::BinDir;
using Bench::Started;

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
