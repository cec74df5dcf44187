#include "common/exception.h"
#include "common/registry.h"
#include "platform/base/errors.h"
#include "platform/machine/users.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Common;

namespace {

// A vector lets EXPECT_EQ compare contents and order at once and print both sides on a mismatch.
std::vector<std::string> Items(const CMyList<CAnsiString>& list) {
    std::vector<std::string> items;
    list.ForEach([&](const CAnsiString& item) { items.push_back(item.str()); });
    return items;
}

// Runs the action and returns the exception it raises; fails the test when it
// raises none.
CSystemException Raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const CSystemException& error) {
        return error;
    }
    // ADD_FAILURE is used because FAIL returns without a value and so fits only void functions.
    // The caller goes on with code 0, which matches none of the expected codes.
    ADD_FAILURE() << "nothing was raised";
    return CSystemException(0);
}

// Members are destroyed in reverse order, so key_ is closed before the root that holds its data
// goes away.
class RegistryTest : public ::testing::Test {
protected:
    // The third argument 1 lets Open create a missing key; with 0 a missing key raises
    // ERROR_FILE_NOT_FOUND.
    void SetUp() override { key_.Open(HKEY_LOCAL_MACHINE, "Software\\Test", 1, KEY_ALL_ACCESS); }

    TestSupport::TempRoot root_;
    CRegistry key_;
};

} // namespace

TEST_F(RegistryTest, StringsAreStoredWithoutTerminatorAndEmptyAsOneZeroByte) {
    key_.WriteString("abc", "abc");
    key_.WriteString("empty", "");
    EXPECT_EQ(key_.ValueSize("abc"), 3u);
    // The one zero byte is part of the stored size, yet ReadString gives back an empty string.
    EXPECT_EQ(key_.ValueSize("empty"), 1u);
    EXPECT_EQ(key_.ReadString("abc").str(), "abc");
    EXPECT_EQ(key_.ReadString("empty").str(), "");
}

TEST_F(RegistryTest, TypedReadsOfOtherTypesGiveEmptyOrZero) {
    key_.WriteString("text", "123");
    key_.WriteDword("number", 0x01020304);
    // The low byte comes first in memory: 0x61, 0x62, 0x63, 0x00.
    key_.WriteBinary4("binary", 0x00636261); // "abc" and a zero byte
    const BYTE wide[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    key_.WriteRaw("long", REG_DWORD, wide, sizeof wide);
    // Read low byte first, 0, 0, 0, 7 gives 0x07000000 rather than 7.
    const BYTE big[4] = {0, 0, 0, 7};
    key_.WriteRaw("big", REG_DWORD_BIG_ENDIAN, big, sizeof big);

    // Text is not parsed as a number, so "123" gives 0.
    EXPECT_EQ(key_.ReadDword("text"), 0u);
    EXPECT_EQ(key_.ReadString("number").str(), "");
    EXPECT_EQ(key_.ReadDword("number"), 0x01020304u);
    EXPECT_EQ(key_.ReadDword("long"), 0u);             // longer than 4 bytes
    EXPECT_EQ(key_.ReadDword("big"), 0x07000000u);     // as stored, no byte swap
    EXPECT_EQ(key_.ReadString("binary").str(), "abc"); // up to the first zero byte
    EXPECT_EQ(key_.ValueSize("binary"), 4u);
}

TEST_F(RegistryTest, ReadRawAndReadAny) {
    const BYTE data[5] = {'h', 'e', 0, 'l', 'o'};
    key_.WriteRaw("raw", REG_BINARY, data, sizeof data);

    BYTE buffer[8];
    // The non-zero fill makes the zero-filling by ReadRaw visible.
    std::memset(buffer, 0xEE, sizeof buffer);
    DWORD size = sizeof buffer, type = 0;
    EXPECT_EQ(key_.ReadRaw("raw", buffer, &size, &type), 5u);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::memcmp(buffer, data, 5), 0);
    EXPECT_EQ(buffer[5], 0); // zero-filled beyond the value

    BYTE small[2] = {7, 7};
    // The size goes in as the capacity of the buffer and is passed by address, so it is set again
    // before the next call.
    size = sizeof small;
    EXPECT_EQ(key_.ReadRaw("raw", small, &size, &type), 5u); // only the size
    // No part of the value is copied when it does not fit: the byte is neither the old 7 nor 'h'.
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(key_.ReadRaw("raw", nullptr, nullptr, nullptr), 5u);

    CRegistryValue value;
    EXPECT_EQ(key_.ReadAny("raw", value), 5u);
    EXPECT_EQ(value.type, REG_BINARY);
    EXPECT_EQ(value.size, 5u);
    EXPECT_EQ(std::memcmp(value.data.get(), data, 5), 0);
    // The buffer is larger than the size it reports, with a zero byte after the data, so text in
    // it is terminated.
    EXPECT_EQ(value.data[5], 0);
    const BYTE* before = value.data.get();
    key_.WriteRaw("nothing", 0, nullptr, 0);
    EXPECT_EQ(key_.ReadAny("nothing", value), 0u);
    EXPECT_EQ(value.size, 0u);
    EXPECT_EQ(value.data.get(), before); // a size of 0 leaves the buffer
}

TEST_F(RegistryTest, ListsSubkeysDepthFirstAndValuesInOrder) {
    CRegistry a, b, c;
    a.Open(key_.Handle(), "A", 1, KEY_ALL_ACCESS);
    b.Open(a.Handle(), "B", 1, KEY_ALL_ACCESS);
    c.Open(key_.Handle(), "C", 1, KEY_ALL_ACCESS);
    CMyList<CAnsiString> list;
    list.Add(CAnsiString("stale"));
    EXPECT_EQ(key_.ListSubkeys(list), 3u);
    // Paths are relative to the listed key, and a parent comes directly before its children; going
    // level by level would put C before A\B.
    EXPECT_EQ(Items(list), (std::vector<std::string>{"A", "A\\B", "C"}));

    // Written in the reverse of alphabetical order, so that sorting by name would show.
    key_.WriteString("second", "x");
    key_.WriteDword("first", 1);
    EXPECT_EQ(key_.ListValues(list), 2u);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"second", "first"}));

    CRegistry closed;
    EXPECT_EQ(closed.ListSubkeys(list), 0u); // enumeration never raises
}

TEST_F(RegistryTest, DeleteValueAndDeleteTree) {
    key_.WriteString("gone", "x");
    key_.DeleteValue("gone");
    key_.DeleteValue("gone"); // a missing value is no error
    EXPECT_EQ(Raised([&] { key_.ValueSize("gone"); }).Code(), Platform::ERROR_FILE_NOT_FOUND);

    CRegistry child;
    // One call creates both levels, so DeleteTree below has a nested key to remove.
    child.Open(key_.Handle(), "Child\\Grandchild", 1, KEY_ALL_ACCESS);
    child.WriteString("v", "x");
    key_.WriteString("top", "x");
    key_.DeleteTree();
    CMyList<CAnsiString> list;
    EXPECT_EQ(key_.ListSubkeys(list), 0u);
    EXPECT_EQ(key_.ListValues(list), 0u);
    key_.WriteString("still open", "x"); // the key itself stays

    // The child's key is gone under it.
    CSystemException error = Raised([&] { child.WriteString("v", "y"); });
    EXPECT_EQ(error.Code(), Platform::ERROR_KEY_DELETED);
    EXPECT_EQ(error.Context().str(), "Registry: Writing value type 1. .\n");
}

TEST_F(RegistryTest, FailuresCarryTheRegistryContextLines) {
    struct Case {
        const char* what;
        std::function<void()> action;
        DWORD code;
        const char* context;
    };
    CRegistry reader;
    reader.Open(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ);
    CRegistry none;
    // The actions run only in the loop below. They hold references to reader and none, which must
    // therefore outlive the table. ReadString asks for the size first, so its failure names that
    // step, while ReadDword fails in the read itself.
    const std::vector<Case> cases = {
        {"open missing",
         [] {
             CRegistry r;
             r.Open(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ);
         },
         Platform::ERROR_FILE_NOT_FOUND, "Registry: Opening key. .\n"},
        {"create below a read-only key",
         [&] {
             CRegistry r;
             r.Open(reader.Handle(), "New", 1, KEY_ALL_ACCESS);
         },
         Platform::ERROR_ACCESS_DENIED, "Registry: Creating key. .\n"},
        {"size of missing value", [&] { key_.ValueSize("missing"); }, Platform::ERROR_FILE_NOT_FOUND,
         "Registry: Retrieving value size. .\n"},
        {"read string of missing value", [&] { key_.ReadString("missing"); }, Platform::ERROR_FILE_NOT_FOUND,
         "Registry: Retrieving value size. .\n"},
        {"read dword of missing value", [&] { key_.ReadDword("missing"); }, Platform::ERROR_FILE_NOT_FOUND,
         "Registry: Reading value type 0. .\n"},
        {"write through KEY_READ", [&] { reader.WriteDword("n", 1); }, Platform::ERROR_ACCESS_DENIED,
         "Registry: Writing value type 4. .\n"},
        {"delete value through KEY_READ", [&] { reader.DeleteValue("n"); }, Platform::ERROR_ACCESS_DENIED,
         "Registry: Deleting value .\n"},
        {"delete tree through KEY_READ", [&] { reader.DeleteTree(); }, Platform::ERROR_ACCESS_DENIED,
         "Registry: Deleting key.\n"},
        {"read without an open key", [&] { none.ReadDword("n"); }, Platform::ERROR_INVALID_HANDLE,
         "Registry: Reading value type 0. .\n"},
    };
    for (const Case& c : cases) {
        CSystemException error = Raised(c.action);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and c.what
        // tells which one failed.
        EXPECT_EQ(error.Code(), c.code) << c.what;
        EXPECT_EQ(error.Context().str(), c.context) << c.what;
        EXPECT_STREQ(error.Title(), "SYSTEM") << c.what;
    }
}

TEST_F(RegistryTest, CurrentUserWithEmptySubkeyIsTheUsersHive) {
    CRegistry user;
    user.Open(HKEY_CURRENT_USER, "", 1, KEY_ALL_ACCESS);
    CRegistry rules;
    rules.Open(user.Handle(), "Software\\Morvik\\Rules", 1, KEY_ALL_ACCESS);
    rules.WriteString("VERSION", "1.2.3");

    CRegistry viaUsers;
    // Reaches the same key through the SID of the user, which shows that both roots lead to one
    // hive. The name is read in lower case though it was written in upper case.
    viaUsers.Open(HKEY_USERS, Platform::CurrentUserSid() + "\\Software\\Morvik\\Rules", 0, KEY_READ);
    EXPECT_EQ(viaUsers.ReadString("version").str(), "1.2.3");

    // Reopening closes what was held and follows the new key.
    viaUsers.Open(HKEY_USERS, Platform::CurrentUserSid(), 0, KEY_READ);
    CMyList<CAnsiString> list;
    // Software and the two keys nested below it, counted from the top of the hive.
    EXPECT_EQ(viaUsers.ListSubkeys(list), 3u);
}

TEST_F(RegistryTest, TransactionCommitsOrIsRolledBackWhenLeft) {
    key_.WriteString("kept", "1");
    try {
        CRegistryTransaction transaction;
        key_.DeleteTree();
        key_.WriteString("half", "done");
        // Leaves the block without Commit, so the destructor rolls back both the deletion and the
        // new value.
        throw std::runtime_error("failure half-way");
    } catch (const std::runtime_error&) {
    }
    CMyList<CAnsiString> names;
    key_.ListValues(names);
    EXPECT_EQ(Items(names), std::vector<std::string>{"kept"});

    {
        CRegistryTransaction transaction;
        key_.WriteString("second", "2");
        transaction.Commit();
        // A transaction can be committed once; the second call raises and must not undo the first.
        std::string second = Raised([&] { transaction.Commit(); }).Report().str();
        EXPECT_NE(second.find("Registry: Committing transaction."), std::string::npos) << second;
    }
    // Read after the block has ended, to show that the destructor leaves committed work in place.
    key_.ListValues(names);
    EXPECT_EQ(Items(names), (std::vector<std::string>{"kept", "second"}));
}
