#include "platform/machine/registry.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/root.h"
#include "platform/machine/users.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

// The store: two tables, keys and vals. Every key row names its parent (0 for
// the two top keys HKEY_LOCAL_MACHINE = 1 and HKEY_USERS = 2) and carries its
// name twice, as given and folded to lower case; (parent, lname) is unique and
// indexed, so a lookup of one level is one index probe. Key ids are never reused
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
//
// A caller may make several changes one transaction (RegBeginTransaction). The
// transaction belongs to the thread that began it: that thread's calls run
// inside it, the calls of the process's other threads wait until it ends, and
// the store's own multi-statement changes become savepoints within it.

namespace Platform {

namespace {

constexpr sqlite3_int64 kMachineKey = 1;
constexpr sqlite3_int64 kUsersKey = 2;
constexpr int kBusyTimeoutMs = 15000;
constexpr int kSchemaVersion = 2;

// The limits of names and paths, in UTF-16 code units as Windows counts them.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxKeyDepth = 512; // levels below a top key

std::atomic<bool> readOnlyMode{false};

DWORD FromSqlite(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// Names are found by their folded form and keep the case they were made with.
std::string Fold(std::string_view name) {
    return Text::FoldCase(name);
}

// 87 for a key path with a level longer than a key name may be.
DWORD CheckKeyNames(const std::vector<std::string_view>& parts) {
    for (std::string_view part : parts)
        if (Text::Utf16Length(part) > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// 1010 for a key that would lie deeper than the tree may grow.
DWORD CheckKeyDepth(std::size_t baseDepth, const std::vector<std::string_view>& parts) {
    return baseDepth + parts.size() > kMaxKeyDepth ? ERROR_BADKEY : ERROR_SUCCESS;
}

// 87 for a value name longer than a value name may be.
DWORD CheckValueName(std::string_view name) {
    return Text::Utf16Length(name) > kMaxValueNameLength ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The levels of a key path; empty levels (doubled or trailing "\") are skipped.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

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

const char* const kSqlText[kSqlCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT step",
    "RELEASE step",
    "ROLLBACK TO step",
    "SELECT id FROM keys WHERE parent = ?1 AND lname = ?2",
    "SELECT 1 FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, name, lname) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2",
    "INSERT INTO vals(key, name, lname, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS(SELECT 1 FROM keys WHERE id = ?1) "
    "ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND lname = ?2",
    "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
    "DELETE FROM vals WHERE key IN t",
    "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent = ?1 "
    "UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
    "DELETE FROM keys WHERE id IN t",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT EXISTS(SELECT 1 FROM keys WHERE id = ?1), (SELECT count(*) FROM keys WHERE parent = ?1), "
    "(SELECT count(*) FROM vals WHERE key = ?1)",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY lname",
    "SELECT name FROM vals WHERE key = ?1 ORDER BY id",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id",
};

const char* const kSchema = "CREATE TABLE IF NOT EXISTS keys("
                            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " parent INTEGER NOT NULL,"
                            " name TEXT NOT NULL,"
                            " lname TEXT NOT NULL,"
                            " UNIQUE(parent, lname));"
                            "CREATE TABLE IF NOT EXISTS vals("
                            " id INTEGER PRIMARY KEY,"
                            " key INTEGER NOT NULL,"
                            " name TEXT NOT NULL,"
                            " lname TEXT NOT NULL,"
                            " type INTEGER NOT NULL,"
                            " data BLOB NOT NULL,"
                            " UNIQUE(key, lname));"
                            "INSERT OR IGNORE INTO keys(id, parent, name, lname) VALUES"
                            " (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
                            " (2, 0, 'HKEY_USERS', 'hkey_users');";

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
// that uses that root. One connection, guarded by the store's mutex.
class Store {
public:
    static DWORD Open(const std::string& path, bool readOnly, std::shared_ptr<Store>* result) {
        auto store = std::shared_ptr<Store>(new Store(path, readOnly));
        DWORD error = store->Init();
        if (error != ERROR_SUCCESS)
            return error;
        *result = std::move(store);
        return ERROR_SUCCESS;
    }

    ~Store() {
        for (sqlite3_stmt*& stmt : stmts_)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }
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

    // The caller's transaction, with the store entered. A nested begin is a
    // savepoint of the outer transaction.
    DWORD BeginCallerTransaction() {
        if (txnDepth_ != 0) {
            if (TransactionLost())
                return ERROR_REGISTRY_IO_FAILED;
            DWORD error = Exec(kSavepoint);
            if (error == ERROR_SUCCESS)
                ++txnDepth_;
            return error;
        }
        DWORD error = Exec(kBegin);
        if (error != ERROR_SUCCESS)
            return error;
        txnDepth_ = 1;
        txnThread_ = std::this_thread::get_id();
        return ERROR_SUCCESS;
    }

    // Ends one level of the caller's transaction: the outermost commits or rolls
    // back, an inner one releases or undoes its savepoint. *ended is false only
    // when the outermost commit did not happen and the transaction is still
    // open, for the caller to roll back.
    DWORD EndCallerTransaction(bool commit, bool* ended) {
        *ended = false;
        if (txnDepth_ == 0 || txnThread_ != std::this_thread::get_id())
            return ERROR_INVALID_FUNCTION;
        DWORD error = ERROR_SUCCESS;
        bool lost = TransactionLost();
        if (lost) {
            error = commit ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
        } else if (txnDepth_ > 1) {
            if (!commit)
                error = Exec(kRollbackTo);
            DWORD released = Exec(kRelease);
            if (error == ERROR_SUCCESS)
                error = released;
        } else {
            error = Exec(commit ? kCommit : kRollback);
            if (commit && error != ERROR_SUCCESS && sqlite3_get_autocommit(db_) == 0)
                return error;
        }
        *ended = true;
        if (--txnDepth_ == 0 || lost) {
            txnDepth_ = 0;
            txnThread_ = std::thread::id();
            turn_.notify_all();
        }
        return error;
    }

    // The statement, prepared once and kept.
    sqlite3_stmt* Statement(Sql which) {
        if (stmts_[which] == nullptr)
            sqlite3_prepare_v3(db_, kSqlText[which], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[which], nullptr);
        return stmts_[which];
    }

    DWORD Exec(Sql which) {
        sqlite3_stmt* stmt = Statement(which);
        if (stmt == nullptr)
            return FromSqlite(sqlite3_errcode(db_));
        Query query(stmt);
        return FromSqlite(query.Step());
    }

    int Changes() const { return sqlite3_changes(db_); }

    DWORD KeyExists(sqlite3_int64 id, bool* exists) {
        sqlite3_stmt* stmt = Statement(kKeyExists);
        if (stmt == nullptr)
            return FromSqlite(sqlite3_errcode(db_));
        Query query(stmt);
        query.Int(1, id);
        int rc = query.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return FromSqlite(rc);
        *exists = rc == SQLITE_ROW;
        return ERROR_SUCCESS;
    }

    // 1018 when the key is gone, else the error of the check, else `otherwise`.
    DWORD MissingOr(sqlite3_int64 id, DWORD otherwise) {
        bool exists = false;
        DWORD error = KeyExists(id, &exists);
        if (error != ERROR_SUCCESS)
            return error;
        return exists ? otherwise : ERROR_KEY_DELETED;
    }

    // The child of `parent` with the name; *child = 0 when there is none.
    DWORD FindChild(sqlite3_int64 parent, std::string_view name, sqlite3_int64* child) {
        sqlite3_stmt* stmt = Statement(kFindChild);
        if (stmt == nullptr)
            return FromSqlite(sqlite3_errcode(db_));
        Query query(stmt);
        query.Int(1, parent).Text(2, Fold(name));
        int rc = query.Step();
        if (rc == SQLITE_ROW) {
            *child = query.ColumnInt(0);
            return ERROR_SUCCESS;
        }
        *child = 0;
        return FromSqlite(rc);
    }

    // Follows the path from `base`. On success *id is the key; when a level is
    // missing the result is 2 (1018 when `base` itself is gone) and *depth is the
    // number of levels found, *id the last key found.
    DWORD Walk(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
               std::size_t* depth) {
        sqlite3_int64 current = base;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            sqlite3_int64 child = 0;
            DWORD error = FindChild(current, parts[i], &child);
            if (error != ERROR_SUCCESS)
                return error;
            if (child == 0) {
                *id = current;
                *depth = i;
                return i == 0 ? MissingOr(base, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND;
            }
            current = child;
        }
        *id = current;
        *depth = parts.size();
        return parts.empty() ? MissingOr(base, ERROR_SUCCESS) : ERROR_SUCCESS;
    }

    DWORD InsertKey(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id) {
        sqlite3_stmt* stmt = Statement(kInsertKey);
        if (stmt == nullptr)
            return FromSqlite(sqlite3_errcode(db_));
        Query query(stmt);
        query.Int(1, parent).Text(2, name).Text(3, Fold(name));
        int rc = query.Step();
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
        *id = sqlite3_last_insert_rowid(db_);
        return ERROR_SUCCESS;
    }

    // Creates the missing levels of the path below `base` in one transaction.
    DWORD CreatePath(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
                     bool* created) {
        if (readOnly_)
            return ERROR_ACCESS_DENIED;
        Transaction txn(*this);
        DWORD error = txn.Begin();
        if (error != ERROR_SUCCESS)
            return error;
        std::size_t depth = 0;
        sqlite3_int64 current = 0;
        error = Walk(base, parts, &current, &depth);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
            return error;
        for (std::size_t i = depth; i < parts.size(); ++i) {
            error = InsertKey(current, parts[i], &current);
            if (error != ERROR_SUCCESS)
                return error;
        }
        error = txn.Commit();
        if (error != ERROR_SUCCESS)
            return error;
        *id = current;
        if (created != nullptr)
            *created = depth < parts.size();
        return ERROR_SUCCESS;
    }

    // The key behind a predefined handle, created when it does not exist yet.
    DWORD RootKey(HKEY root, sqlite3_int64* id) {
        if (root == HKEY_LOCAL_MACHINE) {
            *id = kMachineKey;
            return ERROR_SUCCESS;
        }
        if (root == HKEY_USERS) {
            *id = kUsersKey;
            return ERROR_SUCCESS;
        }
        sqlite3_int64 base = root == HKEY_CLASSES_ROOT ? kMachineKey : kUsersKey;
        std::string path = root == HKEY_CLASSES_ROOT ? std::string("Software\\Classes") : CurrentUserSid();
        std::vector<std::string_view> parts = SplitPath(path);
        std::size_t depth = 0;
        DWORD error = Walk(base, parts, id, &depth);
        if (error == ERROR_FILE_NOT_FOUND && !readOnly_)
            error = CreatePath(base, parts, id, nullptr);
        return error;
    }

    DWORD DeleteTree(sqlite3_int64 id, bool keepKey) {
        if (readOnly_)
            return ERROR_ACCESS_DENIED;
        Transaction txn(*this);
        DWORD error = txn.Begin();
        if (error != ERROR_SUCCESS)
            return error;
        error = MissingOr(id, ERROR_SUCCESS);
        if (error != ERROR_SUCCESS)
            return error;
        for (Sql which : {kDeleteTreeValues, kDeleteTreeKeys, kDeleteKey}) {
            if (which == kDeleteKey && keepKey)
                break;
            sqlite3_stmt* stmt = Statement(which);
            if (stmt == nullptr)
                return FromSqlite(sqlite3_errcode(db_));
            Query query(stmt);
            query.Int(1, id);
            int rc = query.Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
        }
        return txn.Commit();
    }

    DWORD Verify(std::string* problem) {
        struct Check {
            const char* sql;
            const char* what;
        };
        static const Check checks[] = {
            {"SELECT count(*) FROM keys WHERE id IN (1, 2) AND parent = 0", nullptr},
            {"SELECT id FROM keys k WHERE parent <> 0 AND NOT EXISTS(SELECT 1 FROM keys p WHERE p.id = "
             "k.parent) "
             "LIMIT 1",
             "a key without its parent"},
            {"SELECT id FROM vals v WHERE NOT EXISTS(SELECT 1 FROM keys k WHERE k.id = v.key) LIMIT 1",
             "a value without its key"},
        };
        {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr);
            if (rc != SQLITE_OK)
                return FromSqlite(rc);
            std::string result;
            {
                Query query(stmt);
                rc = query.Step();
                result = rc == SQLITE_ROW ? query.ColumnText(0) : std::string(sqlite3_errmsg(db_));
            }
            sqlite3_finalize(stmt);
            if (result != "ok") {
                *problem = "integrity check: " + result;
                return ERROR_REGISTRY_CORRUPT;
            }
        }
        for (const Check& check : checks) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db_, check.sql, -1, &stmt, nullptr);
            if (rc != SQLITE_OK)
                return FromSqlite(rc);
            int step = 0;
            sqlite3_int64 first = 0;
            {
                Query query(stmt);
                step = query.Step();
                first = step == SQLITE_ROW ? query.ColumnInt(0) : 0;
            }
            sqlite3_finalize(stmt);
            if (step != SQLITE_ROW && step != SQLITE_DONE)
                return FromSqlite(step);
            if (check.what == nullptr && first != 2) {
                *problem = "a top key is missing";
                return ERROR_REGISTRY_CORRUPT;
            }
            if (check.what != nullptr && step == SQLITE_ROW) {
                *problem = std::string(check.what) + " (row " + std::to_string(first) + ")";
                return ERROR_REGISTRY_CORRUPT;
            }
        }
        return ERROR_SUCCESS;
    }

    // A write transaction: BEGIN IMMEDIATE waits for other writers (busy time-out),
    // and the destructor rolls back whatever was not committed. Inside a
    // caller's transaction it is a savepoint, undone alone when it fails.
    class Transaction {
    public:
        explicit Transaction(Store& store) : store_(store) {}
        ~Transaction() {
            if (!open_)
                return;
            if (nested_) {
                store_.Exec(kRollbackTo);
                store_.Exec(kRelease);
            } else {
                store_.Exec(kRollback);
            }
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        DWORD Begin() {
            nested_ = sqlite3_get_autocommit(store_.db_) == 0;
            DWORD error = store_.Exec(nested_ ? kSavepoint : kBegin);
            open_ = error == ERROR_SUCCESS;
            return error;
        }
        DWORD Commit() {
            DWORD error = store_.Exec(nested_ ? kRelease : kCommit);
            if (error == ERROR_SUCCESS)
                open_ = false;
            return error;
        }

    private:
        Store& store_;
        bool open_ = false;
        bool nested_ = false;
    };

private:
    Store(std::string path, bool readOnly) : path_(std::move(path)), owner_(getpid()), readOnly_(readOnly) {}

    // The schema version of the open database, 0 for an empty one.
    DWORD SchemaVersion(int* version) {
        *version = 0;
        int rc = sqlite3_exec(
            db_, "PRAGMA user_version",
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = values[0] != nullptr ? std::atoi(values[0]) : 0;
                return 0;
            },
            version, nullptr);
        return FromSqlite(rc);
    }

    DWORD InitReadOnly() {
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0)
            return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                   : errno == EACCES                   ? ERROR_ACCESS_DENIED
                                                       : ERROR_CANTOPEN;
        if (::access(path_.c_str(), R_OK) != 0)
            return errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        bool log = ::access((path_ + "-wal").c_str(), F_OK) == 0;
        std::string uri = "file:";
        for (unsigned char c : path_) {
            // The characters with a meaning in a URI, and every control character, escaped.
            if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) {
                uri += '%';
                uri += Text::kHexDigits[c >> 4];
                uri += Text::kHexDigits[c & 0x0F];
            } else {
                uri += static_cast<char>(c);
            }
        }
        uri += log ? "?mode=ro" : "?mode=ro&immutable=1";
        int rc = sqlite3_open_v2(uri.c_str(), &db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        sqlite3_extended_result_codes(db_, 0);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        int version = 0;
        DWORD error = SchemaVersion(&version);
        if (error != ERROR_SUCCESS)
            return error;
        // An empty file is no registry yet; a store it cannot read is damaged. A
        // store of an older schema is read as it is (its non-ASCII names folded
        // the old way) until a writer brings it up to date.
        if (version == 0 && info.st_size == 0)
            return ERROR_FILE_NOT_FOUND;
        return version >= 1 && version <= kSchemaVersion ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
    }

    DWORD Init() {
        if (readOnly_)
            return InitReadOnly();
        // A new store is made owner-only (its -wal and -shm take its mode). Only a
        // file made here is opened and closed: closing a descriptor of a store this
        // process has open would drop its locks. SQLite opens no link.
        int made = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made >= 0)
            ::close(made);
        int rc = sqlite3_open_v2(
            path_.c_str(), &db_,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        sqlite3_extended_result_codes(db_, 0);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // Switching a new database to WAL takes a lock that SQLite does not wait
        // for: two processes opening a new store at once may find it busy, so the
        // switch is tried again until the busy time-out.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        while ((rc = sqlite3_exec(db_,
                                  "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                  "PRAGMA journal_size_limit = 4194304; PRAGMA temp_store = MEMORY;",
                                  nullptr, nullptr, nullptr)) != SQLITE_OK) {
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= giveUp)
                return FromSqlite(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int version = 0;
        if (DWORD error = SchemaVersion(&version); error != ERROR_SUCCESS)
            return error;
        if (version == kSchemaVersion)
            return ERROR_SUCCESS;
        if (version > kSchemaVersion)
            return ERROR_REGISTRY_CORRUPT;
        return Upgrade();
    }

    // Brings a new or older store to the current schema in one transaction.
    DWORD Upgrade() {
        Transaction txn(*this);
        DWORD error = txn.Begin();
        if (error != ERROR_SUCCESS)
            return error;
        // Another process may have upgraded the store while this one waited.
        int version = 0;
        if ((error = SchemaVersion(&version)) != ERROR_SUCCESS)
            return error;
        if (version == kSchemaVersion)
            return txn.Commit();
        int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        for (const char* const* table : {kKeysTable, kValsTable})
            if ((error = Refold(table[0], table[1])) != ERROR_SUCCESS)
                return error;
        std::string mark = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        rc = sqlite3_exec(db_, mark.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        return txn.Commit();
    }

    static constexpr const char* kKeysTable[] = {"keys", "parent"};
    static constexpr const char* kValsTable[] = {"vals", "key"};

    // Folds the names of a table's rows again; `owner` is the column of the key that
    // a row belongs to. Only names with other than ASCII bytes fold differently now.
    DWORD Refold(const std::string& table, const std::string& owner) {
        struct Row {
            sqlite3_int64 id, owner;
            std::string folded;
        };
        std::vector<Row> rows;
        DWORD error =
            EachRow("SELECT id, " + owner + ", name, lname FROM " + table + " ORDER BY id", {},
                    [&](const Query& row) {
                        std::string name = row.ColumnText(2);
                        std::string folded = Fold(name);
                        if (folded != row.ColumnText(3))
                            rows.push_back(Row{row.ColumnInt(0), row.ColumnInt(1), std::move(folded)});
                    });
        if (error != ERROR_SUCCESS || rows.empty())
            return error;
        const std::string setName = "UPDATE " + table + " SET lname = ?2 WHERE id = ?1";
        auto shadowed = [](sqlite3_int64 id) { return "Shadowed " + std::to_string(id); };
        // Out of the way first, so that names changing places never meet.
        for (const Row& row : rows)
            if ((error = EachRow(setName, {row.id, shadowed(row.id)})) != ERROR_SUCCESS)
                return error;
        const std::string findName = "SELECT id FROM " + table + " WHERE " + owner + " = ?1 AND lname = ?2";
        for (const Row& row : rows) { // oldest first
            sqlite3_int64 holder = 0;
            error = EachRow(findName, {row.owner, row.folded},
                            [&](const Query& found) { holder = found.ColumnInt(0); });
            if (error != ERROR_SUCCESS)
                return error;
            if (holder != 0 && holder < row.id)
                continue; // an older row has the name: this one stays shadowed
            if (holder != 0 && (error = EachRow(setName, {holder, shadowed(holder)})) != ERROR_SUCCESS)
                return error;
            if ((error = EachRow(setName, {row.id, row.folded})) != ERROR_SUCCESS)
                return error;
        }
        return ERROR_SUCCESS;
    }

    // Runs a statement of the upgrade with its arguments (the first a number, the
    // second a text), calling `each` for every row.
    struct Arguments {
        sqlite3_int64 number = 0;
        std::string text;
        bool bound = false;
        Arguments() = default;
        Arguments(sqlite3_int64 n, std::string t) : number(n), text(std::move(t)), bound(true) {}
    };
    DWORD EachRow(const std::string& sql, const Arguments& args,
                  const std::function<void(const Query&)>& each = nullptr) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        {
            Query query(stmt);
            if (args.bound)
                query.Int(1, args.number).Text(2, args.text);
            while ((rc = query.Step()) == SQLITE_ROW)
                if (each)
                    each(query);
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
    }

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
DWORD CurrentStore(std::shared_ptr<Store>* result) {
    static std::mutex mutex;
    static std::shared_ptr<Store> current;
    std::string path = RootPath("registry.db").string();
    bool readOnly = readOnlyMode.load();
    std::lock_guard<std::mutex> lock(mutex);
    if (current != nullptr && current->Owner() != getpid()) {
        // Inherited across fork: the connection belongs to the parent; closing it
        // here could disturb the parent's locks, so it is let go of, unclosed.
        new std::shared_ptr<Store>(std::move(current));
        current.reset();
    }
    if (current == nullptr || current->Path() != path || current->ReadOnly() != readOnly) {
        std::shared_ptr<Store> store;
        DWORD error = Store::Open(path, readOnly, &store);
        if (error != ERROR_SUCCESS)
            return error;
        current = std::move(store);
    }
    *result = current;
    return ERROR_SUCCESS;
}

struct OpenKey {
    std::shared_ptr<Store> store;
    sqlite3_int64 id = 0;
    REGSAM access = 0;
    std::size_t depth = 0; // levels below the top key
};

// The depth of the key behind a predefined handle.
std::size_t RootDepth(HKEY root) {
    if (root == HKEY_CLASSES_ROOT)
        return 2; // HKEY_LOCAL_MACHINE\Software\Classes
    if (root == HKEY_CURRENT_USER)
        return SplitPath(CurrentUserSid()).size();
    return 0;
}

class HandleTable {
public:
    HKEY Add(OpenKey key) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uintptr_t value = next_;
        next_ += 4;
        if (next_ >= 0x80000000u && next_ < 0x80001000u)
            next_ = 0x80001000u;
        keys_.emplace(value, std::make_shared<OpenKey>(std::move(key)));
        return reinterpret_cast<HKEY>(value);
    }
    std::shared_ptr<OpenKey> Find(HKEY key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = keys_.find(reinterpret_cast<std::uintptr_t>(key));
        return it != keys_.end() ? it->second : nullptr;
    }
    bool Remove(HKEY key) {
        std::shared_ptr<OpenKey> removed;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = keys_.find(reinterpret_cast<std::uintptr_t>(key));
        if (it == keys_.end())
            return false;
        removed = std::move(it->second); // released after the table's lock
        keys_.erase(it);
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>> keys_;
    std::uintptr_t next_ = 0x1000;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable; // lives until exit, beyond static destructors
    return *table;
}

bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

// A handle made usable: its store locked and its key id known.
class Target {
public:
    // Resolves the handle and locks its store; check Error() before use.
    Target(HKEY key, REGSAM needed) {
        if (IsPredefined(key)) {
            error_ = CurrentStore(&store_);
            if (error_ != ERROR_SUCCESS)
                return;
            access_ = KEY_ALL_ACCESS;
            depth_ = RootDepth(key);
            predefined_ = true;
        } else {
            std::shared_ptr<OpenKey> open = key != nullptr ? Handles().Find(key) : nullptr;
            if (open == nullptr) {
                error_ = ERROR_INVALID_HANDLE;
                return;
            }
            store_ = open->store;
            id_ = open->id;
            access_ = open->access;
            depth_ = open->depth;
        }
        if ((access_ & needed) != needed ||
            (store_->ReadOnly() && (needed & (KEY_SET_VALUE | DELETE)) != 0)) {
            error_ = ERROR_ACCESS_DENIED;
            return;
        }
        lock_ = store_->Enter();
        if (store_->TransactionLost()) {
            error_ = ERROR_REGISTRY_IO_FAILED;
            return;
        }
        if (predefined_)
            error_ = store_->RootKey(key, &id_);
    }

    DWORD Error() const { return error_; }
    Store& Db() { return *store_; }
    const std::shared_ptr<Store>& SharedStore() const { return store_; }
    sqlite3_int64 Id() const { return id_; }
    REGSAM Access() const { return access_; }
    std::size_t Depth() const { return depth_; }
    bool IsRoot() const { return id_ == kMachineKey || id_ == kUsersKey; }

private:
    std::shared_ptr<Store> store_;
    std::unique_lock<std::mutex> lock_;
    sqlite3_int64 id_ = 0;
    REGSAM access_ = 0;
    std::size_t depth_ = 0;
    bool predefined_ = false;
    DWORD error_ = ERROR_SUCCESS;
};

} // namespace

void SetRegistryReadOnly(bool readOnly) {
    readOnlyMode.store(readOnly);
}

bool RegistryReadOnly() {
    return readOnlyMode.load();
}

DWORD RegOpenKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts = SplitPath(subkey);
    if (DWORD error = CheckKeyNames(parts); error != ERROR_SUCCESS)
        return error;
    Target target(parent, 0);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    if (DWORD error = CheckKeyDepth(target.Depth(), parts); error != ERROR_SUCCESS)
        return error;
    sqlite3_int64 id = 0;
    std::size_t depth = 0;
    DWORD error = target.Db().Walk(target.Id(), parts, &id, &depth);
    if (error != ERROR_SUCCESS)
        return error;
    *result = Handles().Add(OpenKey{target.SharedStore(), id, access, target.Depth() + parts.size()});
    return ERROR_SUCCESS;
}

DWORD RegCreateKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result, bool* created) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (created != nullptr)
        *created = false;
    std::vector<std::string_view> parts = SplitPath(subkey);
    if (DWORD error = CheckKeyNames(parts); error != ERROR_SUCCESS)
        return error;
    Target target(parent, 0);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    if (DWORD error = CheckKeyDepth(target.Depth(), parts); error != ERROR_SUCCESS)
        return error;
    sqlite3_int64 id = 0;
    std::size_t depth = 0;
    // Most calls find the key already there: a plain lookup, no write transaction.
    DWORD error = target.Db().Walk(target.Id(), parts, &id, &depth);
    if (error == ERROR_FILE_NOT_FOUND) {
        if ((target.Access() & KEY_CREATE_SUB_KEY) == 0)
            return ERROR_ACCESS_DENIED;
        error = target.Db().CreatePath(target.Id(), parts, &id, created);
    }
    if (error != ERROR_SUCCESS)
        return error;
    *result = Handles().Add(OpenKey{target.SharedStore(), id, access, target.Depth() + parts.size()});
    return ERROR_SUCCESS;
}

DWORD RegCloseKey(HKEY key) {
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    return key != nullptr && Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD RegGetValue(HKEY key, std::string_view name, DWORD* type, std::string* data) {
    if (DWORD error = CheckValueName(name); error != ERROR_SUCCESS)
        return error;
    Target target(key, KEY_QUERY_VALUE);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    sqlite3_stmt* stmt = target.Db().Statement(kGetValue);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    Query query(stmt);
    query.Int(1, target.Id()).Text(2, Fold(name));
    int rc = query.Step();
    if (rc == SQLITE_ROW) {
        if (type != nullptr)
            *type = static_cast<DWORD>(query.ColumnInt(0));
        if (data != nullptr)
            *data = query.ColumnText(1);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    // A deleted key has no values left, so only a miss needs to tell the two apart.
    return target.Db().MissingOr(target.Id(), ERROR_FILE_NOT_FOUND);
}

DWORD RegQueryValue(HKEY key, std::string_view name, DWORD* type, BYTE* data, DWORD* size) {
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    DWORD valueType = REG_NONE;
    std::string bytes;
    DWORD error = RegGetValue(key, name, &valueType, &bytes);
    if (error != ERROR_SUCCESS)
        return error;
    if (type != nullptr)
        *type = valueType;
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (data != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && needed != 0)
        std::memcpy(data, bytes.data(), needed);
    if (size != nullptr)
        *size = needed;
    return ERROR_SUCCESS;
}

DWORD RegSetValue(HKEY key, std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr && size != 0)
        return ERROR_INVALID_PARAMETER;
    if (DWORD error = CheckValueName(name); error != ERROR_SUCCESS)
        return error;
    Target target(key, KEY_SET_VALUE);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    sqlite3_stmt* stmt = target.Db().Statement(kSetValue);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    int rc;
    {
        Query query(stmt);
        query.Int(1, target.Id()).Text(2, name).Text(3, Fold(name)).Int(4, type).Blob(5, data, size);
        rc = query.Step();
    }
    if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    return target.Db().Changes() == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

DWORD RegDeleteValue(HKEY key, std::string_view name) {
    if (DWORD error = CheckValueName(name); error != ERROR_SUCCESS)
        return error;
    Target target(key, KEY_SET_VALUE);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    sqlite3_stmt* stmt = target.Db().Statement(kDeleteValue);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    int rc;
    {
        Query query(stmt);
        query.Int(1, target.Id()).Text(2, Fold(name));
        rc = query.Step();
    }
    if (rc != SQLITE_DONE)
        return FromSqlite(rc);
    if (target.Db().Changes() != 0)
        return ERROR_SUCCESS;
    return target.Db().MissingOr(target.Id(), ERROR_FILE_NOT_FOUND);
}

DWORD RegDeleteTree(HKEY key, std::string_view subkey) {
    std::vector<std::string_view> parts = SplitPath(subkey);
    if (DWORD error = CheckKeyNames(parts); error != ERROR_SUCCESS)
        return error;
    Target target(key, DELETE | KEY_SET_VALUE);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    if (DWORD error = CheckKeyDepth(target.Depth(), parts); error != ERROR_SUCCESS)
        return error;
    if (parts.empty())
        return target.Db().DeleteTree(target.Id(), true);
    sqlite3_int64 id = 0;
    std::size_t depth = 0;
    DWORD error = target.Db().Walk(target.Id(), parts, &id, &depth);
    if (error != ERROR_SUCCESS)
        return error;
    return target.Db().DeleteTree(id, false);
}

DWORD RegQueryInfoKey(HKEY key, DWORD* subkeys, DWORD* values) {
    Target target(key, KEY_QUERY_VALUE);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    sqlite3_stmt* stmt = target.Db().Statement(kCounts);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    Query query(stmt);
    query.Int(1, target.Id());
    int rc = query.Step();
    if (rc != SQLITE_ROW)
        return FromSqlite(rc);
    if (query.ColumnInt(0) == 0)
        return ERROR_KEY_DELETED;
    if (subkeys != nullptr)
        *subkeys = static_cast<DWORD>(query.ColumnInt(1));
    if (values != nullptr)
        *values = static_cast<DWORD>(query.ColumnInt(2));
    return ERROR_SUCCESS;
}

namespace {

template <class Row>
DWORD ListRows(HKEY key, REGSAM needed, Sql which, std::vector<Row>* rows) {
    if (rows == nullptr)
        return ERROR_INVALID_PARAMETER;
    rows->clear();
    Target target(key, needed);
    if (target.Error() != ERROR_SUCCESS)
        return target.Error();
    sqlite3_stmt* stmt = target.Db().Statement(which);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    int rc;
    {
        Query query(stmt);
        query.Int(1, target.Id());
        while ((rc = query.Step()) == SQLITE_ROW) {
            if constexpr (std::is_same_v<Row, RegValueEntry>)
                rows->push_back(RegValueEntry{query.ColumnText(0), static_cast<DWORD>(query.ColumnInt(1)),
                                              query.ColumnText(2)});
            else
                rows->push_back(query.ColumnText(0));
        }
    }
    if (rc != SQLITE_DONE) {
        rows->clear();
        return FromSqlite(rc);
    }
    return rows->empty() ? target.Db().MissingOr(target.Id(), ERROR_SUCCESS) : ERROR_SUCCESS;
}

} // namespace

DWORD RegListSubkeys(HKEY key, std::vector<std::string>* names) {
    return ListRows(key, KEY_ENUMERATE_SUB_KEYS, kListSubkeys, names);
}

DWORD RegListValueNames(HKEY key, std::vector<std::string>* names) {
    return ListRows(key, KEY_QUERY_VALUE, kListValueNames, names);
}

DWORD RegListValues(HKEY key, std::vector<RegValueEntry>* values) {
    return ListRows(key, KEY_QUERY_VALUE, kListValues, values);
}

DWORD RegVerifyStore(std::string* problem) {
    std::string ignored;
    if (problem == nullptr)
        problem = &ignored;
    problem->clear();
    std::shared_ptr<Store> store;
    DWORD error = CurrentStore(&store);
    if (error != ERROR_SUCCESS) {
        *problem = "the store does not open";
        return error;
    }
    std::unique_lock<std::mutex> lock = store->Enter();
    return store->Verify(problem);
}

namespace {

// The store of the calling thread's open transaction, kept so that the
// transaction ends where it began even when the current root changes meanwhile.
thread_local std::shared_ptr<Store> transactionStore;
thread_local int transactionDepth = 0;

} // namespace

DWORD RegBeginTransaction() {
    std::shared_ptr<Store> store = transactionStore;
    if (store == nullptr || store->Owner() != getpid()) {
        transactionStore.reset();
        transactionDepth = 0;
        DWORD error = CurrentStore(&store);
        if (error != ERROR_SUCCESS)
            return error;
    }
    std::unique_lock<std::mutex> lock = store->Enter();
    DWORD error = store->BeginCallerTransaction();
    if (error != ERROR_SUCCESS)
        return error;
    transactionStore = store;
    ++transactionDepth;
    return ERROR_SUCCESS;
}

namespace {

DWORD EndTransaction(bool commit) {
    std::shared_ptr<Store> store = transactionStore;
    if (store == nullptr || transactionDepth == 0 || store->Owner() != getpid())
        return ERROR_INVALID_FUNCTION;
    DWORD error;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock = store->Enter();
        error = store->EndCallerTransaction(commit, &ended);
        if (ended && store->Depth() == 0)
            transactionDepth = 1; // a lost transaction ends every level at once
    }
    if (ended && --transactionDepth == 0)
        transactionStore.reset();
    return error;
}

} // namespace

DWORD RegCommitTransaction() {
    return EndTransaction(true);
}

DWORD RegRollbackTransaction() {
    return EndTransaction(false);
}

} // namespace Platform
