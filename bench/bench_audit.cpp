// Audit events recorded per second: one driver line at a time through the
// audit writer (classification, the engine's entry look-ups, one record line
// appended to the audit file), next to appending the same record lines to a
// file with one write each. Goal: at least 20,000 events per second.
#include "agent/layout.h"
#include "audit/audit_writer.h"
#include "engine/rules.h"
#include "policies/entry.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kNames = 4096;

// Driver lines as the file and packet filters send them: mostly refused file
// openings (each a different file, so none is dropped as a repeat), some
// dropped ports.
std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (int i = 0; i < kNames; ++i) {
        if (i % 8 == 7)
            events.push_back("101|1|" + std::to_string(6000 + i % 50) + "|" + std::to_string(6000 + i % 50) +
                             "\n");
        else
            events.push_back("202|*|C:\\DATA\\PROJECT" + std::to_string(i % 20) + "\\REPORT" +
                             std::to_string(i) + ".DOC\n");
    }
    return events;
}

// The engine's stores, as a machine with a few dozen rules has them.
void AddRules(Rules::CRules& engine) {
    for (int i = 0; i < 20; ++i)
        engine.Stores().Insert(Rules::MakeEntry(1, "FILEOPENING", "*",
                                                "C:\\DATA\\PROJECT" + std::to_string(i) + "\\*.DOC",
                                                Rules::kScopeMachine));
    engine.Stores().Insert(Rules::MakeEntry(1, "FILEOPENING", "*", "(WIN)\\*.INI?1", Rules::kScopeMachine));
    engine.Stores().Insert(
        Rules::MakeEntry(1, "FILEOPENING", "*", ">C:\\DATA\\PUBLIC\\*", Rules::kScopeMachine));
    for (int port = 6000; port < 6050; ++port)
        engine.Stores().Insert(
            Rules::MakeEntry(1, "BLOCKEDPORTS", "JDOE", std::to_string(port), Rules::kScopeUser));
}

void BM_RecordAuditEvents(benchmark::State& state) {
    Bench::BenchRoot root;
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    Rules::CRules engine;
    Common::CXMLUserInfo user;
    user.name = "JDOE";
    engine.SetCurrentUser(user);
    AddRules(engine);
    Rules::CAuditWriter writer(engine, engine.Log(), engine.Lock());
    writer.OpenAuditFiles();
    const std::vector<std::string> events = Events();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(writer.RecordAuditEvents(events[i]));
        i = (i + 1) % events.size();
    }
    state.SetItemsProcessed(state.iterations());
    writer.CloseAuditFiles();
}
BENCHMARK(BM_RecordAuditEvents)->Unit(benchmark::kMicrosecond);

// The reference: the record lines the writer makes, appended with one write each.
void BM_AppendRecordLines(benchmark::State& state) {
    Bench::BenchRoot root;
    std::vector<std::string> lines;
    for (const std::string& event : Events()) {
        const std::string detail = event.substr(event.rfind('|') + 1, event.size() - event.rfind('|') - 2);
        lines.push_back("JDOE|0|12/15/2026 18:00:00|" + detail + "\r\n");
    }
    const std::string path = (root / "Audit3.arl").string();
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& line = lines[i];
        benchmark::DoNotOptimize(::write(file, line.data(), line.size()));
        i = (i + 1) % lines.size();
    }
    state.SetItemsProcessed(state.iterations());
    ::close(file);
}
BENCHMARK(BM_AppendRecordLines)->Unit(benchmark::kMicrosecond);

} // namespace
