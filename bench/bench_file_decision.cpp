// One decision of the file-protection libraries: a file name against an entry's
// patterns and exclusions, through the pattern index and the entry table, next
// to the plain walk of WildcardMatch over the same lists. Goals: 2 us per
// decision at 100 patterns and 20 exclusions, 5 us at 10,000 patterns.
//
// And what the fanotify backend costs (as root only; skipped where the kernel
// refuses fanotify): opens and program starts next to the floor (Arg 0, no
// fanotify) and a trivial responder (Arg 1) with the backend as Arg 2; the time
// from a deletion to the file being back; an entry of 10,000 patterns applied.
#include "platform/base/pattern_index.h"
#include "platform/base/text.h"
#include "tarnex/protection.h"
#include "tarnex/tarnex.h"

#include "bench_root.h"

#include "support/scratch_fs.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

// --- The fanotify backend on a real file system ----------------------------------
//
// The backend marks the whole file system of a drive, so these figures run on an
// ext4 file system of their own (a loop-mounted image in the run's root): no mark
// reaches the host's files. Each figure is measured in a child process (the
// agent's own accesses are never asked about) with the backend loaded, next to
// the floor (no fanotify at all) and a trivial responder (a fanotify group on the
// same file system that allows every open and start, answering from one thread).

struct Scratch {
    std::unique_ptr<Bench::BenchRoot> root;
    std::filesystem::path fs, x;
    std::string error;
    std::unique_ptr<TestSupport::ScratchFileSystem> scratch; // after root: unmounted before the root goes

    Scratch() {
        int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (probe < 0) {
            error = "the kernel refuses fanotify here (run as root)";
            return;
        }
        ::close(probe);
        root = std::make_unique<Bench::BenchRoot>();
        fs = root->Path() / "fs";
        // ext4 for pre-content events, in a mount namespace of the process's own:
        // the image and its loop device go with the benchmark on every path out.
        scratch = std::make_unique<TestSupport::ScratchFileSystem>(
            fs, TestSupport::ScratchFileSystem::Options{256, "", true});
        if (!scratch->Mounted()) {
            error = scratch->WhyNot();
            return;
        }
        x = fs / "x";
        for (const char* folder : {"Secret", "Users/jdoe", "Apps", "Keep", "Fresh"})
            std::filesystem::create_directories(x / folder);
        std::filesystem::create_directories(fs / "c");
        std::filesystem::copy_file("/bin/true", x / "Apps/tool");
        std::ofstream(x / "Secret/open.txt") << "x";      // in a folder the rules name, no pattern matches it
        std::ofstream(x / "Users/jdoe/notes.txt") << "x"; // a user's file: never ignored
        std::ofstream(x / "Keep/plan.doc") << "plan";
        // The user's folder and file belong to a user: the backend decides them at every open.
        if (::chown((x / "Users/jdoe").c_str(), 64124, 64124) != 0 ||
            ::chown((x / "Users/jdoe/notes.txt").c_str(), 64124, 64124) != 0)
            error = "chown";
        std::ofstream(root->Path() / "machine.ini", std::ios::app)
            << "[Drivers]\nFiles=fanotify\n[Drives]\nX=fixed:" << x.string()
            << "\nC=fixed:" << (fs / "c").string() << "\n";
    }
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

enum class Guard { Floor, Trivial, Backend };

// A fanotify group that allows everything on the scratch file system.
class TrivialResponder {
public:
    explicit TrivialResponder(const std::filesystem::path& folder) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                     FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, AT_FDCWD, folder.c_str()) != 0)
            return;
        thread_ = std::thread([this] {
            alignas(fanotify_event_metadata) char buffer[16 * 1024];
            while (true) {
                pollfd polls[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (poll(polls, 2, -1) < 0 || polls[1].revents != 0)
                    return;
                ssize_t length = read(fd_, buffer, sizeof buffer);
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                    if (event->fd < 0)
                        continue;
                    fanotify_response response{event->fd, FAN_ALLOW};
                    if (write(fd_, &response, sizeof response) < 0) {
                    }
                    ::close(event->fd);
                }
            }
        });
    }
    ~TrivialResponder() {
        std::uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {
        }
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
        ::close(stop_);
    }

private:
    int fd_ = -1, stop_ = -1;
    std::thread thread_;
};

// The backend: TARNEX.DLL's session with an opening entry for X:\SECRET\*.DOC and
// programs named SETUP.EXE, and a deletion entry for X:\KEEP\*.DOC.
class Backend {
public:
    Backend() {
        library_ = dlopen(MORVIK_BENCH_LIBDIR "/libtarnex.so", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr)
            return;
        auto reg = reinterpret_cast<TNX_RegisterSession_t>(dlsym(library_, "TNX_RegisterSession"));
        add_ = reinterpret_cast<TNX_AddEntry_t>(dlsym(library_, "TNX_AddEntry"));
        close_ = reinterpret_cast<TNX_CloseSession_t>(dlsym(library_, "TNX_CloseSession"));
        delete_ = reinterpret_cast<TNX_DeleteEntry_t>(dlsym(library_, "TNX_DeleteEntry"));
        session_ = reg();
    }
    ~Backend() {
        if (session_ != nullptr)
            close_(session_);
        if (library_ != nullptr)
            dlclose(library_);
    }
    bool Ready() const { return session_ != nullptr; }
    void Add(std::uint32_t access, const std::u16string& patterns) {
        std::u16string e = u"*\\Morvik\\*", star = u"*";
        add_(session_, access, patterns.data(), static_cast<uint32_t>(patterns.size() * 2), e.data(),
             static_cast<uint32_t>(e.size() * 2), star.data(), 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 8, 5000,
             0xC0000022u, nullptr, nullptr);
    }
    void RemoveLast() { delete_(session_, 0); }

private:
    void* library_ = nullptr;
    TNX_SESSION session_ = nullptr;
    TNX_AddEntry_t add_ = nullptr;
    TNX_CloseSession_t close_ = nullptr;
    TNX_DeleteEntry_t delete_ = nullptr;
};

// Runs the work `rounds` times in a child process; the mean in nanoseconds.
template <class Work>
double InChild(std::int64_t rounds, Work work) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < rounds; ++i)
            work(i);
        double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        double mean = ns / static_cast<double>(rounds > 0 ? rounds : 1);
        if (write(pipeFds[1], &mean, sizeof mean) < 0) {
        }
        _exit(0);
    }
    double mean = -1;
    if (read(pipeFds[0], &mean, sizeof mean) != sizeof mean)
        mean = -1;
    waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return mean;
}

void Guarded(benchmark::State& state, Guard guard, const std::function<double(std::int64_t)>& measure) {
    Scratch& scratch = TheScratch();
    if (!scratch.error.empty()) {
        state.SkipWithError(scratch.error.c_str());
        return;
    }
    std::unique_ptr<TrivialResponder> trivial;
    std::unique_ptr<Backend> backend;
    if (guard == Guard::Trivial)
        trivial = std::make_unique<TrivialResponder>(scratch.x);
    if (guard == Guard::Backend) {
        backend = std::make_unique<Backend>();
        if (!backend->Ready()) {
            state.SkipWithError("no fanotify session");
            return;
        }
        backend->Add(TNX_ACCESS_OPEN, u"*X:\\SECRET\\*.DOC|*SETUP.EXE");
        backend->Add(TNX_ACCESS_DELETE, u"*X:\\KEEP\\*.DOC");
    }
    std::int64_t rounds = 0;
    for (auto _ : state)
        ++rounds;
    double mean = measure(rounds);
    if (mean < 0)
        state.SkipWithError("the child did not report");
    state.counters["ns"] = mean;
}

void OpenOnce(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

// An allowed file that the backend decides at every open (a user's own, in a
// folder the rules reach), and an allowed file of root's opened again (an
// ignore mark after its first open).
void OpenInChildOnce(const std::string& file) {
    InChild(1, [&](std::int64_t) { OpenOnce(file); });
}

void BM_OpenDecided(benchmark::State& state) {
    std::string file = (TheScratch().x / "Users/jdoe/notes.txt").string();
    Guarded(state, static_cast<Guard>(state.range(0)),
            [&](std::int64_t rounds) { return InChild(rounds, [&](std::int64_t) { OpenOnce(file); }); });
}
void BM_OpenAgain(benchmark::State& state) {
    std::string file = (TheScratch().x / "Secret/open.txt").string();
    Guarded(state, static_cast<Guard>(state.range(0)), [&](std::int64_t rounds) {
        OpenInChildOnce(file);
        return InChild(rounds, [&](std::int64_t) { OpenOnce(file); });
    });
}
// Reads (4 KiB at offset 0) through a descriptor of a user's file opened once:
// no read ever waits for the backend.
void BM_ReadOpenFile(benchmark::State& state) {
    std::string file = (TheScratch().x / "Users/jdoe/notes.txt").string();
    Guarded(state, static_cast<Guard>(state.range(0)), [&](std::int64_t rounds) {
        int fd = -1;
        return InChild(rounds, [&](std::int64_t) {
            if (fd < 0)
                fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[4096];
            if (::pread(fd, buffer, sizeof buffer, 0) < 0) {
            }
        });
    });
}
// Each file opened for the first time.
void BM_OpenFirst(benchmark::State& state) {
    std::filesystem::path folder = TheScratch().x / "Fresh";
    Guarded(state, static_cast<Guard>(state.range(0)), [&](std::int64_t rounds) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder);
        for (std::int64_t i = 0; i < rounds; ++i)
            std::ofstream(folder / std::to_string(i)) << "x";
        return InChild(rounds, [&](std::int64_t i) { OpenOnce((folder / std::to_string(i)).string()); });
    });
}
// A program started from the watched drive (fork, exec, wait).
void BM_ProgramStart(benchmark::State& state) {
    std::string tool = (TheScratch().x / "Apps/tool").string();
    Guarded(state, static_cast<Guard>(state.range(0)), [&](std::int64_t rounds) {
        return InChild(rounds, [&](std::int64_t) {
            pid_t pid = fork();
            if (pid == 0) {
                execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            waitpid(pid, nullptr, 0);
        });
    });
}
// From unlink() of a file under the deletion entry until its name is back.
void BM_DeletionUndone(benchmark::State& state) {
    std::string file = (TheScratch().x / "Keep/plan.doc").string();
    Guarded(state, Guard::Backend, [&](std::int64_t rounds) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return -1.0;
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<double> times;
            for (std::int64_t i = 0; i < rounds; ++i) {
                struct stat st;
                auto start = std::chrono::steady_clock::now();
                if (::unlink(file.c_str()) != 0)
                    break;
                while (::stat(file.c_str(), &st) != 0 &&
                       std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
                }
                times.push_back(
                    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                        .count());
            }
            std::sort(times.begin(), times.end());
            double median = times.empty() ? -1 : times[times.size() / 2];
            if (write(pipeFds[1], &median, sizeof median) < 0) {
            }
            _exit(0);
        }
        double median = -1;
        if (read(pipeFds[0], &median, sizeof median) != sizeof median)
            median = -1;
        waitpid(pid, nullptr, 0);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return median;
    });
}
// An entry of 10,000 patterns added to a running session: the backend's refresh included.
void BM_ApplyPatterns(benchmark::State& state) {
    Scratch& scratch = TheScratch();
    if (!scratch.error.empty()) {
        state.SkipWithError(scratch.error.c_str());
        return;
    }
    Backend backend;
    if (!backend.Ready()) {
        state.SkipWithError("no fanotify session");
        return;
    }
    std::u16string list;
    for (const auto& pattern : Patterns(static_cast<std::size_t>(state.range(0)))) {
        if (!list.empty())
            list += u'|';
        list += std::u16string(pattern.begin(), pattern.end());
    }
    for (auto _ : state) {
        backend.Add(TNX_ACCESS_OPEN, list);
        state.PauseTiming();
        backend.RemoveLast();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_OpenDecided)->Arg(0)->Arg(1)->Arg(2)->Iterations(20000);
BENCHMARK(BM_OpenAgain)->Arg(0)->Arg(1)->Arg(2)->Iterations(20000);
BENCHMARK(BM_ReadOpenFile)->Arg(0)->Arg(1)->Arg(2)->Iterations(20000);
BENCHMARK(BM_OpenFirst)->Arg(0)->Arg(1)->Arg(2)->Iterations(5000);
BENCHMARK(BM_ProgramStart)->Arg(0)->Arg(1)->Arg(2)->Iterations(1000);
BENCHMARK(BM_DeletionUndone)->Iterations(200);
BENCHMARK(BM_ApplyPatterns)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
