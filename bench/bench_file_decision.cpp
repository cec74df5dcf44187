// One decision of the file-protection libraries: a file name against an entry's
// patterns and exclusions, through the pattern index and the entry table, next
// to the plain walk of WildcardMatch over the same lists. Goals: 2 us per
// decision at 100 patterns and 20 exclusions, 5 us at 10,000 patterns.
//
// And the cost the fanotify backend adds to open(): a file in a watched folder
// and an unrelated file on the same file system, each next to the same open()
// without a session (as root only; skipped where the kernel refuses fanotify).
#include "platform/pattern_index.h"
#include "platform/text.h"
#include "tarnex/protection.h"
#include "tarnex/tarnex.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Patterns as the NT family sends them: every one begins with "*".
std::vector<std::string> Patterns(std::size_t count) {
    std::vector<std::string> patterns;
    for (std::size_t i = 0; patterns.size() < count; ++i) {
        std::string n = std::to_string(i);
        patterns.push_back("*C:\\DATA\\PROJECT" + n + "\\*.DOC");
        patterns.push_back("*\\TOOL" + n + ".EXE");
        patterns.push_back("*C:\\USERS\\*\\DESKTOP\\GAME" + n + "*.EXE");
        patterns.push_back("*D:\\SHARE\\ARCHIVE" + n + "\\*");
        patterns.push_back("*SECRET" + n + ".TXT");
    }
    patterns.resize(count);
    return patterns;
}

std::vector<std::string> Exclusions(std::size_t count) {
    std::vector<std::string> exclusions = {"*\\Morvik\\*"};
    for (std::size_t i = 0; exclusions.size() < count; ++i)
        exclusions.push_back("*C:\\DATA\\PROJECT" + std::to_string(i * 7) + "\\PUBLIC\\*");
    return exclusions;
}

// Names a machine opens: most match nothing, some match, some are excluded.
std::vector<std::string> Names() {
    return {
        "C:\\Documents and Settings\\jdoe\\Local Settings\\Application "
        "Data\\Vendor\\cache\\report-final.docx",
        "C:\\WINDOWS\\SYSTEM32\\kernel32.dll",
        "C:\\Program Files\\Morvik\\Agent\\Rules.exe",
        "C:\\DATA\\PROJECT42\\plan.doc",
        "C:\\DATA\\PROJECT7\\PUBLIC\\notes.doc",
        "E:\\tools\\TOOL17.EXE",
        "C:\\USERS\\jdoe\\DESKTOP\\GAME3-setup.exe",
        "D:\\SHARE\\other\\file.bin",
        "C:\\temp\\x.txt",
        "C:\\WINDOWS\\Fonts\\arial.ttf",
        "C:\\DATA\\PROJECT99\\sub\\deep\\file.xls",
        "C:\\home\\SECRET12.TXT",
    };
}

std::size_t PlainDecision(const std::vector<std::string>& patterns,
                          const std::vector<std::string>& exclusions, const std::string& name) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!Platform::Text::WildcardMatch(name, patterns[i]))
            continue;
        for (const auto& exclusion : exclusions)
            if (Platform::Text::WildcardMatch(name, exclusion))
                return Platform::Text::PatternIndex::npos;
        return i;
    }
    return Platform::Text::PatternIndex::npos;
}

void BM_DecisionPlainWalk(benchmark::State& state) {
    auto patterns = Patterns(static_cast<std::size_t>(state.range(0)));
    auto exclusions = Exclusions(static_cast<std::size_t>(state.range(1)));
    auto names = Names();
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainDecision(patterns, exclusions, names[i++ % names.size()]));
}

// The component's own decision: the entry table with one entry.
void BM_DecisionEntryTable(benchmark::State& state) {
    auto entry = std::make_shared<FileProtection::Entry>();
    entry->access = TNX_ACCESS_OPEN;
    entry->patterns.Assign(Patterns(static_cast<std::size_t>(state.range(0))));
    entry->exclusions.Assign(Exclusions(static_cast<std::size_t>(state.range(1))));
    FileProtection::EntryTable table;
    table.Add(entry);
    auto names = Names();
    // The same answers as the plain walk, or the figure means nothing.
    for (const auto& name : names)
        if ((PlainDecision(entry->patterns.Patterns(), entry->exclusions.Patterns(), name) !=
             Platform::Text::PatternIndex::npos) != !table.Matching(TNX_ACCESS_OPEN, name, 0).empty())
            state.SkipWithError(("the index and the plain walk differ on " + name).c_str());
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(table.Matching(TNX_ACCESS_OPEN, names[i++ % names.size()], 0));
}

BENCHMARK(BM_DecisionPlainWalk)->Args({100, 20})->Args({10000, 20});
BENCHMARK(BM_DecisionEntryTable)->Args({100, 20})->Args({10000, 20});

// --- open() with the fanotify backend ----------------------------------------------

struct Watched {
    std::unique_ptr<Bench::BenchRoot> root;
    std::filesystem::path watchedFile;
    std::filesystem::path unrelatedFile;
    void* library = nullptr;
    TNX_SESSION session = nullptr;
    TNX_CloseSession_t close = nullptr;
    std::string error;

    explicit Watched(bool withSession) {
        int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (probe < 0) {
            error = "the kernel refuses fanotify here (run as root)";
            return;
        }
        ::close(probe);
        root = std::make_unique<Bench::BenchRoot>();
        auto folder = root->Path() / "watched";
        std::filesystem::create_directories(folder / "Secret");
        std::filesystem::create_directories(root->Path() / "elsewhere");
        watchedFile = folder / "Secret/open.txt"; // in the watched folder, matching no pattern: opens
        unrelatedFile = root->Path() / "elsewhere/file.txt";
        std::ofstream(watchedFile) << "x";
        std::ofstream(unrelatedFile) << "x";
        std::ofstream(root->Path() / "machine.ini", std::ios::app)
            << "[Drivers]\nFiles=fanotify\n[Drives]\nX=fixed:" << folder.string() << "\n";
        if (!withSession)
            return;
        library = dlopen(MORVIK_BENCH_LIBDIR "/libtarnex.so", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            error = "libtarnex.so is not built";
            return;
        }
        auto reg = reinterpret_cast<TNX_RegisterSession_t>(dlsym(library, "TNX_RegisterSession"));
        auto add = reinterpret_cast<TNX_AddEntry_t>(dlsym(library, "TNX_AddEntry"));
        close = reinterpret_cast<TNX_CloseSession_t>(dlsym(library, "TNX_CloseSession"));
        session = reg();
        if (session == nullptr) {
            error = "no fanotify session";
            return;
        }
        std::u16string p = u"*X:\\SECRET\\*.DOC", e = u"*\\Morvik\\*", star = u"*";
        add(session, TNX_ACCESS_OPEN, p.data(), static_cast<uint32_t>(p.size() * 2), e.data(),
            static_cast<uint32_t>(e.size() * 2), star.data(), 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 5000,
            0xC0000022u, nullptr, nullptr);
    }
    ~Watched() {
        if (session != nullptr)
            close(session);
        if (library != nullptr)
            dlclose(library);
    }
};

// The opens come from a child process: the agent's own opens are never asked about.
void OpenLoop(benchmark::State& state, bool withSession, bool watched) {
    Watched setup(withSession);
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const std::string file = (watched ? setup.watchedFile : setup.unrelatedFile).string();
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::int64_t rounds = 0;
    for (auto _ : state)
        ++rounds;
    // Time the same number of opens in a child and report the mean through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < rounds; ++i) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        double mean = ns / static_cast<double>(rounds > 0 ? rounds : 1);
        if (write(pipeFds[1], &mean, sizeof mean) < 0) {
        }
        _exit(0);
    }
    double mean = 0;
    if (read(pipeFds[0], &mean, sizeof mean) != sizeof mean)
        state.SkipWithError("the child did not report");
    waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    state.counters["open_ns"] = mean;
}

void BM_OpenWatchedFolder_NoSession(benchmark::State& state) {
    OpenLoop(state, false, true);
}
void BM_OpenWatchedFolder_Fanotify(benchmark::State& state) {
    OpenLoop(state, true, true);
}
void BM_OpenUnrelatedFile_NoSession(benchmark::State& state) {
    OpenLoop(state, false, false);
}
void BM_OpenUnrelatedFile_Fanotify(benchmark::State& state) {
    OpenLoop(state, true, false);
}
BENCHMARK(BM_OpenWatchedFolder_NoSession)->Iterations(20000);
BENCHMARK(BM_OpenWatchedFolder_Fanotify)->Iterations(20000);
BENCHMARK(BM_OpenUnrelatedFile_NoSession)->Iterations(20000);
BENCHMARK(BM_OpenUnrelatedFile_Fanotify)->Iterations(20000);

} // namespace
