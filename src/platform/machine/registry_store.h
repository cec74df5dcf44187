// The registry's store: the SQLite database registry.db of a machine root, its
// schema, and the statements the registry runs on it. For the registry's own
// files only (registry*.cpp).
//
// Two tables, keys and vals. Every key row names its parent (0 for the two top
// keys HKEY_LOCAL_MACHINE = 1 and HKEY_USERS = 2) and carries its name twice, as
// given and folded to lower case; (parent, lname) is unique and indexed, so a
// lookup of one level is one index probe. Key ids are never reused
// (AUTOINCREMENT), so a handle to a deleted key can never reach a later key of
// the same name: it finds its id gone and reports 1018. Values are ordered by
// their row id, which is their creation order; a replaced value keeps its row.
//
// Folding is simple Unicode case folding (Text::FoldCase). Stores of schema 1
// were folded by ASCII rules only; opening one re-folds the rows whose names hold
// other characters, in one transaction. Where two names of one key now fold alike,
// the older row (the smaller id) keeps the folded name and so stays reachable;
// the newer row stays in the store with all it holds, listed under its own name
// but found by no look-up: its lname becomes "Shadowed <id>", which no fold can
// produce (folds hold no upper-case ASCII letter). Nothing is deleted.
//
// The database runs in WAL mode with synchronous=NORMAL: a commit is one append
// to the log, readers never wait for the writer, and a killed process loses at
// most the transaction it was in. Every change is one statement in autocommit
// or one BEGIN IMMEDIATE ... COMMIT, so nothing half-done is ever visible.
//
// In read-only mode (SetRegistryReadOnly) the connection is opened with
// SQLITE_OPEN_READONLY and never writes anything into the machine root. When a
// log file (registry.db-wal) is there, a writer may be at work: the connection
// reads the log as usual (through the shared-memory file, or through process
// memory where that file cannot be written). When there is no log, the database
// file holds every committed change, but a plain read-only connection would have
// to create the log and shared-memory files before reading, which a reader must
// not leave behind and which a read-only mount or folder cannot hold; the file is
// then opened as immutable (no locks, no side files). A writer that starts while
// such a read runs may make that read fail; it never affects the writer.
//
// Temporary files stay in memory (temp_store): inside a caller's transaction
// every statement that may fail half-way keeps a statement journal, which on
// disk would write each touched page once more per statement.
#pragma once

#include "platform/base/types.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform::RegistryDetail {

// The rows of the two top keys.
constexpr sqlite3_int64 kMachineKey = 1;
constexpr sqlite3_int64 kUsersKey = 2;

// The Windows error code of an SQLite result.
DWORD FromSqlite(int rc);

// The statements the store prepares once and keeps.
enum Sql {
    kBegin,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kFindChild,
    kKeyExists,
    kInsertKey,
    kGetValue,
    kSetValue,
    kDeleteValue,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kDeleteKey,
    kCounts,
    kListSubkeys,
    kListValueNames,
    kListValues,
    kSqlCount
};

// One prepared statement in use: bound, stepped, and reset when it goes out of scope.
class Query {
public:
    explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Int(int index, sqlite3_int64 value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Query& Text(int index, std::string_view text) {
        sqlite3_bind_text(stmt_, index, text.data() != nullptr ? text.data() : "",
                          static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& Blob(int index, const void* data, std::size_t size) {
        // A zero-length blob, never NULL, for empty data.
        sqlite3_bind_blob(stmt_, index, size != 0 ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return sqlite3_step(stmt_); }
    sqlite3_int64 ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string ColumnText(int column) const {
        const void* bytes = sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        return bytes != nullptr ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                                : std::string();
    }

private:
    sqlite3_stmt* stmt_;
};

// The open database of one machine root, shared by every handle of the process
// that uses that root. One connection, guarded by the store's mutex: every call
// but Open runs with the store entered.
class Store {
public:
    static DWORD Open(const std::string& path, bool readOnly, std::shared_ptr<Store>* result);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Path() const { return path_; }
    bool ReadOnly() const { return readOnly_; }
    pid_t Owner() const { return owner_; }

    // Locks the store for one call. While a caller's transaction is open, only
    // the thread that owns it gets through; the others wait for its end.
    std::unique_lock<std::mutex> Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [this] { return txnDepth_ == 0 || txnThread_ == std::this_thread::get_id(); });
        return lock;
    }

    // Whether the calling thread's transaction was ended by the database itself
    // (a failed statement that rolls the whole transaction back, such as a full
    // disk): nothing more may be written until the caller rolls back, or the
    // rest would be committed piece by piece.
    bool TransactionLost() const { return txnDepth_ != 0 && sqlite3_get_autocommit(db_) != 0; }
    int Depth() const { return txnDepth_; }

    // The caller's transaction (registry_transaction.cpp). A nested begin is a
    // savepoint of the outer transaction. An end ends one level: the outermost
    // commits or rolls back, an inner one releases or undoes its savepoint.
    // *ended is false only when the outermost commit did not happen and the
    // transaction is still open, for the caller to roll back.
    DWORD BeginCallerTransaction();
    DWORD EndCallerTransaction(bool commit, bool* ended);

    // The statement, prepared once and kept; null when it does not prepare.
    sqlite3_stmt* Statement(Sql which) { return stmts_[which] != nullptr ? stmts_[which] : Prepare(which); }
    DWORD Exec(Sql which);
    int Changes() const { return sqlite3_changes(db_); }

    // Hands the connection's cached pages back to the heap. A value larger than
    // this (a rules line of many patterns) passes through as many pages as it
    // has, and the cache would otherwise keep them, up to its limit, for the
    // life of the process.
    static constexpr std::size_t kLargeValue = 256 * 1024;
    void ReleaseCache() { sqlite3_db_release_memory(db_); }

    DWORD KeyExists(sqlite3_int64 id, bool* exists);

    // 1018 when the key is gone, else the error of the check, else `otherwise`.
    DWORD MissingOr(sqlite3_int64 id, DWORD otherwise);

    // The child of `parent` with the name; *child = 0 when there is none.
    DWORD FindChild(sqlite3_int64 parent, std::string_view name, sqlite3_int64* child);

    // Follows the path from `base`. On success *id is the key; when a level is
    // missing the result is 2 (1018 when `base` itself is gone) and *depth is the
    // number of levels found, *id the last key found.
    DWORD Walk(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
               std::size_t* depth);

    DWORD InsertKey(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id);

    // Creates the missing levels of the path below `base` in one transaction.
    DWORD CreatePath(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
                     bool* created);

    // Deletes everything below the key in one transaction, and the key itself
    // unless `keepKey`.
    DWORD DeleteTree(sqlite3_int64 id, bool keepKey);

    // The database's integrity check and the store's own: 1015 with the problem.
    DWORD Verify(std::string* problem);

private:
    // A write transaction of the store's own (registry_store.cpp).
    class Transaction;

    Store(std::string path, bool readOnly);

    sqlite3_stmt* Prepare(Sql which);
    DWORD InitReadOnly();
    DWORD Init();
    DWORD Upgrade();

    std::string path_;
    pid_t owner_;
    bool readOnly_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable turn_; // a caller's transaction ended
    int txnDepth_ = 0;             // the caller's transaction and its savepoints
    std::thread::id txnThread_;    // the thread that owns it
    sqlite3_stmt* stmts_[kSqlCount] = {};
};

// The store of the current machine root. A test or a tool that points the
// process at another root gets that root's store on the next call; handles keep
// the store they were opened in. After a fork the child never touches the
// parent's connection: it opens its own.
DWORD CurrentStore(std::shared_ptr<Store>* result);

} // namespace Platform::RegistryDetail
