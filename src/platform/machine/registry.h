// The registry of the machine: a tree of keys holding typed values, kept in the
// SQLite database registry.db in the machine root.
//
// Key and value names keep their case but are compared without regard to case,
// under simple Unicode case folding of their UTF-8 text (Text::FoldCase); bytes
// that are not UTF-8 compare as they are. As on Windows, a key name (one level)
// holds at most 255 characters, a value name at most 16,383 (counted in UTF-16
// units) and a key lies at most 512 levels below its top key.
//
// Subkeys enumerate in name order, values in the order they were created. Every
// change is one transaction (or part of a caller's transaction, below), so a
// process killed at any moment leaves each value either old or new and the store
// always opens. Several processes may use the store at once: readers never wait
// for a writer, writers wait for each other up to a busy time-out.
//
// Every function returns ERROR_SUCCESS or a Windows error code: 2 for a missing
// key or value, 5 when the handle's access mask does not allow the operation,
// 6 for a handle that is not open, 87 for a key or value name over its length
// limit, 234 when a buffer is too small, 1010 for a path deeper than the tree may
// grow, 1018 for a key that someone deleted while the handle was open. A refused
// call writes nothing.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// An open key. Handles are small numbers that are never reused within a
// process, so a stale or closed handle is reported (6), never misread.
struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using REGSAM = DWORD;

// The predefined root keys. HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes
// and HKEY_CURRENT_USER is HKEY_USERS\<CurrentUserSid()>; both are created on first use.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003u});

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Opens the subkey (a path with "\" between levels; empty: the key itself) with
// the access mask. 2 when it does not exist.
DWORD RegOpenKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result);

// Opens the subkey, creating every missing level (the parent handle needs
// KEY_CREATE_SUB_KEY when something must be created). `created` tells whether
// the last level was new.
DWORD RegCreateKey(HKEY parent, std::string_view subkey, REGSAM access, HKEY* result,
                   bool* created = nullptr);

// Closes a handle. Closing a predefined root key does nothing.
DWORD RegCloseKey(HKEY key);

// Type and data of a value (name "" is the key's default value). With a null
// `data`, only the type and the size are returned; with a buffer smaller than
// the value, nothing is copied, *size becomes the value's size and the result
// is 234. Needs KEY_QUERY_VALUE.
DWORD RegQueryValue(HKEY key, std::string_view name, DWORD* type, BYTE* data, DWORD* size);

// Type and data of a value in one step.
DWORD RegGetValue(HKEY key, std::string_view name, DWORD* type, std::string* data);

// Sets a value, creating it or replacing its type and data (an existing value
// keeps its place in the enumeration and the case of its name). Needs KEY_SET_VALUE.
DWORD RegSetValue(HKEY key, std::string_view name, DWORD type, const BYTE* data, DWORD size);

// Deletes a value; 2 when it does not exist. Needs KEY_SET_VALUE.
DWORD RegDeleteValue(HKEY key, std::string_view name);

// Deletes the subkey with everything below it, in one transaction. With an empty
// subkey, deletes every subkey and value of the key itself and keeps the key.
// The top keys themselves are never deleted. Needs DELETE and KEY_SET_VALUE on
// the handle.
DWORD RegDeleteTree(HKEY key, std::string_view subkey);

// Counts of the key's direct subkeys and values. Needs KEY_QUERY_VALUE.
DWORD RegQueryInfoKey(HKEY key, DWORD* subkeys, DWORD* values);

// The names of the key's direct subkeys, in name order (without regard to case).
// Needs KEY_ENUMERATE_SUB_KEYS.
DWORD RegListSubkeys(HKEY key, std::vector<std::string>* names);

// One value of a key as enumerated.
struct RegValueEntry {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// The key's values in creation order: names only, or names with type and data.
// Need KEY_QUERY_VALUE.
DWORD RegListValueNames(HKEY key, std::vector<std::string>* names);
DWORD RegListValues(HKEY key, std::vector<RegValueEntry>* values);

// Read-only mode for the whole process, chosen before the first use (a change
// takes effect at the next call, on a fresh connection). In it the store is only
// read: it is never created (a missing registry.db is 2), nothing is written to
// the machine root (no journal or shared-memory file either, so a root on a
// read-only mount or without write access can be inspected), HKEY_CLASSES_ROOT
// and HKEY_CURRENT_USER are not created when missing (2), and creating a key or
// setting, deleting a value or a tree fails with 5.
void SetRegistryReadOnly(bool readOnly);
bool RegistryReadOnly();

// Several changes as one: RegBeginTransaction opens a transaction on the store of
// the current machine root, owned by the calling thread. Until it ends, that
// thread's registry calls all run inside it, and the other threads of the
// process wait at their next registry call (so nothing of theirs slips into it;
// a thread that holds a transaction must not wait for another thread's registry
// call). Other processes see none of it before the commit, and a process killed
// before the commit leaves the store as it was before the begin. A begin inside
// an open transaction opens a nested level (a savepoint): its rollback undoes
// only what was done since its begin. A begin waits for another process's
// writer up to the busy time-out (170).
//
// Commit ends the innermost level; 1 when the thread has no transaction open.
// When the outermost commit fails the transaction stays open for a rollback.
// When the database itself ended the transaction (a failed write that undoes
// it, such as a full disk), every further call of the owner fails with 1016
// and the commit too; the rollback then only closes it.
DWORD RegBeginTransaction();
DWORD RegCommitTransaction();
DWORD RegRollbackTransaction();

// Checks the store of the current machine root: the database's own integrity
// check, and that every key has its parent and every value its key. 0 when
// sound; otherwise 1015 with a description of the first problem found.
DWORD RegVerifyStore(std::string* problem);

} // namespace Platform
