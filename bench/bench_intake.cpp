// Intake of a rules package, end to end (extraction, the limits, the version
// test, every line ciphered into the saved settings in one transaction,
// DIDazu.ini, Task.ini and Settings.bin), for packages of 1,000, 10,000 and
// 100,000 lines; each next to its reference in the same run: the same work done
// minimally, Rules.rls parsed once, each name and value ciphered once with the
// engine's cipher, and the rows inserted into a raw SQLite database in one
// transaction.
#include "agent/layout.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr int kSections = 10;
const char* const kSectionNames[kSections] = {"SETUP",        "FILECREATION", "FILEDELETION", "FILEOPENING",
                                              "BLOCKEDPORTS", "AUTHPORTS",    "BLOCKEDIPS",   "AUTHIPS",
                                              "REMOVABLE",    "POL_REG"};

// A machine root of its own (WS01), removed at the end.
class BenchMachine {
public:
    BenchMachine() {
        root_.WriteCipherKey();
        fs::create_directories(root_ / "drives/c/In");
        engine_ = std::make_unique<Rules::CRules>();
        engine_->Start();
    }
    ~BenchMachine() {
        engine_->Stop();
        engine_.reset();
        if (const char* keep = std::getenv("MORVIK_BENCH_LOG"); keep != nullptr && *keep != '\0')
            fs::copy_file(root_ / "drives/c/Program Files/Morvik/Agent/Rules.log", keep,
                          fs::copy_options::overwrite_existing);
    }

    // Writes work/Rules.rls with the lines and the version, and C:\In\Rules.zip of it.
    void MakePackage(int lines, int version) {
        fs::path work = root_ / "work";
        fs::create_directories(work);
        {
            std::ofstream rules(work / "Rules.rls", std::ios::binary | std::ios::trunc);
            rules << "[PARAMETERS]\r\nVERSION=1." << version << "\r\n";
            const int perSection = lines / kSections;
            for (int s = 0; s < kSections; ++s) {
                rules << "[" << kSectionNames[s] << "]\r\n";
                rules << "*_PC=C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\TEMP\\*.BAT\r\n";
                for (int i = 1; i < perSection; ++i)
                    rules << "USER" << i << "_USER=C:\\Users\\user" << i << "\\Tools\\program" << s
                          << ".exe\r\n";
            }
        }
        fs::remove(root_ / "drives/c/In/Rules.zip");
        std::string command = "cd '" + work.string() + "' && zip -q '" +
                              (root_ / "drives/c/In/Rules.zip").string() + "' Rules.rls";
        if (std::system(command.c_str()) != 0)
            std::abort();
    }

    fs::path RulesText() const { return root_ / "work/Rules.rls"; }
    fs::path ReferenceDb() const { return root_ / "reference.db"; }
    Rules::CRules& Engine() { return *engine_; }

private:
    Bench::BenchRoot root_;
    std::unique_ptr<Rules::CRules> engine_;
};

BenchMachine& Machine() {
    static BenchMachine machine;
    return machine;
}

void BM_Intake(benchmark::State& state) {
    BenchMachine& machine = Machine();
    const int lines = static_cast<int>(state.range(0));
    static int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        machine.MakePackage(lines, ++version);
        state.ResumeTiming();
        machine.Engine().ProcessRulesFile("C:\\In\\Rules.zip");
    }
    if (Common::ReadIniValue(Rules::AgentSettingsFile(), "RULES", "Version", "") !=
        ("1." + std::to_string(version)))
        state.SkipWithError("the last package was not accepted");
    state.SetItemsProcessed(state.iterations() * lines);
}

// The same work, minimally: read and split the text once, cipher each target
// and value, insert (section, name, data) rows into a fresh table in one transaction.
void BM_IntakeReference(benchmark::State& state) {
    BenchMachine& machine = Machine();
    const int lines = static_cast<int>(state.range(0));
    machine.MakePackage(lines, 0);
    fs::remove(machine.ReferenceDb());
    sqlite3* db = nullptr;
    if (sqlite3_open(machine.ReferenceDb().c_str(), &db) != SQLITE_OK)
        std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE v(section TEXT, name TEXT, data TEXT, UNIQUE(section, name))", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    Rules::CRules& cipher = machine.Engine();
    for (auto _ : state) {
        std::ifstream in(machine.RulesText(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string text = buffer.str();
        sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM v;", nullptr, nullptr, nullptr);
        std::string section;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!line.empty() && line.front() == '[') {
                section = cipher.EncodeName(std::string(line.substr(1, line.size() - 2))).str();
                continue;
            }
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                continue;
            std::string name = cipher.EncodeName(std::string(line.substr(0, eq))).str();
            std::string data = cipher.EncodeName(std::string(line.substr(eq + 1))).str();
            sqlite3_bind_text(insert, 1, section.data(), static_cast<int>(section.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * lines);
}

// Each size next to its reference.
BENCHMARK(BM_Intake)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IntakeReference)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Intake)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IntakeReference)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Intake)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IntakeReference)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
