// Queueing messages for a product whose pipe stays down. Every message rewrites
// the whole queue file (read, parse, append, write a new file, rename), so the
// cost of a message grows with the file until the file reaches its bound
// (machine.ini [Queue] MaxBytes); from there on the oldest messages go and each
// message costs the same. The figures: the time per message for runs of 1,000
// and 10,000 messages under a bound of 64 KiB and under the default bound; next
// to them, the floor of one message: a file of the bound's size replaced in one
// step (synced), which every queued message pays.
#include "bench_root.h"

#include "ipc/queue.h"
#include "platform/base/atomic_file.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace Rules;
using namespace Common;

namespace {

Bench::BenchRoot& Root() {
    static Bench::BenchRoot root;
    return root;
}

void SetBound(std::size_t bound) {
    Bench::BenchRoot& root = Root();
    std::ofstream(root / "machine.ini") << "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n"
                                        << "[Queue]\nMaxBytes=" << bound << "\n";
    std::filesystem::create_directories(root / "drives/c/Program Files/Morvik");
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
}

XmlElement Status() {
    CXMLPolicyStatus status;
    status.version = "1.0.12";
    status.status = 1;
    return BuildMessage(3, 31, kMessagePolicyStatus, &status);
}

// range(0): messages queued per run; range(1): the bound in bytes.
void BM_QueueForADownPeer(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SetBound(static_cast<std::size_t>(state.range(1)));
    const XmlElement message = Status();
    const std::filesystem::path file = Root() / "drives/c/Program Files/Morvik/CORE.xad";
    for (auto _ : state) {
        std::filesystem::remove(file);
        for (std::size_t i = 0; i < count; ++i)
            QueueMessage(31, message);
    }
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_QueueForADownPeer)
    ->Args({1000, 64 * 1024})
    ->Args({10000, 64 * 1024})
    ->Args({1000, static_cast<std::int64_t>(kDefaultQueueBytes)})
    ->Args({10000, static_cast<std::int64_t>(kDefaultQueueBytes)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The floor of one message at the bound: a file of that size replaced in one step.
void BM_ReplaceFileOfBoundSize(benchmark::State& state) {
    SetBound(kDefaultQueueBytes);
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    const std::filesystem::path file = Root() / "drives/c/Program Files/Morvik/floor.bin";
    for (auto _ : state)
        benchmark::DoNotOptimize(Platform::ReplaceFileAtomically(file, bytes));
}
BENCHMARK(BM_ReplaceFileOfBoundSize)->Arg(64 * 1024)->Arg(kDefaultQueueBytes)->Unit(benchmark::kMillisecond);

} // namespace
