// The cost of one `rulesctl reg query` process, start to exit, next to its
// reference: one `sqlite3 :memory: 'select 1'` process (Debian's sqlite3 CLI),
// which starts, links SQLite, runs a statement and exits. The goal is a
// query at most 1.3 times the reference; each figure is wall time per process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the program with its output discarded; its exit code, -1 when it did not start.
int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int code = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return code;
}

std::string Rulesctl() {
    return (fs::path(MORVIK_BENCH_LIBDIR).parent_path() / "bin" / "rulesctl").string();
}

// A machine root with a registry of a few keys, made once and removed at exit.
const std::string& Root() {
    struct Folder {
        std::string path;
        Folder() {
            char pattern[] = "/tmp/bench-rulesctl-XXXXXX";
            if (::mkdtemp(pattern) != nullptr)
                path = pattern;
            Run({Rulesctl(), "--root", path, "reg", "add", "HKLM\\Software\\Morvik\\Setup", "/v", "Path",
                 "/d", "C:\\Program Files\\Morvik"});
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty())
                fs::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

void BM_RulesctlRegQuery(benchmark::State& state) {
    std::vector<std::string> args = {Rulesctl(), "--root", Root(),
                                     "reg",      "query",  "HKLM\\Software\\Morvik\\Setup"};
    if (Run(args) != 0) {
        state.SkipWithError("rulesctl reg query fails");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Run(args));
}
BENCHMARK(BM_RulesctlRegQuery)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sqlite3SelectOne(benchmark::State& state) {
    std::vector<std::string> args = {"sqlite3", ":memory:", "select 1"};
    if (Run(args) != 0) {
        state.SkipWithError("no sqlite3 program (Debian package sqlite3)");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Run(args));
}
BENCHMARK(BM_Sqlite3SelectOne)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
