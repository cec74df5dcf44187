// The registry's calls (registry.h). Each makes its opening checks through
// UseKey (registry_handles.h), then runs the store's statements on the key:
// names and paths in registry_names.cpp, the store in registry_store.cpp, the
// caller's transactions in registry_transaction.cpp.
#include "platform/machine/registry.h"

#include "platform/base/errors.h"
#include "platform/machine/registry_handles.h"
#include "platform/machine/registry_names.h"
#include "platform/machine/registry_store.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

namespace Platform {

using namespace RegistryDetail;

DWORD RegOpenKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    KeyInUse target;
    if (DWORD error = UseKeyForPath(parent, 0, subkey, &parts, &target); error != ERROR_SUCCESS)
        return error;
    sqlite3_int64 id = 0;
    std::size_t depth = 0;
    DWORD error = target.Db().Walk(target.Id(), parts, &id, &depth);
    if (error != ERROR_SUCCESS)
        return error;
    *result = AddHandle(OpenKey{target.SharedStore(), id, access, target.Depth() + parts.size()});
    return ERROR_SUCCESS;
}

DWORD RegCreateKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result, bool* created) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (created != nullptr)
        *created = false;
    std::vector<std::string_view> parts;
    KeyInUse target;
    if (DWORD error = UseKeyForPath(parent, 0, subkey, &parts, &target); error != ERROR_SUCCESS)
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
    *result = AddHandle(OpenKey{target.SharedStore(), id, access, target.Depth() + parts.size()});
    return ERROR_SUCCESS;
}

DWORD RegCloseKey(HKEY key) {
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    return key != nullptr && RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD RegGetValue(HKEY key, std::string_view name, DWORD* type, std::string* data) {
    KeyInUse target;
    if (DWORD error = UseKeyForValue(key, KEY_QUERY_VALUE, name, &target); error != ERROR_SUCCESS)
        return error;
    sqlite3_stmt* stmt = target.Db().Statement(kGetValue);
    if (stmt == nullptr)
        return ERROR_REGISTRY_IO_FAILED;
    int rc;
    {
        Query query(stmt);
        query.Int(1, target.Id()).Text(2, Fold(name));
        rc = query.Step();
        if (rc == SQLITE_ROW) {
            if (type != nullptr)
                *type = static_cast<DWORD>(query.ColumnInt(0));
            if (data != nullptr)
                *data = query.ColumnText(1);
        }
    }
    if (rc == SQLITE_ROW) {
        if (data != nullptr && data->size() >= Store::kLargeValue)
            target.Db().ReleaseCache();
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
    KeyInUse target;
    if (DWORD error = UseKeyForValue(key, KEY_SET_VALUE, name, &target); error != ERROR_SUCCESS)
        return error;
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
    // The statement writes nothing for a key that is gone.
    return target.Db().Changes() == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

DWORD RegDeleteValue(HKEY key, std::string_view name) {
    KeyInUse target;
    if (DWORD error = UseKeyForValue(key, KEY_SET_VALUE, name, &target); error != ERROR_SUCCESS)
        return error;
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
    std::vector<std::string_view> parts;
    KeyInUse target;
    if (DWORD error = UseKeyForPath(key, DELETE | KEY_SET_VALUE, subkey, &parts, &target);
        error != ERROR_SUCCESS)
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
    KeyInUse target;
    if (DWORD error = UseKey(key, KEY_QUERY_VALUE, &target); error != ERROR_SUCCESS)
        return error;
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
    KeyInUse target;
    if (DWORD error = UseKey(key, needed, &target); error != ERROR_SUCCESS)
        return error;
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

} // namespace Platform
