// How the costs of getting rules in grow: each at 1x, 10x and 100x its size,
// next to its reference in the same run, and at the end a table of growth
// factors (the figure at 10x the size over the figure before it: 10 is linear).
//
//  - cipher: EncodeName of one value of 2.5, 25 and 256 KiB, next to one
//    HMAC-SHA256 of Nettle over the same bytes (the cipher hashes each half about
//    twice per round, so about eight times the reference is its floor);
//  - saving: the intake of one line of 1,000, 10,000 and 100,000 address
//    patterns, next to the intake of one short line;
//  - store read: the saved settings of 1,000, 10,000 and 100,000 lines read back
//    into the entry stores (ReadSavedSettings), next to raw SQLite reading the same
//    ciphered rows and deciphering what the engine deciphers;
//  - start: the program Rules started on a machine root whose store holds 1,000,
//    10,000 or 100,000 saved lines, or one line of as many address patterns, until
//    its console pipe accepts (the settings are applied by then), next to a
//    trivial program's start to listening; with the agent's resident memory then,
//    and (from its log) the time from the machine's saved lines read to applied;
//  - unzip: a package of 20, 200 and 2,000 one-byte members extracted through the
//    archive wrapper, next to the unzip program on the same archive;
//  - file patterns (as root, on an ext4 file system of the run's own): an opening
//    entry of 100, 1,000 and 10,000 patterns added to a session of the fanotify
//    backend (its refresh included), each pattern naming a folder of its own
//    that exists in another case; and 10, 100 and 1,000 patterns whose folders do
//    not exist, above 100, 1,000 and 10,000 folders.
#include "agent/archive.h"
#include "agent/layout.h"
#include "engine/rules.h"
#include "platform/machine/os_version.h"
#include "tarnex/tarnex.h"

#include "bench_root.h"
#include "started_program.h"

#include "support/scratch_fs.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <nettle/hmac.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- cipher ----

std::string Value(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += "10." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ".*|";
    text.resize(bytes);
    return text;
}

void BM_Cipher(benchmark::State& state) {
    Bench::BenchRoot root;
    root.WriteCipherKey();
    Rules::CRules engine;
    const Common::CAnsiString text = Value(static_cast<std::size_t>(state.range(0))).c_str();
    for (auto _ : state) {
        auto sealed = engine.EncodeName(text);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Cipher_HmacReference(benchmark::State& state) {
    const std::string text = Value(static_cast<std::size_t>(state.range(0)));
    const unsigned char key[32] = {0x00, 0x11, 0x22, 0x33};
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, sizeof key, key);
    for (auto _ : state) {
        unsigned char mac[32];
        hmac_sha256_update(&ctx, text.size(), reinterpret_cast<const unsigned char*>(text.data()));
        hmac_sha256_digest(&ctx, sizeof mac, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Cipher)->Arg(2621)->Arg(26214)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cipher_HmacReference)->Arg(2621)->Arg(26214)->Arg(262144)->Unit(benchmark::kMicrosecond);

// ---- packages ----

constexpr int kSections = 10;
const char* const kSectionNames[kSections] = {"SETUP",        "FILECREATION", "FILEDELETION", "FILEOPENING",
                                              "BLOCKEDPORTS", "AUTHPORTS",    "BLOCKEDIPS",   "AUTHIPS",
                                              "REMOVABLE",    "POL_REG"};

// Rules.rls of `lines` saved lines: in each of ten sections one machine line and
// user lines for USER1, USER2, ...
std::string ManyLines(int lines, int version) {
    std::string text = "[PARAMETERS]\r\nVERSION=1." + std::to_string(version) + "\r\n";
    const int perSection = lines / kSections;
    for (int s = 0; s < kSections; ++s) {
        text += std::string("[") + kSectionNames[s] + "]\r\n";
        text += "*_PC=C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\TEMP\\*.BAT\r\n";
        for (int i = 1; i < perSection; ++i)
            text += "USER" + std::to_string(i) + "_USER=C:\\Users\\user" + std::to_string(i) +
                    "\\Tools\\program" + std::to_string(s) + ".exe\r\n";
    }
    return text;
}

// Rules.rls of one machine line of `patterns` blocked address patterns.
std::string OneLineOfPatterns(int patterns, int version) {
    std::string line;
    for (int i = 0; i < patterns; ++i)
        line += (i == 0 ? "" : "|") + std::string("10.") + std::to_string(i / 250 % 250) + "." +
                std::to_string(i % 250) + ".*";
    return "[PARAMETERS]\r\nVERSION=1." + std::to_string(version) + "\r\n[BLOCKEDIPS]\r\n*_PC=" + line +
           "\r\n";
}

// Zips the text as Rules.rls into C:\In\Rules.zip of the current machine root.
void WritePackage(const fs::path& root, const std::string& text) {
    const fs::path work = root / "work";
    fs::create_directories(work);
    fs::create_directories(root / "drives/c/In");
    std::ofstream(work / "Rules.rls", std::ios::binary | std::ios::trunc) << text;
    fs::remove(root / "drives/c/In/Rules.zip");
    const std::string command =
        "cd '" + work.string() + "' && zip -q '" + (root / "drives/c/In/Rules.zip").string() + "' Rules.rls";
    if (std::system(command.c_str()) != 0)
        std::abort();
}

// Takes the package in with an engine of this process, which then stops.
void TakePackage(const fs::path& root, const std::string& text) {
    WritePackage(root, text);
    Rules::CRules engine;
    engine.Start();
    engine.ProcessRulesFile("C:\\In\\Rules.zip");
    engine.Stop();
}

// ---- saving ----

// The intake of a package whose one line holds as many address patterns: the
// line ciphered and saved in the registry transaction, next to the same package
// of one short line.
void SavePatterns(benchmark::State& state, int patterns) {
    Bench::BenchRoot root;
    root.WriteCipherKey();
    Rules::CRules engine;
    engine.Start();
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WritePackage(root.Path(), OneLineOfPatterns(patterns, ++version));
        state.ResumeTiming();
        engine.ProcessRulesFile("C:\\In\\Rules.zip");
    }
    if (engine.AppliedVersion() != ("1." + std::to_string(version)).c_str())
        state.SkipWithError("the last package was not accepted");
    engine.Stop();
}

void BM_SavePatterns(benchmark::State& state) {
    SavePatterns(state, static_cast<int>(state.range(0)));
}

void BM_SavePatterns_OneShortLineReference(benchmark::State& state) {
    SavePatterns(state, 1);
}

BENCHMARK(BM_SavePatterns)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SavePatterns_OneShortLineReference)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- store read ----

void BM_StoreRead(benchmark::State& state) {
    Bench::BenchRoot root;
    root.WriteCipherKey();
    const int lines = static_cast<int>(state.range(0));
    WritePackage(root.Path(), ManyLines(lines, 1));
    Rules::CRules engine;
    engine.Start();
    engine.ProcessRulesFile("C:\\In\\Rules.zip");
    std::uint32_t read = 0;
    for (auto _ : state)
        read = engine.ReadSavedSettings(engine.MachineKey(), "USER5", 1);
    if (read == 0)
        state.SkipWithError("nothing read back");
    engine.Stop();
    state.SetItemsProcessed(state.iterations() * lines);
}

// The same rows (section, target, line, ciphered) in one raw SQLite table, read
// in one statement, each target deciphered and the lines of "*" and USER5 too.
void BM_StoreRead_SqliteReference(benchmark::State& state) {
    Bench::BenchRoot root;
    root.WriteCipherKey();
    Rules::CRules cipher;
    const int lines = static_cast<int>(state.range(0));
    sqlite3* db = nullptr;
    if (sqlite3_open((root / "reference.db").c_str(), &db) != SQLITE_OK)
        std::abort();
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE v(section TEXT, name TEXT, data TEXT);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    const int perSection = lines / kSections;
    for (int s = 0; s < kSections; ++s)
        for (int i = 0; i < perSection; ++i) {
            const std::string section = cipher.EncodeName(kSectionNames[s]).str();
            const std::string name =
                cipher.EncodeName(i == 0 ? "*" : ("USER" + std::to_string(i)).c_str()).str();
            const std::string data = cipher
                                         .EncodeName(("C:\\Users\\user" + std::to_string(i) +
                                                      "\\Tools\\program" + std::to_string(s) + ".exe")
                                                         .c_str())
                                         .str();
            sqlite3_bind_text(insert, 1, section.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, data.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT section, name, data FROM v ORDER BY section", -1, &select, nullptr);
    std::size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            const Common::CAnsiString target =
                cipher.DecodeName(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
            if (target == "*" || target == "USER5")
                kept +=
                    cipher.DecodeName(reinterpret_cast<const char*>(sqlite3_column_text(select, 2))).Length();
        }
        sqlite3_reset(select);
    }
    if (kept == 0)
        state.SkipWithError("nothing read back");
    sqlite3_finalize(select);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * lines);
}

BENCHMARK(BM_StoreRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRead_SqliteReference)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- start ----

// A machine root laid out by `rulesctl init`, with the package's settings saved.
class AgentMachine : public Bench::AgentMachine {
public:
    explicit AgentMachine(const std::string& package) {
        if (!Ok())
            return;
        Platform::ReloadMachineFacts();
        Rules::ReloadInstallationLayout();
        if (!package.empty())
            TakePackage(Root(), package);
    }
};

// Milliseconds of the day of a log line "[MM/dd/yyyy HH:mm:ss.mmm]\t...", -1 when it has none.
double LogMilliseconds(const std::string& line) {
    int h = 0, m = 0, sec = 0, ms = 0;
    if (line.size() < 25 || std::sscanf(line.c_str() + 12, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4)
        return -1;
    return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
}

// From the agent's log of its last start: the milliseconds from the machine's
// saved lines read ("Policies readed") to them applied ("Policies was set.").
double ReadToApplied(const fs::path& log) {
    // MORVIK_BENCH_LOG names a file that keeps the log (the last start's wins).
    if (const char* keep = std::getenv("MORVIK_BENCH_LOG"); keep != nullptr && *keep != '\0') {
        std::error_code error;
        fs::copy_file(log, keep, fs::copy_options::overwrite_existing, error);
    }
    std::ifstream in(log);
    std::string line;
    double read = -1, applied = -1;
    while (std::getline(in, line)) {
        if (line.find("Reading machine saved policies.") != std::string::npos)
            read = applied = -1;
        else if (read < 0 && line.find("Policies readed") != std::string::npos)
            read = LogMilliseconds(line);
        else if (read >= 0 && applied < 0 && line.find("Policies was set.") != std::string::npos)
            applied = LogMilliseconds(line);
    }
    return read >= 0 && applied >= read ? applied - read : -1;
}

void StartToReady(benchmark::State& state, const std::string& package, bool agent) {
    AgentMachine machine(package);
    if (!machine.Ok()) {
        state.SkipWithError("rulesctl init failed");
        return;
    }
    const fs::path socket =
        agent ? machine.Root() / "pipes/morvik.rules.center" : machine.Root() / "trivial.sock";
    double resident = 0;
    for (auto _ : state) {
        std::vector<std::string> command = {(Bench::BinDir() / "Rules").string()};
        if (!agent)
            command = {(Bench::BinDir() / "trivial_listener").string(), socket.string()};
        const auto start = Clock::now();
        Bench::Started program(command);
        if (!program.WaitForSocket(socket, std::chrono::seconds(120))) {
            state.SkipWithError("the program's socket never accepted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Ready means enforcing: the saved settings are applied before the pipes open.
        resident = program.ResidentKiB();
    }
    state.counters["resident_kib"] = resident;
    if (agent)
        state.counters["read_to_applied_ms"] =
            ReadToApplied(machine.Root() / "drives/c/Program Files/Morvik/Agent/Rules.log");
}

void BM_StartSavedLines(benchmark::State& state) {
    StartToReady(state, ManyLines(static_cast<int>(state.range(0)), 1), true);
}

void BM_StartPatterns(benchmark::State& state) {
    StartToReady(state, OneLineOfPatterns(static_cast<int>(state.range(0)), 1), true);
}

void BM_Start_TrivialReference(benchmark::State& state) {
    StartToReady(state, "", false);
}

BENCHMARK(BM_StartSavedLines)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartPatterns)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_TrivialReference)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- unzip ----

// C:\In\members<count>.zip of one-byte members, made with the zip program.
fs::path MembersArchive(const Bench::BenchRoot& root, int members) {
    const fs::path folder = root / ("work/members" + std::to_string(members));
    fs::create_directories(folder);
    for (int i = 0; i < members; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "member%05d.txt", i);
        std::ofstream(folder / name, std::ios::binary) << static_cast<char>('a' + i % 26);
    }
    fs::create_directories(root / "drives/c/In");
    const fs::path zip = root / ("drives/c/In/members" + std::to_string(members) + ".zip");
    const std::string command = "cd '" + folder.string() + "' && zip -q -r '" + zip.string() + "' .";
    if (std::system(command.c_str()) != 0)
        std::abort();
    return zip;
}

void Unzip(benchmark::State& state, bool reference) {
    Bench::BenchRoot root;
    const int members = static_cast<int>(state.range(0));
    const fs::path zip = MembersArchive(root, members);
    const fs::path out = root / "drives/c/Out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (reference) {
            const std::string command = "unzip -qq -o '" + zip.string() + "' -d '" + out.string() + "'";
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("unzip failed");
                return;
            }
        } else {
            Common::Unzip(("C:\\In\\" + zip.filename().string()).c_str(), "C:\\Out", "");
        }
    }
    if (!fs::exists(out / "member00000.txt"))
        state.SkipWithError("nothing extracted");
    state.SetItemsProcessed(state.iterations() * members);
}

void BM_Unzip(benchmark::State& state) {
    Unzip(state, false);
}

void BM_Unzip_InfoZipReference(benchmark::State& state) {
    Unzip(state, true);
}

BENCHMARK(BM_Unzip)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unzip_InfoZipReference)
    ->Arg(20)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- file patterns ----

// An ext4 file system of the run's own (a loop-mounted image), drive X: of a
// machine root whose files go through the fanotify backend: no mark reaches the
// host's files.
struct PatternDrive {
    std::unique_ptr<Bench::BenchRoot> root;
    fs::path mount, x;
    std::string error;
    std::unique_ptr<TestSupport::ScratchFileSystem> scratch; // after root: unmounted before the root goes

    PatternDrive() {
        if (::geteuid() != 0) {
            error = "the fanotify backend needs root";
            return;
        }
        int probe = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (probe < 0) {
            error = "the kernel refuses fanotify here";
            return;
        }
        ::close(probe);
        root = std::make_unique<Bench::BenchRoot>();
        mount = root->Path() / "fs";
        fs::create_directories(mount);
        // In a mount namespace of the process's own: the image and its loop
        // device go with the benchmark on every path out.
        scratch = std::make_unique<TestSupport::ScratchFileSystem>(
            mount, TestSupport::ScratchFileSystem::Options{512, "-N 131072", true});
        if (!scratch->Mounted()) {
            error = scratch->WhyNot();
            mount.clear();
            return;
        }
        x = mount / "x";
        fs::create_directories(x);
        std::ofstream(root->Path() / "machine.ini", std::ios::app)
            << "[Drivers]\nFiles=fanotify\n[Drives]\nX=fixed:" << x.string() << "\n";
    }
};

PatternDrive& ThePatternDrive() {
    static PatternDrive drive;
    return drive;
}

// A session of TARNEX.DLL (the fanotify backend, as machine.ini says).
class FileSession {
public:
    FileSession() {
        library_ = ::dlopen(MORVIK_BENCH_LIBDIR "/libtarnex.so", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr)
            return;
        auto reg = reinterpret_cast<TNX_RegisterSession_t>(::dlsym(library_, "TNX_RegisterSession"));
        add_ = reinterpret_cast<TNX_AddEntry_t>(::dlsym(library_, "TNX_AddEntry"));
        close_ = reinterpret_cast<TNX_CloseSession_t>(::dlsym(library_, "TNX_CloseSession"));
        delete_ = reinterpret_cast<TNX_DeleteEntry_t>(::dlsym(library_, "TNX_DeleteEntry"));
        if (reg != nullptr && add_ != nullptr && close_ != nullptr && delete_ != nullptr)
            session_ = reg();
    }
    ~FileSession() {
        if (session_ != nullptr)
            close_(session_);
        if (library_ != nullptr)
            ::dlclose(library_);
    }
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;

    bool Ready() const { return session_ != nullptr; }
    // An opening entry for every program; 0 or a code.
    std::int32_t AddOpening(const std::u16string& patterns) {
        std::u16string none = u"", star = u"*";
        return add_(session_, TNX_ACCESS_OPEN, patterns.data(),
                    static_cast<std::uint32_t>(patterns.size() * 2), none.data(), 0, star.data(), 2, 0, 0, 0,
                    0, 0, 0, 0, 0, 1, 8, 5000, 0xC0000022u, nullptr, nullptr);
    }
    void RemoveFirst() { delete_(session_, 0); }

private:
    void* library_ = nullptr;
    TNX_SESSION session_ = nullptr;
    TNX_AddEntry_t add_ = nullptr;
    TNX_CloseSession_t close_ = nullptr;
    TNX_DeleteEntry_t delete_ = nullptr;
};

// The entry of the patterns added and removed again: the time of the adding.
void ApplyFilePatterns(benchmark::State& state, const std::vector<std::string>& patterns) {
    FileSession session;
    if (!session.Ready()) {
        state.SkipWithError("no session of the file-protection library");
        return;
    }
    std::u16string list;
    for (const std::string& pattern : patterns) {
        if (!list.empty())
            list += u'|';
        list += std::u16string(pattern.begin(), pattern.end());
    }
    for (auto _ : state) {
        if (session.AddOpening(list) != 0) {
            state.SkipWithError("the entry was refused");
            return;
        }
        state.PauseTiming();
        session.RemoveFirst();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(patterns.size()));
}

// Patterns as the NT family sends them, each of a folder of its own that exists
// in lower case, with a file it names and one it does not.
void BM_FilePatternsApplied(benchmark::State& state) {
    PatternDrive& drive = ThePatternDrive();
    if (!drive.error.empty()) {
        state.SkipWithError(drive.error.c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const std::string data = "data" + std::to_string(count);
    std::vector<std::string> patterns;
    for (int i = 0; i < count; ++i) {
        const fs::path folder = drive.x / data / ("project" + std::to_string(i));
        if (!fs::exists(folder)) {
            fs::create_directories(folder);
            std::ofstream(folder / "plan.doc") << "plan";
            std::ofstream(folder / "notes.txt") << "notes";
        }
        patterns.push_back("*X:\\DATA" + std::to_string(count) + "\\PROJECT" + std::to_string(i) + "\\*.DOC");
    }
    ApplyFilePatterns(state, patterns);
}

// Patterns whose folders do not exist, in a folder of ten times as many others.
void BM_FilePatternsMissingFolders(benchmark::State& state) {
    PatternDrive& drive = ThePatternDrive();
    if (!drive.error.empty()) {
        state.SkipWithError(drive.error.c_str());
        return;
    }
    const int count = static_cast<int>(state.range(0));
    const std::string deep = "deep" + std::to_string(count);
    for (int i = 0; i < count * 10; ++i)
        fs::create_directories(drive.x / deep / ("folder" + std::to_string(i)));
    std::vector<std::string> patterns;
    for (int i = 0; i < count; ++i)
        patterns.push_back("*X:\\DEEP" + std::to_string(count) + "\\MISSING" + std::to_string(i) + "\\*.DOC");
    ApplyFilePatterns(state, patterns);
}

BENCHMARK(BM_FilePatternsApplied)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilePatternsMissingFolders)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- growth ----

// The console output as usual, then each family's figures by size with the
// factor from one size to the next.
class GrowthReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            const long size = std::strtol(name.c_str() + slash + 1, nullptr, 10);
            families_[name.substr(0, slash)][size] = run.GetAdjustedRealTime();
            units_[name.substr(0, slash)] = benchmark::GetTimeUnitString(run.time_unit);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ngrowth per step of 10x (linear: 10)\n");
        for (const auto& [family, figures] : families_) {
            std::printf("%-32s", family.c_str());
            double previous = 0;
            for (const auto& [size, time] : figures) {
                std::printf("  %ld: %.3g %s", size, time, units_[family].c_str());
                if (previous > 0)
                    std::printf(" (x%.1f)", time / previous);
                previous = time;
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::map<long, double>> families_;
    std::map<std::string, std::string> units_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
