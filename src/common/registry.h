// Registry access for the whole system: CRegistry holds one open key and offers
// typed reads and writes of its values, deletion and enumeration. Failures are
// raised as CSystemException with the label "Registry".
#pragma once

#include "common/list.h"
#include "common/strings.h"
#include "platform/machine/registry.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace Common {

using Platform::BYTE;
using Platform::DWORD;
using Platform::HKEY;
using Platform::REGSAM;

using Platform::HKEY_CLASSES_ROOT;
using Platform::HKEY_CURRENT_USER;
using Platform::HKEY_LOCAL_MACHINE;
using Platform::HKEY_USERS;
using Platform::KEY_ALL_ACCESS;
using Platform::KEY_READ;
using Platform::REG_BINARY;
using Platform::REG_DWORD;
using Platform::REG_DWORD_BIG_ENDIAN;
using Platform::REG_EXPAND_SZ;
using Platform::REG_SZ;

class CRegistryBase {
public:
    virtual ~CRegistryBase() = default;
};

// A value of any type as ReadAny returns it: the type, the size in bytes and a
// buffer of size + 1 bytes (zero after the data) that the record owns.
struct CRegistryValue {
    BYTE type = 0;
    DWORD size = 0;
    std::unique_ptr<BYTE[]> data;
};

class CRegistry : public CRegistryBase {
public:
    CRegistry() = default;
    ~CRegistry() override;
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Closes any key held, then opens the subkey of the root (a predefined key
    // or a key another CRegistry holds) with the access mask; when that fails and
    // `create` is 1, creates it. Raises on failure.
    void Open(HKEY root, std::string_view subkey, int create, REGSAM access);
    void Close();
    bool IsOpen() const { return key_ != nullptr; }
    // The open key, for use as the root of another Open; null when none is open.
    HKEY Handle() const { return key_; }

    // Size of the value's data in bytes. Raises when the value cannot be queried.
    DWORD ValueSize(std::string_view name);
    // Zero-fills the buffer and reads the value into it; returns the value's size.
    // Without a buffer, with *size 0 or a buffer smaller than the value, only the
    // size is returned. Raises on failure.
    DWORD ReadRaw(std::string_view name, BYTE* buffer, DWORD* size, DWORD* type);
    // The text of a REG_SZ, REG_EXPAND_SZ or REG_BINARY value up to its first zero
    // byte; "" for other types. Raises when the value is missing.
    CAnsiString ReadString(std::string_view name);
    // The number of a REG_DWORD or REG_DWORD_BIG_ENDIAN value as stored; 0 for other
    // types and values longer than 4 bytes. Raises when the value is missing.
    DWORD ReadDword(std::string_view name);
    // Fills the record with the value's type, size and data; returns the size. A
    // size of 0 leaves the record's buffer as it was.
    DWORD ReadAny(std::string_view name, CRegistryValue& value);

    void WriteRaw(std::string_view name, DWORD type, const BYTE* data, DWORD size);
    void WriteDword(std::string_view name, DWORD number);
    // REG_SZ: the text without a terminating zero; "" is stored as one zero byte.
    void WriteString(std::string_view name, const CAnsiString& text);
    // REG_BINARY, the 4 bytes of the number.
    void WriteBinary4(std::string_view name, DWORD number);

    // Deletes the value; a missing value is no error.
    void DeleteValue(std::string_view name);
    // Deletes every subkey and value below the open key; the key stays open.
    void DeleteTree();

    // Clears the list and appends every subkey at every depth, relative to the
    // open key, "\" between levels, each parent before its children. Never raises.
    std::size_t ListSubkeys(CMyList<CAnsiString>& list);
    // Clears the list and appends the name of every value. Never raises.
    std::size_t ListValues(CMyList<CAnsiString>& list);

private:
    static void ListLevel(HKEY key, const CAnsiString& prefix, CMyList<CAnsiString>& list);

    HKEY key_ = nullptr;
};

// Several registry changes as one (Platform::RegBeginTransaction): begun by the
// constructor, made durable by Commit, rolled back by the destructor when it was
// not committed. The transaction belongs to the constructing thread; the
// object is used on that thread's stack. Raises "Registry: Beginning
// transaction." or "Registry: Committing transaction." on failure.
class CRegistryTransaction {
public:
    CRegistryTransaction();
    ~CRegistryTransaction();
    CRegistryTransaction(const CRegistryTransaction&) = delete;
    CRegistryTransaction& operator=(const CRegistryTransaction&) = delete;

    void Commit();
    // Undoes everything since the constructor (also done by the destructor).
    void Rollback();

private:
    bool open_ = false;
};

} // namespace Common
