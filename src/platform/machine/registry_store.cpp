#include "platform/machine/registry_store.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/registry.h"
#include "platform/machine/registry_names.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>

namespace Platform {

namespace {

std::atomic<bool> readOnlyMode{false};

} // namespace

void SetRegistryReadOnly(bool readOnly) {
    readOnlyMode.store(readOnly);
}

bool RegistryReadOnly() {
    return readOnlyMode.load();
}

} // namespace Platform

namespace Platform::RegistryDetail {

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kSchemaVersion = 2;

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

// The schema version of the open database, 0 for an empty one.
DWORD SchemaVersion(sqlite3* db, int* version) {
    *version = 0;
    int rc = sqlite3_exec(
        db, "PRAGMA user_version",
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = values[0] != nullptr ? std::atoi(values[0]) : 0;
            return 0;
        },
        version, nullptr);
    return FromSqlite(rc);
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
DWORD EachRow(sqlite3* db, const std::string& sql, const Arguments& args,
              const std::function<void(const Query&)>& each = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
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

constexpr const char* kKeysTable[] = {"keys", "parent"};
constexpr const char* kValsTable[] = {"vals", "key"};

// Folds the names of a table's rows again; `owner` is the column of the key that
// a row belongs to. Only names with other than ASCII bytes fold differently now.
DWORD Refold(sqlite3* db, const std::string& table, const std::string& owner) {
    struct Row {
        sqlite3_int64 id, owner;
        std::string folded;
    };
    std::vector<Row> rows;
    DWORD error = EachRow(db, "SELECT id, " + owner + ", name, lname FROM " + table + " ORDER BY id", {},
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
        if ((error = EachRow(db, setName, {row.id, shadowed(row.id)})) != ERROR_SUCCESS)
            return error;
    const std::string findName = "SELECT id FROM " + table + " WHERE " + owner + " = ?1 AND lname = ?2";
    for (const Row& row : rows) { // oldest first
        sqlite3_int64 holder = 0;
        error = EachRow(db, findName, {row.owner, row.folded},
                        [&](const Query& found) { holder = found.ColumnInt(0); });
        if (error != ERROR_SUCCESS)
            return error;
        if (holder != 0 && holder < row.id)
            continue; // an older row has the name: this one stays shadowed
        if (holder != 0 && (error = EachRow(db, setName, {holder, shadowed(holder)})) != ERROR_SUCCESS)
            return error;
        if ((error = EachRow(db, setName, {row.id, row.folded})) != ERROR_SUCCESS)
            return error;
    }
    return ERROR_SUCCESS;
}

} // namespace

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

// A write transaction: BEGIN IMMEDIATE waits for other writers (busy time-out),
// and the destructor rolls back whatever was not committed. Inside a
// caller's transaction it is a savepoint, undone alone when it fails.
class Store::Transaction {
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

DWORD Store::Open(const std::string& path, bool readOnly, std::shared_ptr<Store>* result) {
    auto store = std::shared_ptr<Store>(new Store(path, readOnly));
    DWORD error = store->Init();
    if (error != ERROR_SUCCESS)
        return error;
    *result = std::move(store);
    return ERROR_SUCCESS;
}

Store::Store(std::string path, bool readOnly)
    : path_(std::move(path)), owner_(getpid()), readOnly_(readOnly) {}

Store::~Store() {
    for (sqlite3_stmt*& stmt : stmts_)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Store::Prepare(Sql which) {
    sqlite3_prepare_v3(db_, kSqlText[which], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[which], nullptr);
    return stmts_[which];
}

DWORD Store::Exec(Sql which) {
    sqlite3_stmt* stmt = Statement(which);
    if (stmt == nullptr)
        return FromSqlite(sqlite3_errcode(db_));
    Query query(stmt);
    return FromSqlite(query.Step());
}

DWORD Store::KeyExists(sqlite3_int64 id, bool* exists) {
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

DWORD Store::MissingOr(sqlite3_int64 id, DWORD otherwise) {
    bool exists = false;
    DWORD error = KeyExists(id, &exists);
    if (error != ERROR_SUCCESS)
        return error;
    return exists ? otherwise : ERROR_KEY_DELETED;
}

DWORD Store::FindChild(sqlite3_int64 parent, std::string_view name, sqlite3_int64* child) {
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

DWORD Store::Walk(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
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

DWORD Store::InsertKey(sqlite3_int64 parent, std::string_view name, sqlite3_int64* id) {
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

DWORD Store::CreatePath(sqlite3_int64 base, const std::vector<std::string_view>& parts, sqlite3_int64* id,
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

DWORD Store::DeleteTree(sqlite3_int64 id, bool keepKey) {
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

DWORD Store::Verify(std::string* problem) {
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

DWORD Store::InitReadOnly() {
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
    int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    int version = 0;
    DWORD error = SchemaVersion(db_, &version);
    if (error != ERROR_SUCCESS)
        return error;
    // An empty file is no registry yet; a store it cannot read is damaged. A
    // store of an older schema is read as it is (its non-ASCII names folded
    // the old way) until a writer brings it up to date.
    if (version == 0 && info.st_size == 0)
        return ERROR_FILE_NOT_FOUND;
    return version >= 1 && version <= kSchemaVersion ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

DWORD Store::Init() {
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
    if (DWORD error = SchemaVersion(db_, &version); error != ERROR_SUCCESS)
        return error;
    if (version == kSchemaVersion)
        return ERROR_SUCCESS;
    if (version > kSchemaVersion)
        return ERROR_REGISTRY_CORRUPT;
    return Upgrade();
}

// Brings a new or older store to the current schema in one transaction.
DWORD Store::Upgrade() {
    Transaction txn(*this);
    DWORD error = txn.Begin();
    if (error != ERROR_SUCCESS)
        return error;
    // Another process may have upgraded the store while this one waited.
    int version = 0;
    if ((error = SchemaVersion(db_, &version)) != ERROR_SUCCESS)
        return error;
    if (version == kSchemaVersion)
        return txn.Commit();
    int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    for (const char* const* table : {kKeysTable, kValsTable})
        if ((error = Refold(db_, table[0], table[1])) != ERROR_SUCCESS)
            return error;
    std::string mark = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    rc = sqlite3_exec(db_, mark.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return FromSqlite(rc);
    return txn.Commit();
}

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

} // namespace Platform::RegistryDetail
