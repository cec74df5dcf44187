// The registry's handles: open keys by number, the predefined root keys, and
// the opening checks that every call on a key makes before it reads or writes.
// For the registry's own files only (registry*.cpp).
#pragma once

#include "platform/machine/registry.h"
#include "platform/machine/registry_store.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace Platform::RegistryDetail {

// What an open handle stands for.
struct OpenKey {
    std::shared_ptr<Store> store;
    sqlite3_int64 id = 0;
    REGSAM access = 0;
    std::size_t depth = 0; // levels below the top key
};

// A new handle to the key. Handle numbers are never reused within a process
// and never fall among the predefined keys'.
HKEY AddHandle(OpenKey key);

// Closes a handle; false when it was not open.
bool RemoveHandle(HKEY key);

bool IsPredefined(HKEY key);

// A key made usable by one call: its store entered (Store::Enter) for as long
// as this lives, and its key id known.
class KeyInUse {
public:
    Store& Db() { return *store_; }
    const std::shared_ptr<Store>& SharedStore() const { return store_; }
    sqlite3_int64 Id() const { return id_; }
    REGSAM Access() const { return access_; }
    std::size_t Depth() const { return depth_; }

private:
    friend DWORD UseKey(HKEY key, REGSAM needed, KeyInUse* result);

    std::shared_ptr<Store> store_;
    std::unique_lock<std::mutex> lock_;
    sqlite3_int64 id_ = 0;
    REGSAM access_ = 0;
    std::size_t depth_ = 0;
};

// The opening checks of a call on a key, in this order: the handle is open or
// a predefined key (6), its access mask holds `needed` (5; in read-only mode
// also whenever `needed` asks to write), and the calling thread's transaction
// was not ended by the database (1016). Then the store is entered and the key
// behind a predefined handle found, created on first use (HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER; 2 in read-only mode when missing).
//
// Whether the key still exists is left to the call: the statement it runs finds
// out anyway, and only a miss asks the store (Store::MissingOr, 1018), so a call
// on a live key costs no extra look-up.
DWORD UseKey(HKEY key, REGSAM needed, KeyInUse* result);

// The same for a call that names a value: first the name's length (87).
DWORD UseKeyForValue(HKEY key, REGSAM needed, std::string_view name, KeyInUse* result);

// The same for a call that names a path below the key: first the lengths of its
// levels (87), after the handle's checks the depth the path reaches (1010).
// *parts are the path's levels.
DWORD UseKeyForPath(HKEY key, REGSAM needed, std::string_view subkey, std::vector<std::string_view>* parts,
                    KeyInUse* result);

} // namespace Platform::RegistryDetail
