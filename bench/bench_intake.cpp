// Intake of a rules package whose Rules.rls has 10,000 lines, end to end:
// extraction, the version test, every line ciphered into the saved settings,
// DIDazu.ini, Task.ini and Settings.bin.
#include "agent/layout.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "platform/os_version.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kSections = 10;
constexpr int kLinesPerSection = 1000;
const char* const kSectionNames[kSections] = {"SETUP",        "FILECREATION", "FILEDELETION", "FILEOPENING",
                                              "BLOCKEDPORTS", "AUTHPORTS",    "BLOCKEDIPS",   "AUTHIPS",
                                              "REMOVABLE",    "POL_REG"};

// A machine root of its own for the whole run (WS01), removed at exit.
class BenchMachine {
public:
    BenchMachine() {
        std::string pattern = (fs::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
        setenv("MORVIK_ROOT", path_.c_str(), 1);
        setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        std::ofstream(path_ / "secrets.ini")
            << "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";
        std::ofstream(path_ / "machine.ini") << "[System]\nFamily=NT\nMajor=5\nMinor=1\nComputerName=WS01\n";
        fs::create_directories(path_ / "drives/c/In");
        fs::create_directories(path_ / "drives/c/WINDOWS");
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        engine_ = std::make_unique<Rules::CRules>();
        engine_->Start();
    }
    ~BenchMachine() {
        engine_->Stop();
        engine_.reset();
        std::error_code error;
        fs::remove_all(path_, error);
    }

    // Writes C:\In\Rules.zip with 10,000 lines and the version.
    void MakePackage(int version) {
        fs::path work = path_ / "work";
        fs::create_directories(work);
        {
            std::ofstream rules(work / "Rules.rls", std::ios::binary | std::ios::trunc);
            rules << "[PARAMETERS]\r\nVERSION=1." << version << "\r\n";
            for (int s = 0; s < kSections; ++s) {
                rules << "[" << kSectionNames[s] << "]\r\n";
                rules << "*_PC=C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\TEMP\\*.BAT\r\n";
                for (int i = 1; i < kLinesPerSection; ++i)
                    rules << "USER" << i << "_USER=C:\\Users\\user" << i << "\\Tools\\program" << s
                          << ".exe\r\n";
            }
        }
        fs::remove(path_ / "drives/c/In/Rules.zip");
        std::string command = "cd '" + work.string() + "' && zip -q '" +
                              (path_ / "drives/c/In/Rules.zip").string() + "' Rules.rls";
        if (std::system(command.c_str()) != 0)
            std::abort();
    }

    Rules::CRules& Engine() { return *engine_; }

private:
    fs::path path_;
    std::unique_ptr<Rules::CRules> engine_;
};

void BM_Intake10kLines(benchmark::State& state) {
    BenchMachine machine;
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        machine.MakePackage(++version);
        state.ResumeTiming();
        machine.Engine().ProcessRulesFile("C:\\In\\Rules.zip");
    }
    if (Common::ReadIniValue(Rules::AgentSettingsFile(), "RULES", "Version", "") !=
        ("1." + std::to_string(version)))
        state.SkipWithError("the last package was not accepted");
    state.SetItemsProcessed(state.iterations() * kSections * kLinesPerSection);
}
BENCHMARK(BM_Intake10kLines)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
