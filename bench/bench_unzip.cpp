// Extracting archives of 5,000 and 20,000 small members, one folder, through the
// archive wrapper (Dunzip32.dll, one call per member) next to the reference:
// libzip opening the archive once and writing each member to a file. The
// per_member counter is the time per member, so a cost that grows with the
// archive shows as a per-member time that grows from 5,000 to 20,000.
//
// The component writes every file to a temporary name and renames it when
// complete, without a sync (an extraction is no commit point), so the reference
// is run both as a plain write and with a sync and rename per member, which shows
// what a sync per member would cost. The archives and the extracted files live
// in a machine root below the temporary folder (TMPDIR): on a disk the syncs
// dominate the durable reference, on a memory file system (TMPDIR=/dev/shm) they
// cost nothing.
#include "agent/archive.h"
#include "agent/layout.h"
#include "platform/machine/os_version.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A machine root of its own for the whole run, with the test archives in C:\In;
// removed at exit.
class BenchMachine {
public:
    BenchMachine() { fs::create_directories(root_ / "drives/c/In"); }

    // C:\In\members<count>.zip, made on first use: member00000.txt, ... each a
    // short line of text, deflated.
    const fs::path& Archive(int members) {
        auto found = archives_.find(members);
        if (found != archives_.end())
            return found->second;
        fs::path zip = root_ / "drives/c/In" / ("members" + std::to_string(members) + ".zip");
        int error = 0;
        zip_t* archive = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (archive == nullptr)
            std::abort();
        for (int i = 0; i < members; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "member%05d.txt", i);
            std::string text =
                "[PARAMETERS]\r\nMEMBER=" + std::to_string(i) + "\r\nVALUE=" + std::string(64, 'x');
            void* data = std::malloc(text.size());
            std::memcpy(data, text.data(), text.size());
            zip_source_t* source = zip_source_buffer(archive, data, text.size(), 1);
            if (source == nullptr || zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) < 0)
                std::abort();
        }
        if (zip_close(archive) != 0)
            std::abort();
        return archives_[members] = zip;
    }

    fs::path Host(const char* relative) const { return root_ / relative; }

private:
    Bench::BenchRoot root_;
    std::map<int, fs::path> archives_;
};

BenchMachine& Machine() {
    static BenchMachine machine;
    return machine;
}

void Clear(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

void PerMember(benchmark::State& state, int members) {
    state.counters["members"] = members;
    state.counters["per_member"] = benchmark::Counter(members, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_UnzipWrapper(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const std::string name = Machine().Archive(members).filename().string();
    const Common::CAnsiString zip = ("C:\\In\\" + name).c_str();
    const fs::path out = Machine().Host("drives/c/Out");
    for (auto _ : state) {
        state.PauseTiming();
        Clear(out);
        state.ResumeTiming();
        Common::Unzip(zip, "C:\\Out", "");
    }
    if (fs::file_size(out / "member00000.txt") == 0)
        state.SkipWithError("nothing extracted");
    PerMember(state, members);
}

// libzip with the archive opened once: each member read and written to its file,
// with or without a sync and rename per member.
void Reference(benchmark::State& state, bool durable) {
    const int members = static_cast<int>(state.range(0));
    const fs::path zip = Machine().Archive(members);
    const fs::path out = Machine().Host("drives/c/Reference");
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        state.PauseTiming();
        Clear(out);
        state.ResumeTiming();
        int error = 0;
        zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
        if (archive == nullptr) {
            state.SkipWithError("zip_open failed");
            break;
        }
        zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_file_t* member = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            std::string target = (out / zip_get_name(archive, static_cast<zip_uint64_t>(i), 0)).string();
            std::string written = durable ? target + ".tmp" : target;
            int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            zip_int64_t got;
            while ((got = zip_fread(member, buffer.data(), buffer.size())) > 0)
                if (::write(fd, buffer.data(), static_cast<std::size_t>(got)) != got)
                    std::abort();
            if (durable) {
                ::fsync(fd);
                ::close(fd);
                ::rename(written.c_str(), target.c_str());
            } else {
                ::close(fd);
            }
            zip_fclose(member);
        }
        zip_discard(archive);
    }
    PerMember(state, members);
}

void BM_LibzipReference(benchmark::State& state) {
    Reference(state, false);
}

void BM_LibzipReferenceDurable(benchmark::State& state) {
    Reference(state, true);
}

} // namespace

// Each size's three figures side by side.
BENCHMARK(BM_UnzipWrapper)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibzipReference)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibzipReferenceDurable)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipWrapper)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibzipReference)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibzipReferenceDurable)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
