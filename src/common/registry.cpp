#include "common/registry.h"

#include "common/exception.h"
#include "platform/base/errors.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Common {

namespace {

// The actions of the failure lines; their "%s" is always filled with an empty
// text, so an open that fails reads "Registry: Opening key. ."
[[noreturn]] void Raise(DWORD code, const char* action) {
    RaiseSystemError(code, "Registry", action);
}

// Puts the value type into the action text before raising. The format must take an int and then a
// string, in that order, because those are the arguments passed here.
[[noreturn]] void RaiseTyped(DWORD code, const char* format, DWORD type) {
    CAnsiString action = CAnsiString::Formatted(format, static_cast<int>(type), "");
    Raise(code, action.c_str());
}

} // namespace

CRegistry::~CRegistry() {
    Close();
}

void CRegistry::Close() {
    if (key_ != nullptr)
        Platform::RegCloseKey(key_);
    key_ = nullptr;
}

// The old key is closed before the root is used, so the root must not be this object's own handle.
// A failed Open leaves the object closed, not on its former key.
void CRegistry::Open(HKEY root, std::string_view subkey, int create, REGSAM access) {
    Close();
    HKEY key = nullptr;
    DWORD error = Platform::RegOpenKey(root, subkey, access, &key);
    // Creation is tried after any failure to open, not just a missing key, and its error code then
    // replaces the first one. Values of create other than 1 raise the opening error.
    if (error != Platform::ERROR_SUCCESS && create == 1) {
        error = Platform::RegCreateKey(root, subkey, access, &key);
        if (error != Platform::ERROR_SUCCESS)
            Raise(error, "Creating key. ");
    }
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Opening key. ");
    key_ = key;
}

DWORD CRegistry::ValueSize(std::string_view name) {
    DWORD size = 0;
    DWORD error = Platform::RegQueryValue(key_, name, nullptr, nullptr, &size);
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Retrieving value size. ");
    return size;
}

// The size argument is the buffer's capacity on entry and the value's full size on return. A
// caller must compare the two before using the buffer: with 4 bytes offered for a 10-byte value
// the call succeeds and returns 10.
DWORD CRegistry::ReadRaw(std::string_view name, BYTE* buffer, DWORD* size, DWORD* type) {
    DWORD localType = 0;
    if (type == nullptr)
        type = &localType;
    DWORD capacity = size != nullptr ? *size : 0;
    if (buffer != nullptr && capacity != 0)
        std::memset(buffer, 0, capacity);
    DWORD actual = capacity;
    // A null pointer is passed when there is no room at all, which makes the query ask for the
    // size alone.
    bool read = buffer != nullptr && capacity != 0;
    DWORD error = Platform::RegQueryValue(key_, name, type, read ? buffer : nullptr, &actual);
    if (error == Platform::ERROR_MORE_DATA)
        error = Platform::ERROR_SUCCESS; // too small: only the size is returned
    if (error != Platform::ERROR_SUCCESS)
        RaiseTyped(error, "Reading value type %d. %s", *type);
    if (size != nullptr)
        *size = actual;
    return actual;
}

CAnsiString CRegistry::ReadString(std::string_view name) {
    // Type and data in one query. Its failure is the one the size query would
    // meet first, so it is reported as that.
    DWORD type = 0;
    std::string data;
    DWORD error;
    try {
        // Data arrives in a string that can hold zero bytes, so binary values come through at full
        // length and are cut below. Running out of memory gives an empty text instead of an
        // exception.
        error = Platform::RegGetValue(key_, name, &type, &data);
    } catch (const std::bad_alloc&) {
        return CAnsiString();
    }
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Retrieving value size. ");
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_BINARY)
        return CAnsiString();
    // Needed because a stored text may or may not carry its terminator, and both forms must read
    // the same. The five bytes a, b, 0, c, d give "ab".
    std::size_t zero = data.find('\0'); // the text ends at its first zero byte
    if (zero != std::string::npos)
        data.resize(zero);
    return CAnsiString(std::move(data));
}

// The buffer starts as zeros, so a value shorter than 4 bytes leaves the remaining bytes zero. The
// bytes are copied in stored order, without swapping for the big-endian type.
DWORD CRegistry::ReadDword(std::string_view name) {
    BYTE buffer[4] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    DWORD actual = ReadRaw(name, buffer, &size, &type);
    if (actual > sizeof buffer || (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN))
        return 0;
    DWORD number = 0;
    std::memcpy(&number, buffer, sizeof number);
    return number;
}

DWORD CRegistry::ReadAny(std::string_view name, CRegistryValue& value) {
    DWORD type = 0;
    std::string data;
    DWORD error = Platform::RegGetValue(key_, name, &type, &data);
    if (error != Platform::ERROR_SUCCESS)
        RaiseTyped(error, "Reading value type %d. %s", type);
    value.type = static_cast<BYTE>(type);
    value.size = static_cast<DWORD>(data.size());
    if (data.empty())
        return 0;
    // The additional byte holds a zero, so text data can be used as a C string: 3 bytes of data
    // take a 4-byte buffer with index 3 set to 0. That byte is not counted in the size.
    value.data.reset(new BYTE[data.size() + 1]);
    std::memcpy(value.data.get(), data.data(), data.size());
    value.data[data.size()] = 0;
    return value.size;
}

void CRegistry::WriteRaw(std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    DWORD error = Platform::RegSetValue(key_, name, type, data, size);
    if (error != Platform::ERROR_SUCCESS)
        RaiseTyped(error, "Writing value type %d. %s", type);
}

void CRegistry::WriteDword(std::string_view name, DWORD number) {
    BYTE bytes[4];
    std::memcpy(bytes, &number, sizeof bytes);
    WriteRaw(name, REG_DWORD, bytes, sizeof bytes);
}

void CRegistry::WriteString(std::string_view name, const CAnsiString& text) {
    // An empty text still gets one byte of data. ReadString cuts at that zero and so returns ""
    // again.
    if (text.IsEmpty()) {
        const BYTE zero = 0;
        WriteRaw(name, REG_SZ, &zero, 1);
        return;
    }
    WriteRaw(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.Length()));
}

void CRegistry::WriteBinary4(std::string_view name, DWORD number) {
    BYTE bytes[4];
    std::memcpy(bytes, &number, sizeof bytes);
    WriteRaw(name, REG_BINARY, bytes, sizeof bytes);
}

void CRegistry::DeleteValue(std::string_view name) {
    DWORD error = Platform::RegDeleteValue(key_, name);
    if (error != Platform::ERROR_SUCCESS && error != Platform::ERROR_FILE_NOT_FOUND)
        Raise(error, "Deleting value ");
}

void CRegistry::DeleteTree() {
    DWORD error = Platform::RegDeleteTree(key_, "");
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Deleting key");
}

// Walks the tree depth first, adding a path before its children. With subkeys A and C, and B below
// A, the list becomes A, A\B, C. A level that cannot be enumerated adds nothing and raises
// nothing.
void CRegistry::ListLevel(HKEY key, const CAnsiString& prefix, CMyList<CAnsiString>& list) {
    std::vector<std::string> names;
    if (Platform::RegListSubkeys(key, &names) != Platform::ERROR_SUCCESS)
        return;
    for (const std::string& name : names) {
        // An empty prefix marks the top level, where no leading backslash may appear.
        CAnsiString path = prefix.IsEmpty() ? CAnsiString(name) : prefix + "\\" + name.c_str();
        list.Add(path);
        HKEY child = nullptr;
        if (Platform::RegOpenKey(key, name, KEY_READ, &child) != Platform::ERROR_SUCCESS)
            continue; // listed, but not descended into
        ListLevel(child, path, list);
        Platform::RegCloseKey(child);
    }
}

std::size_t CRegistry::ListSubkeys(CMyList<CAnsiString>& list) {
    list.Clear();
    try {
        ListLevel(key_, CAnsiString(), list);
    } catch (const std::bad_alloc&) {
        // what was listed so far stays
    }
    return list.Count();
}

std::size_t CRegistry::ListValues(CMyList<CAnsiString>& list) {
    list.Clear();
    DWORD count = 0;
    bool counted = Platform::RegQueryInfoKey(key_, nullptr, &count) == Platform::ERROR_SUCCESS;
    try {
        std::vector<std::string> names;
        if (Platform::RegListValueNames(key_, &names) == Platform::ERROR_SUCCESS)
            for (const std::string& name : names)
                list.Add(CAnsiString(name));
    } catch (const std::bad_alloc&) {
    }
    // The count reported by the key is preferred and can differ from the number of names
    // collected, so loop over the list by its own Count.
    return counted ? count : list.Count();
}

// When this raises, the object was never constructed, so its destructor does not run and no
// rollback is attempted.
CRegistryTransaction::CRegistryTransaction() {
    DWORD error = Platform::RegBeginTransaction();
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Beginning transaction.");
    open_ = true;
}

CRegistryTransaction::~CRegistryTransaction() {
    Rollback();
}

// A failed commit leaves the flag set, so the destructor still rolls back. A second Commit, or one
// after Rollback, raises ERROR_INVALID_FUNCTION.
void CRegistryTransaction::Commit() {
    if (!open_)
        Raise(Platform::ERROR_INVALID_FUNCTION, "Committing transaction.");
    DWORD error = Platform::RegCommitTransaction();
    if (error != Platform::ERROR_SUCCESS)
        Raise(error, "Committing transaction.");
    open_ = false;
}

// Clearing the flag makes repeated calls harmless and turns the destructor into a no-op after
// Commit.
void CRegistryTransaction::Rollback() {
    if (open_)
        Platform::RegRollbackTransaction();
    open_ = false;
}

} // namespace Common
