#include "platform/machine/registry_handles.h"

#include "platform/base/errors.h"
#include "platform/machine/registry_names.h"
#include "platform/machine/users.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Platform::RegistryDetail {

namespace {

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

// The depth of the key behind a predefined handle.
std::size_t RootDepth(HKEY root) {
    if (root == HKEY_CLASSES_ROOT)
        return 2; // HKEY_LOCAL_MACHINE\Software\Classes
    if (root == HKEY_CURRENT_USER)
        return SplitPath(CurrentUserSid()).size();
    return 0;
}

// The key behind a predefined handle, created when it does not exist yet.
DWORD RootKey(Store& store, HKEY root, sqlite3_int64* id) {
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
    DWORD error = store.Walk(base, parts, id, &depth);
    if (error == ERROR_FILE_NOT_FOUND && !store.ReadOnly())
        error = store.CreatePath(base, parts, id, nullptr);
    return error;
}

} // namespace

HKEY AddHandle(OpenKey key) {
    return Handles().Add(std::move(key));
}

bool RemoveHandle(HKEY key) {
    return Handles().Remove(key);
}

bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

DWORD UseKey(HKEY key, REGSAM needed, KeyInUse* result) {
    KeyInUse& use = *result;
    const bool predefined = IsPredefined(key);
    if (predefined) {
        if (DWORD error = CurrentStore(&use.store_); error != ERROR_SUCCESS)
            return error;
        use.access_ = KEY_ALL_ACCESS;
        use.depth_ = RootDepth(key);
    } else {
        std::shared_ptr<OpenKey> open = key != nullptr ? Handles().Find(key) : nullptr;
        if (open == nullptr)
            return ERROR_INVALID_HANDLE;
        use.store_ = open->store;
        use.id_ = open->id;
        use.access_ = open->access;
        use.depth_ = open->depth;
    }
    if ((use.access_ & needed) != needed ||
        (use.store_->ReadOnly() && (needed & (KEY_SET_VALUE | DELETE)) != 0))
        return ERROR_ACCESS_DENIED;
    use.lock_ = use.store_->Enter();
    if (use.store_->TransactionLost())
        return ERROR_REGISTRY_IO_FAILED;
    return predefined ? RootKey(*use.store_, key, &use.id_) : ERROR_SUCCESS;
}

DWORD UseKeyForValue(HKEY key, REGSAM needed, std::string_view name, KeyInUse* result) {
    if (DWORD error = CheckValueName(name); error != ERROR_SUCCESS)
        return error;
    return UseKey(key, needed, result);
}

DWORD UseKeyForPath(HKEY key, REGSAM needed, std::string_view subkey, std::vector<std::string_view>* parts,
                    KeyInUse* result) {
    *parts = SplitPath(subkey);
    if (DWORD error = CheckKeyNames(*parts); error != ERROR_SUCCESS)
        return error;
    if (DWORD error = UseKey(key, needed, result); error != ERROR_SUCCESS)
        return error;
    return CheckKeyDepth(result->Depth(), *parts);
}

} // namespace Platform::RegistryDetail
