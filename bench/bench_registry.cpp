// The registry through CRegistry: 10,000 values written and read, as the agent
// does when it stores or re-reads a rules file.
#include "common/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 10000;

// A machine root of its own for the whole run, removed at exit.
class BenchRoot {
public:
    BenchRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
        setenv("MORVIK_ROOT", path_.c_str(), 1);
    }
    ~BenchRoot() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }

private:
    std::filesystem::path path_;
};

BenchRoot& Root() {
    static BenchRoot root;
    return root;
}

const std::vector<std::string>& Names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int i = 0; i < kValues; ++i)
            list.push_back("Value" + std::to_string(i));
        return list;
    }();
    return names;
}

std::string Path(const char* prefix, int number) {
    std::string path(prefix);
    path += std::to_string(number);
    return path;
}

const Common::CAnsiString
    kText("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"); // a ciphered entry's size

void BM_WriteString10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Strings", 1, Common::KEY_ALL_ACCESS);
    for (auto _ : state)
        for (const std::string& name : Names())
            key.WriteString(name, kText);
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_WriteString10k)->Unit(benchmark::kMillisecond);

void BM_ReadString10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Strings", 1, Common::KEY_ALL_ACCESS);
    for (const std::string& name : Names())
        key.WriteString(name, kText);
    for (auto _ : state)
        for (const std::string& name : Names())
            benchmark::DoNotOptimize(key.ReadString(name));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadString10k)->Unit(benchmark::kMillisecond);

void BM_WriteDword10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Numbers", 1, Common::KEY_ALL_ACCESS);
    for (auto _ : state)
        for (int i = 0; i < kValues; ++i)
            key.WriteDword(Names()[static_cast<std::size_t>(i)], static_cast<Common::DWORD>(i));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_WriteDword10k)->Unit(benchmark::kMillisecond);

void BM_ReadDword10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Numbers", 1, Common::KEY_ALL_ACCESS);
    for (int i = 0; i < kValues; ++i)
        key.WriteDword(Names()[static_cast<std::size_t>(i)], static_cast<Common::DWORD>(i));
    for (auto _ : state)
        for (const std::string& name : Names())
            benchmark::DoNotOptimize(key.ReadDword(name));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadDword10k)->Unit(benchmark::kMillisecond);

// The saved-settings pattern: open (creating) a section key per entry, write one value.
void BM_OpenCreateAndWrite10k(benchmark::State& state) {
    Root();
    Common::CRegistry rules;
    rules.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Rules", 1, Common::KEY_ALL_ACCESS);
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            Common::CRegistry section;
            section.Open(rules.Handle(), Path("USER\\Section", i % 50), 1, Common::KEY_ALL_ACCESS);
            section.WriteString(Names()[static_cast<std::size_t>(i)], kText);
        }
        state.PauseTiming();
        rules.DeleteTree();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_OpenCreateAndWrite10k)->Unit(benchmark::kMillisecond);

void BM_ListValues10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Strings", 1, Common::KEY_ALL_ACCESS);
    for (const std::string& name : Names())
        key.WriteString(name, kText);
    Common::CMyList<Common::CAnsiString> list;
    for (auto _ : state)
        benchmark::DoNotOptimize(key.ListValues(list));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ListValues10k)->Unit(benchmark::kMillisecond);

void BM_DeleteTree10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Doomed", 1, Common::KEY_ALL_ACCESS);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kValues; ++i) {
            Common::CRegistry section;
            section.Open(key.Handle(), Path("K", i % 100), 1, Common::KEY_ALL_ACCESS);
            section.WriteString(Names()[static_cast<std::size_t>(i)], kText);
        }
        state.ResumeTiming();
        key.DeleteTree();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DeleteTree10k)->Unit(benchmark::kMillisecond);

} // namespace
