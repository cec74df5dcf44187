// Reading INI files: a whole 10,000-key section and one value of a 10,000-line
// file, against parsing the file once. Reading a section must stay a small
// multiple of one parse (no cost per key that grows with the file), cached or
// not; a cached value a small multiple of a stat and a look-up in a parsed file.
#include "common/ini.h"
#include "platform/machine/profile.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Bench::BenchRoot;

BenchRoot& Root() {
    static BenchRoot root;
    return root;
}

std::string SectionText(int keys) {
    std::string text = "[Head]\r\nx=1\r\n[Big]\r\n";
    for (int i = 0; i < keys; ++i)
        text += "Key" + std::to_string(i) + "=value number " + std::to_string(i) + "\r\n";
    text += "[Tail]\r\ny=2\r\n";
    return text;
}

// 10,000 lines in 100 sections of 99 keys each.
std::string ManySectionsText() {
    std::string text;
    for (int s = 0; s < 100; ++s) {
        text += "[Section" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 99; ++k)
            text += "Key" + std::to_string(k) + "=\"some value " + std::to_string(s * 100 + k) + "\"\r\n";
    }
    return text;
}

// Writes a file below drive C: and waits until the cache may trust its time stamps.
Common::CAnsiString MakeFile(const std::string& name, const std::string& text) {
    fs::path host = Root().Path() / "drives/c/Bench" / name;
    fs::create_directories(host.parent_path());
    if (!fs::exists(host)) {
        std::ofstream(host, std::ios::binary) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    return Common::CAnsiString("C:\\Bench\\" + name);
}

void BM_ParseOnce(benchmark::State& state) {
    std::string text = SectionText(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Platform::ProfileView::Parse(text));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseOnce)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ReadIniSection(benchmark::State& state) {
    int keys = static_cast<int>(state.range(0));
    auto file = MakeFile("section" + std::to_string(keys) + ".ini", SectionText(keys));
    Common::CMyList<Common::CIniSectionData> list;
    for (auto _ : state) {
        if (Common::ReadIniSection(file, "BIG", list) != static_cast<std::size_t>(keys))
            state.SkipWithError("wrong count");
    }
    state.SetComplexityN(keys);
}
BENCHMARK(BM_ReadIniSection)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

// The same with the file parsed again every time (the cache emptied).
void BM_ReadIniSectionUncached(benchmark::State& state) {
    auto file = MakeFile("section10000.ini", SectionText(10000));
    Common::CMyList<Common::CIniSectionData> list;
    for (auto _ : state) {
        Platform::ClearProfileCache();
        Common::ReadIniSection(file, "BIG", list);
    }
}
BENCHMARK(BM_ReadIniSectionUncached)->Unit(benchmark::kMicrosecond);

// What filling and clearing the entry list alone costs (part of every ReadIniSection).
void BM_EntryListOnly(benchmark::State& state) {
    Common::CMyList<Common::CIniSectionData> list;
    for (auto _ : state) {
        list.Clear();
        for (int i = 0; i < 10000; ++i)
            list.Add(Common::CIniSectionData{Common::CAnsiString("Key" + std::to_string(i)),
                                             Common::CAnsiString("value number " + std::to_string(i))});
    }
}
BENCHMARK(BM_EntryListOnly)->Unit(benchmark::kMicrosecond);

void BM_ReadIniValue(benchmark::State& state) {
    auto file = MakeFile("many.ini", ManySectionsText());
    for (auto _ : state) {
        auto value = Common::ReadIniValue(file, "section99", "KEY98", "");
        if (!value.Same("some value 9998"))
            state.SkipWithError("wrong value");
    }
}
BENCHMARK(BM_ReadIniValue)->Unit(benchmark::kMicrosecond);

// The reference for a cached read: one stat of the host file and a look-up in
// the already-parsed file.
void BM_StatAndLookupReference(benchmark::State& state) {
    MakeFile("many.ini", ManySectionsText());
    fs::path host = Root().Path() / "drives/c/Bench/many.ini";
    auto view = Platform::ProfileView::Parse(ManySectionsText());
    for (auto _ : state) {
        struct stat st;
        if (::stat(host.c_str(), &st) != 0)
            state.SkipWithError("no file");
        std::string value;
        if (!view->Value("section99", "KEY98", value) || value != "some value 9998")
            state.SkipWithError("wrong value");
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_StatAndLookupReference)->Unit(benchmark::kMicrosecond);

void BM_ReadIniValueUncached(benchmark::State& state) {
    auto file = MakeFile("many.ini", ManySectionsText());
    for (auto _ : state) {
        Platform::ClearProfileCache();
        benchmark::DoNotOptimize(Common::ReadIniValue(file, "section99", "KEY98", ""));
    }
}
BENCHMARK(BM_ReadIniValueUncached)->Unit(benchmark::kMicrosecond);

} // namespace
