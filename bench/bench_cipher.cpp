// EncodeName of typical entry texts, through the engine's wrapper and the
// cipher library, as the saved-settings writer calls it for every entry.
#include "engine/rules.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

struct BenchRoot {
    BenchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
        setenv("MORVIK_ROOT", path.c_str(), 1);
        setenv("MORVIK_LIBDIR", MORVIK_BENCH_LIBDIR, 1);
        std::ofstream(path / "secrets.ini")
            << "[Secrets]\nCipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";
    }
    ~BenchRoot() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

void BM_EncodeName(benchmark::State& state) {
    BenchRoot root;
    Rules::CRules engine;
    const char* texts[] = {"FILEOPENING",
                           "PC",
                           "*",
                           "C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\WINDOWS\\SOL.EXE",
                           "WORKSTATION-17",
                           "0108-17|0208-17|0308-17|0408-17|0508-17"};
    std::size_t i = 0;
    for (auto _ : state) {
        auto sealed = engine.EncodeName(texts[i++ % std::size(texts)]);
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_EncodeName);

void BM_DecodeName(benchmark::State& state) {
    BenchRoot root;
    Rules::CRules engine;
    auto sealed = engine.EncodeName("C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\WINDOWS\\SOL.EXE");
    for (auto _ : state) {
        auto plain = engine.DecodeName(sealed);
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_DecodeName);

} // namespace
