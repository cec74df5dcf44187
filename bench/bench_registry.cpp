// The registry through CRegistry: 10,000 values written and read, as the agent
// does when it stores or re-reads a rules file. Each has its reference in the
// same run: the reads the same values read by a prepared SELECT on the same
// registry.db, the writes the same rows written by a prepared statement on a raw
// SQLite database in the registry's own mode (WAL, synchronous NORMAL, one
// transaction per write). Goal: the writes at least 0.8 times the raw rate.
#include "common/registry.h"

#include "bench_root.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times CRegistry writes, reads, opens, listing and deletion, and sets the plain value writes and
// reads against bare SQLite. Each benchmark calls Root() before it touches the registry, because
// that call creates the temporary machine root and sets the environment that names it. The root
// and its registry.db live for the whole process, so values written by one benchmark are still
// there for the next. The two Select references rely on this: they write nothing themselves and
// need the string and number benchmarks registered above them to have run first.
constexpr int kValues = 10000;

using Bench::BenchRoot;

// Built on the first call and destroyed at process exit, which removes the folder. Later calls
// return the same root, so its path stays the same between benchmarks.
BenchRoot& Root() {
    static BenchRoot root;
    return root;
}

const std::vector<std::string>& Names() {
    // Built once and never changed afterwards, so references into the list stay valid while SQLite
    // holds pointers to the names.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int i = 0; i < kValues; ++i)
            list.push_back("Value" + std::to_string(i));
        return list;
    }();
    return names;
}

// Appends the number in decimal: "K" and 57 give "K57".
std::string Path(const char* prefix, int number) {
    std::string path(prefix);
    path += std::to_string(number);
    return path;
}

// 48 characters; the raw reference binds 49 bytes, counting the terminator.
const Common::CAnsiString
    kText("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"); // a ciphered entry's size

// Every pass writes the same 10,000 names, so only the first pass over a fresh root meets names
// not yet stored. The values stay behind for the benchmarks that read this key.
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

// The reference for the writes: the registry's value table alone in a database
// of its own, opened in the same mode, each value written by one prepared
// statement in a transaction of its own (as a write outside a caller's
// transaction is), the folded name already made.
void BM_WriteStringReference10k(benchmark::State& state) {
    // Lies inside the machine root, so it shares a file system with registry.db and goes away with
    // the folder. It outlives a single call, hence IF NOT EXISTS in the table's creation.
    const std::filesystem::path path = Root().Path() / "reference.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("cannot make the reference database");
        // A failed open can still hand back a handle that must be released; closing a null one
        // does nothing.
        sqlite3_close(db);
        return;
    }
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;"
                 "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,"
                 " name TEXT NOT NULL, lname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
                 " UNIQUE(key, lname));",
                 nullptr, nullptr, nullptr);
    // Folding happens before the timed loop, so the reference pays only for SQLite's work:
    // "Value12" becomes "value12" here.
    std::vector<std::string> folded;
    for (const std::string& name : Names()) {
        folded.push_back(name);
        for (char& c : folded.back())
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    sqlite3_stmt* write = nullptr;
    // The upsert lets the loop repeat: the first pass inserts 10,000 rows, later passes hit the
    // UNIQUE(key, lname) conflict and update them, so the table doesn't grow.
    sqlite3_prepare_v2(db,
                       "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data",
                       -1, &write, nullptr);
    const std::string text = kText.str();
    for (auto _ : state) {
        for (std::size_t i = 0; i < folded.size(); ++i) {
            const std::string& name = Names()[i];
            sqlite3_bind_int64(write, 1, 3);
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so name, folded and
            // text must stay alive and unchanged until the step is done.
            sqlite3_bind_text(write, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_text(write, 3, folded[i].data(), static_cast<int>(folded[i].size()), SQLITE_STATIC);
            sqlite3_bind_int(write, 4, 1); // REG_SZ
            sqlite3_bind_blob(write, 5, text.data(), static_cast<int>(text.size() + 1), SQLITE_STATIC);
            // An insert returns no rows, so success is SQLITE_DONE. With no BEGIN around it, each
            // step commits its own transaction.
            if (sqlite3_step(write) != SQLITE_DONE)
                state.SkipWithError("a reference write failed");
            // The statement must be reset before its parameters can be bound again for the next
            // value.
            sqlite3_reset(write);
        }
    }
    // Finalized before the close, since sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(write);
    sqlite3_close(db);
    // One iteration is 10,000 values, so the reported rate is values per second, not passes: 3
    // iterations count as 30,000 items.
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_WriteStringReference10k)->Unit(benchmark::kMillisecond);

void BM_ReadString10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    key.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Strings", 1, Common::KEY_ALL_ACCESS);
    // Written outside the timed loop, so the reads find their values even when this benchmark runs
    // alone.
    for (const std::string& name : Names())
        key.WriteString(name, kText);
    for (auto _ : state)
        for (const std::string& name : Names())
            benchmark::DoNotOptimize(key.ReadString(name));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadString10k)->Unit(benchmark::kMillisecond);

// The reference: the values of one key read by a prepared statement on a
// connection of its own, names already folded to lower case.
void ReadBySelect(benchmark::State& state, const char* keyName) {
    sqlite3* db = nullptr;
    // Read-only also means that a missing file is an error, where a plain open would create an
    // empty database.
    if (sqlite3_open_v2((Root().Path() / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        state.SkipWithError("no registry.db");
        sqlite3_close(db);
        return;
    }
    sqlite3_int64 key = 1; // HKEY_LOCAL_MACHINE
    sqlite3_stmt* child = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE parent = ?1 AND lname = ?2", -1, &child, nullptr);
    // Walks down the key tree: the id found for "bench" becomes the parent in the search for
    // keyName. Names are compared with lname, so keyName must be lower case. A level without a row
    // leaves key as it was, and the count after the loop reports the missing values.
    for (const char* level : {"bench", keyName}) {
        sqlite3_bind_int64(child, 1, key);
        sqlite3_bind_text(child, 2, level, -1, SQLITE_STATIC);
        if (sqlite3_step(child) == SQLITE_ROW)
            key = sqlite3_column_int64(child, 0);
        sqlite3_reset(child);
    }
    sqlite3_finalize(child);
    std::vector<std::string> folded;
    for (const std::string& name : Names()) {
        folded.push_back(name);
        for (char& c : folded.back())
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2", -1, &select, nullptr);
    std::size_t found = 0;
    for (auto _ : state) {
        for (const std::string& name : folded) {
            sqlite3_bind_int64(select, 1, key);
            sqlite3_bind_text(select, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            if (sqlite3_step(select) == SQLITE_ROW) {
                int type = sqlite3_column_int(select, 0);
                const void* data = sqlite3_column_blob(select, 1);
                // The copy gives the reference an owned string to pay for, and the blob's pointer
                // is valid only until the statement is reset.
                std::string value(static_cast<const char*>(data),
                                  static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
                benchmark::DoNotOptimize(type);
                benchmark::DoNotOptimize(value);
                ++found;
            }
            sqlite3_reset(select);
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    // found adds up over all iterations, so 3 passes must give 30,000. Checking after the loop
    // keeps a fast run of failed lookups from passing as a result.
    if (found != state.iterations() * folded.size())
        state.SkipWithError("values missing");
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SelectStringReference10k(benchmark::State& state) {
    ReadBySelect(state, "strings");
}
BENCHMARK(BM_SelectStringReference10k)->Unit(benchmark::kMillisecond);

void BM_WriteDword10k(benchmark::State& state) {
    Root();
    Common::CRegistry key;
    // A key apart from Strings, because both use the same value names. Value7 holds the number 7
    // here.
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

void BM_SelectDwordReference10k(benchmark::State& state) {
    ReadBySelect(state, "numbers");
}
BENCHMARK(BM_SelectDwordReference10k)->Unit(benchmark::kMillisecond);

// The saved-settings pattern: open (creating) a section key per entry, write one value.
void BM_OpenCreateAndWrite10k(benchmark::State& state) {
    Root();
    Common::CRegistry rules;
    rules.Open(Common::HKEY_LOCAL_MACHINE, "Bench\\Rules", 1, Common::KEY_ALL_ACCESS);
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            Common::CRegistry section;
            // Entry 57 goes to USER\Section7. Each pass makes 50 sections of 200 values, so the
            // first 50 opens create a section and the other 9,950 find one.
            section.Open(rules.Handle(), Path("USER\\Section", i % 50), 1, Common::KEY_ALL_ACCESS);
            section.WriteString(Names()[static_cast<std::size_t>(i)], kText);
        }
        // The cleanup is untimed, and it makes the next pass create its sections anew.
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
        // Refilling is untimed: 100 subkeys with 100 values each, Value57 and Value157 both under
        // K57. Timing must resume before DeleteTree, the only step measured.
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
