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

using Bench::AgentMachine;
using Bench::BinDir;
using Bench::Started;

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
