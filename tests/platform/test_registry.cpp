#include "platform/base/errors.h"
#include "platform/machine/registry.h"
#include "platform/machine/users.h"
#include "support/temp_root.h"
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Platform;

namespace {

// An open key that closes itself at the end of the test.
class Key {
public:
    Key() = default;
    // The handle is still null when an open failed or was never tried, and then there is nothing
    // to close. Locals of a test are destroyed before its fixture, so the handle goes before the
    // root does.
    ~Key() {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    // Two owners of one handle would close it twice, and the second close would get
    // ERROR_INVALID_HANDLE.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Lets the open and create calls fill in the handle. One already held would be overwritten
    // without being closed, so use a Key for one successful open only.
    HKEY* Out() { return &key_; }
    // The implicit conversion lets a Key be passed straight to the registry calls; ownership stays
    // with the Key.
    operator HKEY() const { return key_; } // NOLINT

private:
    HKEY key_ = nullptr;
};

// Passes the length without a terminating zero, so a read gives back exactly these bytes. The code
// is returned unchecked because many tests expect a refusal.
DWORD SetText(HKEY key, const std::string& name, const std::string& text) {
    return RegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size()));
}

// For values that must exist: a failure is reported with the name, but the test goes on with
// whatever data holds. Tests that expect an error call RegGetValue directly.
std::string GetText(HKEY key, const std::string& name) {
    std::string data;
    DWORD type = 0;
    EXPECT_EQ(RegGetValue(key, name, &type, &data), ERROR_SUCCESS) << name;
    return data;
}

// The handle needs read access, since listing through one opened with KEY_WRITE is denied. A
// failed call is reported and does not stop the test.
std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> names;
    EXPECT_EQ(RegListSubkeys(key, &names), ERROR_SUCCESS);
    return names;
}

std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    EXPECT_EQ(RegListValueNames(key, &names), ERROR_SUCCESS);
    return names;
}

// A new root for each test means an empty store, so tests may use the same key names and expect
// exact lists.
class RegistryStore : public ::testing::Test {
protected:
    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(RegistryStore, NamesIgnoreCaseButKeepIt) {
    Key created;
    bool isNew = false;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\MiXed", KEY_ALL_ACCESS, created.Out(), &isNew),
              ERROR_SUCCESS);
    // The flag tells creating from opening: it is true here and must turn false when the other
    // spelling below finds the same key.
    EXPECT_TRUE(isNew);
    ASSERT_EQ(SetText(created, "ValueName", "one"), ERROR_SUCCESS);

    Key again;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixed", KEY_ALL_ACCESS, again.Out(), &isNew),
              ERROR_SUCCESS);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(GetText(again, "VALUENAME"), "one");
    // Replacing through another spelling keeps the first spelling.
    ASSERT_EQ(SetText(again, "valuename", "two"), ERROR_SUCCESS);
    // One name in the list shows that the write replaced the value instead of adding a second one
    // under the new spelling.
    EXPECT_EQ(ValueNames(created), (std::vector<std::string>{"ValueName"}));
    EXPECT_EQ(GetText(created, "ValueName"), "two");

    Key software;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "software", KEY_READ, software.Out()), ERROR_SUCCESS);
    // Creating the key again as mixed must not have renamed it either.
    EXPECT_EQ(Subkeys(software), (std::vector<std::string>{"MiXed"}));
}

TEST_F(RegistryStore, SubkeysInNameOrderValuesInCreationOrder) {
    Key key;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Order", KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    for (const char* name : {"delta", "Alpha", "charlie", "Bravo"}) {
        Key child;
        ASSERT_EQ(RegCreateKey(key, name, KEY_ALL_ACCESS, child.Out()), ERROR_SUCCESS);
    }
    EXPECT_EQ(Subkeys(key), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));

    // The empty name is the key's unnamed value. It is listed and counted like the others and
    // takes its place in the order.
    for (const char* name : {"zulu", "", "Mike", "alpha"})
        ASSERT_EQ(SetText(key, name, "x"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "zulu", "replaced keeps its place"), ERROR_SUCCESS);
    // Removing a value gives up its place. Starting from zulu, "", Mike, alpha, the new Mike comes
    // last, while the zulu replaced above stays first.
    ASSERT_EQ(RegDeleteValue(key, "Mike"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Mike", "new"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"zulu", "", "alpha", "Mike"}));

    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKey(key, &subkeys, &values), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 4u);
    EXPECT_EQ(values, 4u);
}

TEST_F(RegistryStore, ValuesKeepTypeAndBytes) {
    Key key;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Data", KEY_ALL_ACCESS, key.Out()), ERROR_SUCCESS);
    // The length is given because the text starts and ends with a zero byte; without it the string
    // would be empty.
    const std::string binary("\0a\xff\0", 4);
    ASSERT_EQ(RegSetValue(key, "bin", REG_BINARY, reinterpret_cast<const BYTE*>(binary.data()), 4),
              ERROR_SUCCESS);
    // The type is stored as a plain number, so 77 must come back unchanged. With a size of 0 a
    // null data pointer is accepted.
    ASSERT_EQ(RegSetValue(key, "empty", 77, nullptr, 0), ERROR_SUCCESS);

    DWORD type = 0;
    std::string data;
    ASSERT_EQ(RegGetValue(key, "bin", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, binary);
    ASSERT_EQ(RegGetValue(key, "empty", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(data, "");

    // Size only; a buffer too small gets nothing and learns the size.
    DWORD size = 0;
    // A null buffer asks only for the size and counts as success, unlike a buffer that is too
    // small.
    ASSERT_EQ(RegQueryValue(key, "bin", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    // The nines mark the buffer, so a partial copy before the error would show in small[0], where
    // the stored value begins with 0.
    BYTE small[2] = {9, 9};
    size = sizeof small;
    EXPECT_EQ(RegQueryValue(key, "bin", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(small[0], 9);

    EXPECT_EQ(RegGetValue(key, "missing", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(key, "missing"), ERROR_FILE_NOT_FOUND);
    Key missing;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Data\\nope", KEY_READ, missing.Out()), ERROR_FILE_NOT_FOUND);
}

// Rights are fixed when a handle is opened and checked at each use. The same key therefore refuses
// a write through reader while full may still change it.
TEST_F(RegistryStore, AccessMaskIsEnforced) {
    Key full;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Guarded", KEY_ALL_ACCESS, full.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(full, "v", "kept"), ERROR_SUCCESS);

    Key reader;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Guarded", KEY_READ, reader.Out()), ERROR_SUCCESS);
    EXPECT_EQ(GetText(reader, "v"), "kept");
    EXPECT_EQ(SetText(reader, "v", "changed"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(reader, "v"), ERROR_ACCESS_DENIED);
    // Emptying the key through an empty path counts as a change to the handle's own key, so read
    // access is not enough.
    EXPECT_EQ(RegDeleteTree(reader, ""), ERROR_ACCESS_DENIED);
    Key child;
    EXPECT_EQ(RegCreateKey(reader, "child", KEY_ALL_ACCESS, child.Out()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetText(full, "v"), "kept");

    Key writer;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Guarded", KEY_WRITE, writer.Out()), ERROR_SUCCESS);
    EXPECT_EQ(SetText(writer, "w", "x"), ERROR_SUCCESS);
    std::string data;
    // Write access does not include reading, not even of the value this handle has just set.
    EXPECT_EQ(RegGetValue(writer, "w", nullptr, &data), ERROR_ACCESS_DENIED);
    std::vector<std::string> names;
    EXPECT_EQ(RegListSubkeys(writer, &names), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryStore, KeyDeletedByAnotherHandleFailsWithKeyDeleted) {
    Key held;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Shared\\Victim", KEY_ALL_ACCESS, held.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(held, "v", "x"), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Shared", KEY_ALL_ACCESS, parent.Out()), ERROR_SUCCESS);
    // The deletion goes through the parent's handle while held is still open, so the open handle
    // does not block it.
    ASSERT_EQ(RegDeleteTree(parent, "victim"), ERROR_SUCCESS);
    // A new key of the same name is another key: the old handle stays dead.
    Key reborn;
    ASSERT_EQ(RegCreateKey(parent, "Victim", KEY_ALL_ACCESS, reborn.Out()), ERROR_SUCCESS);

    std::string data;
    std::vector<std::string> names;
    Key sub;
    EXPECT_EQ(RegGetValue(held, "v", nullptr, &data), ERROR_KEY_DELETED);
    // The value never existed, yet the answer is not ERROR_FILE_NOT_FOUND: the state of the key is
    // judged before the name is looked up.
    EXPECT_EQ(RegGetValue(held, "never there", nullptr, &data), ERROR_KEY_DELETED);
    EXPECT_EQ(SetText(held, "v", "y"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValue(held, "v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegListSubkeys(held, &names), ERROR_KEY_DELETED);
    EXPECT_EQ(RegListValueNames(held, &names), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKey(held, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKey(held, "sub", KEY_ALL_ACCESS, sub.Out()), ERROR_KEY_DELETED);
    // An empty path stands for the handle's own key, and a deleted key cannot be opened again that
    // way.
    EXPECT_EQ(RegOpenKey(held, "", KEY_READ, sub.Out()), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteTree(held, ""), ERROR_KEY_DELETED);
    // An empty list shows that the write through held did not land in the new key of the same
    // name.
    EXPECT_EQ(ValueNames(reborn), std::vector<std::string>{});
}

TEST_F(RegistryStore, HandlesThatAreNotOpenAreInvalid) {
    // A raw handle, because the test closes it by hand and goes on using the closed number.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Closed", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    std::string data;
    EXPECT_EQ(RegGetValue(key, "v", nullptr, &data), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(key, "v", "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(nullptr, "v", "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS); // predefined keys are never closed

    // A fresh handle never takes the number of a closed one.
    HKEY next = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Closed", KEY_READ, &next), ERROR_SUCCESS);
    // If numbers were used again, a stale copy of key would reach whatever was opened next instead
    // of failing.
    EXPECT_NE(next, key);
    RegCloseKey(next);
}

// Every call on a key checks the handle, then its access, then whether the key
// still exists: a closed handle gives 6, a key deleted under the handle 1018, a
// handle without the access asked for 5, even when its key is deleted too.
// Opening a key needs no access of the parent, and creating one that is there
// already needs no KEY_CREATE_SUB_KEY.
TEST_F(RegistryStore, OpeningChecksGiveTheirCodesInOrder) {
    const auto setValue = [](HKEY key) { return SetText(key, "v", "y"); };
    const struct {
        const char* what;
        REGSAM lacks; // taken from KEY_ALL_ACCESS for the handle without access
        std::function<DWORD(HKEY)> call;
        DWORD closed, deleted, lacking, deletedLacking;
    } cases[] = {
        {"open itself", KEY_ALL_ACCESS,
         [](HKEY key) {
             Key sub;
             return RegOpenKey(key, "", KEY_READ, sub.Out());
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_SUCCESS, ERROR_KEY_DELETED},
        {"open a subkey", KEY_ALL_ACCESS,
         [](HKEY key) {
             Key sub;
             return RegOpenKey(key, "sub", KEY_READ, sub.Out());
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_SUCCESS, ERROR_KEY_DELETED},
        {"create a new subkey", KEY_CREATE_SUB_KEY,
         [](HKEY key) {
             Key sub;
             return RegCreateKey(key, "new", KEY_READ, sub.Out());
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_KEY_DELETED},
        {"create an existing subkey", KEY_CREATE_SUB_KEY,
         [](HKEY key) {
             Key sub;
             return RegCreateKey(key, "sub", KEY_READ, sub.Out());
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_SUCCESS, ERROR_KEY_DELETED},
        {"query a value", KEY_QUERY_VALUE,
         [](HKEY key) {
             DWORD type = 0, size = 0;
             return RegQueryValue(key, "v", &type, nullptr, &size);
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"get a value", KEY_QUERY_VALUE,
         [](HKEY key) {
             std::string data;
             return RegGetValue(key, "v", nullptr, &data);
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"set a value", KEY_SET_VALUE, setValue, ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"delete a value", KEY_SET_VALUE, [](HKEY key) { return RegDeleteValue(key, "v"); },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"empty the key without DELETE", DELETE, [](HKEY key) { return RegDeleteTree(key, ""); },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"delete a subtree without KEY_SET_VALUE", KEY_SET_VALUE,
         [](HKEY key) { return RegDeleteTree(key, "sub"); }, ERROR_INVALID_HANDLE, ERROR_KEY_DELETED,
         ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"count", KEY_QUERY_VALUE, [](HKEY key) { return RegQueryInfoKey(key, nullptr, nullptr); },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"list subkeys", KEY_ENUMERATE_SUB_KEYS,
         [](HKEY key) {
             std::vector<std::string> names;
             return RegListSubkeys(key, &names);
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"list value names", KEY_QUERY_VALUE,
         [](HKEY key) {
             std::vector<std::string> names;
             return RegListValueNames(key, &names);
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"list values", KEY_QUERY_VALUE,
         [](HKEY key) {
             std::vector<RegValueEntry> values;
             return RegListValues(key, &values);
         },
         ERROR_INVALID_HANDLE, ERROR_KEY_DELETED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string live = "Checks\\Live" + std::to_string(number);
        const std::string gone = "Checks\\Gone" + std::to_string(number++);
        Key full, lacking, goneFull, goneLacking, sub;
        for (const std::string& path : {live, gone}) {
            ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, path + "\\sub", KEY_ALL_ACCESS, sub.Out()),
                      ERROR_SUCCESS);
            RegCloseKey(sub);
        }
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, live, KEY_ALL_ACCESS, full.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetText(full, "v", "x"), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, live, KEY_ALL_ACCESS & ~c.lacks, lacking.Out()),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, gone, KEY_ALL_ACCESS, goneFull.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetText(goneFull, "v", "x"), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, gone, KEY_ALL_ACCESS & ~c.lacks, goneLacking.Out()),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, gone), ERROR_SUCCESS);
        HKEY closed = nullptr;
        ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, live, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
        ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);

        EXPECT_EQ(c.call(closed), c.closed) << "closed handle";
        EXPECT_EQ(c.call(goneFull), c.deleted) << "deleted key";
        EXPECT_EQ(c.call(lacking), c.lacking) << "handle without the access";
        EXPECT_EQ(c.call(goneLacking), c.deletedLacking) << "deleted key, handle without the access";
    }
    // A refused call wrote nothing: the first key still holds its value and subkey.
    Key first;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Checks\\Live0", KEY_READ, first.Out()), ERROR_SUCCESS);
    EXPECT_EQ(GetText(first, "v"), "x");
    EXPECT_EQ(Subkeys(first), std::vector<std::string>{"sub"});
}

// The arguments and the names are checked before the handle (87), the depth of
// a path after it: after its access and before whether its key still exists.
TEST_F(RegistryStore, ArgumentsAndNamesAreCheckedBeforeTheHandle) {
    const std::string longKey(256, 'k'), longValue(16384, 'v');
    std::string deepPath = "L";
    for (int i = 1; i < 600; ++i)
        deepPath += "\\L";
    HKEY closed = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Order", KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    Key gone, goneReader;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Order\\Gone", KEY_ALL_ACCESS, gone.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Order\\Gone", KEY_READ, goneReader.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Order\\Gone"), ERROR_SUCCESS);

    Key out;
    DWORD type = 0;
    BYTE buffer[4] = {};
    std::string data;
    const struct {
        const char* what;
        DWORD result, expected;
    } cases[] = {
        {"open, no result", RegOpenKey(closed, "", KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
        {"create, no result", RegCreateKey(closed, "x", KEY_READ, nullptr), ERROR_INVALID_PARAMETER},
        {"open, long name", RegOpenKey(closed, longKey, KEY_READ, out.Out()), ERROR_INVALID_PARAMETER},
        {"create, long name", RegCreateKey(closed, "a\\" + longKey, KEY_READ, out.Out()),
         ERROR_INVALID_PARAMETER},
        {"delete tree, long name", RegDeleteTree(closed, longKey), ERROR_INVALID_PARAMETER},
        {"get, long name", RegGetValue(closed, longValue, &type, &data), ERROR_INVALID_PARAMETER},
        {"query, buffer without size", RegQueryValue(closed, "v", &type, buffer, nullptr),
         ERROR_INVALID_PARAMETER},
        {"set, long name", RegSetValue(closed, longValue, REG_SZ, buffer, 1), ERROR_INVALID_PARAMETER},
        {"set, size without data", RegSetValue(closed, "v", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER},
        {"delete, long name", RegDeleteValue(closed, longValue), ERROR_INVALID_PARAMETER},
        {"list, no list", RegListSubkeys(closed, nullptr), ERROR_INVALID_PARAMETER},
        {"create, too deep, closed", RegCreateKey(closed, deepPath, KEY_READ, out.Out()),
         ERROR_INVALID_HANDLE},
        {"delete tree, too deep, no access", RegDeleteTree(goneReader, deepPath), ERROR_ACCESS_DENIED},
        {"create, too deep, deleted", RegCreateKey(gone, deepPath, KEY_READ, out.Out()), ERROR_BADKEY},
        {"open, too deep, deleted", RegOpenKey(gone, deepPath, KEY_READ, out.Out()), ERROR_BADKEY},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
}

// The first deletion names a subkey and takes that key along with all below it. The second passes
// an empty path, which clears the contents but leaves the key the handle stands on.
TEST_F(RegistryStore, DeleteTreeRemovesEverythingBelowInOneGo) {
    {
        Key key;
        // Creates all the missing levels at once, so A has two more levels below it when it is
        // deleted.
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Tree\\A\\B\\C", KEY_ALL_ACCESS, key.Out()),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetText(key, "deep", "x"), ERROR_SUCCESS);
        Key other;
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Tree\\D", KEY_ALL_ACCESS, other.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetText(other, "d", "x"), ERROR_SUCCESS);
    }
    Key tree;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Tree", KEY_ALL_ACCESS, tree.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(tree, "top", "x"), ERROR_SUCCESS);

    ASSERT_EQ(RegDeleteTree(tree, "A"), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(tree), (std::vector<std::string>{"D"}));
    EXPECT_EQ(RegDeleteTree(tree, "A"), ERROR_FILE_NOT_FOUND);

    // An empty path empties the key and keeps it (and the handle) alive.
    ASSERT_EQ(RegDeleteTree(tree, ""), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(tree), std::vector<std::string>{});
    EXPECT_EQ(ValueNames(tree), std::vector<std::string>{});
    EXPECT_EQ(SetText(tree, "after", "x"), ERROR_SUCCESS);

    std::string problem;
    EXPECT_EQ(RegVerifyStore(&problem), ERROR_SUCCESS) << problem;
}

// The aliases are checked by writing through the short root and reading through the full path, so
// a separate copy behind either name would fail.
TEST_F(RegistryStore, ClassesRootAndCurrentUserAreAliases) {
    Key classes;
    ASSERT_EQ(RegCreateKey(HKEY_CLASSES_ROOT, ".rls", KEY_ALL_ACCESS, classes.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(classes, "", "rules"), ERROR_SUCCESS);
    Key viaMachine;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Classes\\.rls", KEY_READ, viaMachine.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetText(viaMachine, ""), "rules");

    Key user;
    ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, "Software\\Test", KEY_ALL_ACCESS, user.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(user, "v", "mine"), ERROR_SUCCESS);
    Key viaUsers;
    ASSERT_EQ(RegOpenKey(HKEY_USERS, CurrentUserSid() + "\\Software\\Test", KEY_READ, viaUsers.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetText(viaUsers, "v"), "mine");

    // The whole user root, opened with an empty path.
    Key userRoot;
    ASSERT_EQ(RegOpenKey(HKEY_CURRENT_USER, "", KEY_READ, userRoot.Out()), ERROR_SUCCESS);
    // The user's root was first used in this test, so the one key made above must be all it holds.
    EXPECT_EQ(Subkeys(userRoot), (std::vector<std::string>{"Software"}));
}

TEST(RegistryUsers, SidIsStableAndWellFormed) {
    std::string sid = CurrentUserSid();
    // After S-1-5-21 come three numbers for the machine and a last one for the account.
    EXPECT_TRUE(std::regex_match(sid, std::regex(R"(S-1-5-21-\d+-\d+-\d+-\d+)"))) << sid;
    EXPECT_EQ(sid, CurrentUserSid());
    EXPECT_TRUE(UserSid(0).ends_with("-1000"));
    // Cutting at the last dash leaves the machine's part, which has to be the same for different
    // users; only the last number tells them apart.
    EXPECT_EQ(UserSid(0).substr(0, UserSid(0).rfind('-')), UserSid(1234).substr(0, UserSid(1234).rfind('-')));
    // Back from a SID to the local account's name; nothing for another machine's
    // SID, a malformed one or an account that does not exist.
    EXPECT_EQ(UserNameOfSid(UserSid(0)), std::optional<std::string>("root"));
    for (const std::string& other :
         {std::string("S-1-5-21-1001"), UserSid(0) + "x", UserSid(0).substr(0, 20), UserSid(0xFFFFFFF0u)})
        EXPECT_EQ(UserNameOfSid(other), std::nullopt) << other;
}

// The newest root is the current one while it lives, and the first is current again when the inner
// block ends. The registry calls take no root, so a predefined key means the root current at the
// time of the call.
TEST(RegistryRoots, EachMachineRootHasItsOwnStore) {
    TestSupport::TempRoot first;
    HKEY held = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Here", KEY_ALL_ACCESS, &held), ERROR_SUCCESS);
    ASSERT_EQ(SetText(held, "v", "first"), ERROR_SUCCESS);
    {
        TestSupport::TempRoot second;
        Key missing;
        // The first root has a key of this name, so finding it here would mean that both roots
        // share a store.
        EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Here", KEY_READ, missing.Out()), ERROR_FILE_NOT_FOUND);
        // A handle keeps the store it was opened in.
        EXPECT_EQ(GetText(held, "v"), "first");
    }
    Key again;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Here", KEY_READ, again.Out()), ERROR_SUCCESS);
    EXPECT_EQ(GetText(again, "v"), "first");
    RegCloseKey(held);
}

TEST(RegistryRoots, DamagedStoreIsReportedNotTrusted) {
    TestSupport::TempRoot root;
    // The bytes lack the header of a SQLite file. They are put in place before the first registry
    // call, so the open below meets the damaged file instead of creating a new one.
    root.WriteFile("registry.db", std::string(8192, 'x'));
    Key key;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "", KEY_READ, key.Out()), ERROR_REGISTRY_CORRUPT);
}

// Folding here is more than lowering letters. U+01C4 and its title-case form U+01C5 have to meet,
// and so do capital sigma and the final sigma U+03C2, which is already a small letter and would
// stay apart from the common one.
TEST_F(RegistryStore, NamesFoldBeyondAscii) {
    Key key;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\\u00C4rger\\\u01C4", KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "\u03A3umme", "sum"), ERROR_SUCCESS);
    Key again;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\\u00E4RGER\\\u01C5", KEY_ALL_ACCESS, again.Out()),
              ERROR_SUCCESS);
    EXPECT_EQ(GetText(again, "\u03C2UMME"), "sum");
    // ß is not "ss" under simple folding: a second value, not the first one replaced.
    ASSERT_EQ(SetText(again, "Stra\u00DFe", "one"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(again, "STRASSE", "two"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"\u03A3umme", "Stra\u00DFe", "STRASSE"}));
}

TEST_F(RegistryStore, NameAndDepthLimitsRefuseAndWriteNothing) {
    // The longest names still allowed: 255 characters for one key level and 16383 for a value.
    const std::string key255(255, 'k'), value16383(16383, 'v');
    const auto repeat = [](const std::string& unit, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i)
            text += unit;
        return text;
    };
    // Builds a path of the given number of levels, at least one: path(3) is L\L\L.
    const auto path = [](std::size_t levels) {
        std::string text = "L";
        for (std::size_t i = 1; i < levels; ++i)
            text += "\\L";
        return text;
    };
    Key limits;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Limits", KEY_ALL_ACCESS, limits.Out()), ERROR_SUCCESS);

    enum Op { CreateKey, OpenKey, SetValue, GetValue };
    // Lengths count UTF-16 units, not bytes or characters. 255 times U+00E9 is 510 bytes in UTF-8
    // and still fits, while 128 characters outside the basic plane take two units each, 256 in
    // all, and are refused.
    const struct {
        const char* what;
        Op op;
        std::string name;
        DWORD expected;
    } cases[] = {
        {"key name of 255", CreateKey, key255, ERROR_SUCCESS},
        {"key name of 256", CreateKey, key255 + "k", ERROR_INVALID_PARAMETER},
        {"key name of 256 opened", OpenKey, key255 + "k", ERROR_INVALID_PARAMETER},
        {"key name of 255 two-byte characters", CreateKey, repeat("\u00E9", 255), ERROR_SUCCESS},
        {"key name of 256 two-byte characters", CreateKey, repeat("\u00E9", 256), ERROR_INVALID_PARAMETER},
        {"key name of 128 surrogate pairs", CreateKey, repeat("\U0001F600", 128), ERROR_INVALID_PARAMETER},
        {"long level deeper down", CreateKey, "a\\" + key255 + "k", ERROR_INVALID_PARAMETER},
        {"value name of 16383", SetValue, value16383, ERROR_SUCCESS},
        {"value name of 16384", SetValue, value16383 + "v", ERROR_INVALID_PARAMETER},
        {"value name of 16384 read", GetValue, value16383 + "v", ERROR_INVALID_PARAMETER},
        // Limits is level 1, so 511 levels below it reach the deepest level allowed.
        {"512 levels", CreateKey, path(511), ERROR_SUCCESS},
        {"513 levels", CreateKey, path(511) + "\\x", ERROR_BADKEY},
        {"513 levels opened", OpenKey, path(511) + "\\x", ERROR_BADKEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new owner for each case, so a key opened by one case is closed before the next.
        Key key;
        DWORD type = 0;
        std::string data;
        switch (c.op) {
        case CreateKey:
            EXPECT_EQ(RegCreateKey(limits, c.name, KEY_ALL_ACCESS, key.Out()), c.expected);
            break;
        case OpenKey:
            EXPECT_EQ(RegOpenKey(limits, c.name, KEY_READ, key.Out()), c.expected);
            break;
        case SetValue:
            EXPECT_EQ(SetText(limits, c.name, "x"), c.expected);
            break;
        case GetValue:
            EXPECT_EQ(RegGetValue(limits, c.name, &type, &data), c.expected);
            break;
        }
    }
    // Only what was allowed was written: "a" of the refused path is not there.
    std::vector<std::string> made = Subkeys(limits);
    // Sorting by bytes makes the comparison independent of the listing order: L (4C) comes before
    // k (6B), and the two-byte letter, starting with C3, comes last.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"L", key255, repeat("\u00E9", 255)}));
    EXPECT_EQ(ValueNames(limits), std::vector<std::string>{value16383});

    // The depth counts from the top key, whatever handle the path starts from.
    Key deep;
    // Limits is level 1, so deep stands on level 511. Then x\y would reach 513 and is refused,
    // while L is level 512 and was already made by the 512-level case.
    ASSERT_EQ(RegOpenKey(limits, path(510), KEY_ALL_ACCESS, deep.Out()), ERROR_SUCCESS);
    Key deeper;
    EXPECT_EQ(RegCreateKey(deep, "x\\y", KEY_ALL_ACCESS, deeper.Out()), ERROR_BADKEY);
    EXPECT_EQ(RegCreateKey(deep, "L", KEY_ALL_ACCESS, deeper.Out()), ERROR_SUCCESS);
}

// A store written when names folded by ASCII rules only: its names with other
// characters fold anew when it opens; of two names that now fold alike, the
// older stays reachable and the newer is kept, listed but shadowed.
TEST(RegistryRoots, OlderStoreIsFoldedAgainWhenItOpens) {
    TestSupport::TempRoot root;
    const std::string db = (root.Path() / "registry.db").string();
    // Python's lower() on bytes changes ASCII letters only, so U+00C4 and U+00E4 get different
    // lname values and both rows pass the UNIQUE rule. The lower id marks the older row. The file
    // must be complete before the first registry call, because opening the store is what folds the
    // names again.
    ASSERT_EQ(TestSupport::RunPython(R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,
                  lname TEXT NOT NULL, UNIQUE(parent, lname));
CREATE TABLE vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL,
                  type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, lname));
PRAGMA user_version = 1;
""")
def key(i, parent, name):
    db.execute("INSERT INTO keys VALUES(?, ?, ?, ?)", (i, parent, name, name.encode().lower().decode()))
def val(i, k, name, data):
    db.execute("INSERT INTO vals VALUES(?, ?, ?, ?, 1, ?)", (i, k, name, name.encode().lower().decode(), data.encode()))
key(1, 0, 'HKEY_LOCAL_MACHINE'); key(2, 0, 'HKEY_USERS'); key(3, 1, 'Software')
key(4, 3, '\u00c4'); key(5, 3, '\u00e4'); key(6, 3, '\u00c4RGER')
val(1, 4, 'v', 'older key'); val(2, 5, 'v', 'newer key')
val(3, 6, 'M\u00dcNCHEN', 'city'); val(4, 6, '\u00fc', 'older value'); val(5, 6, '\u00dc', 'newer value')
db.commit()
)py",
                                     {db}),
              0);

    Key software;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software", KEY_READ, software.Out()), ERROR_SUCCESS);
    // Both spellings must lead to the key with id 4. The second is the exact name of key 5, so an
    // exact match is not preferred over the older key.
    for (const char* name : {"\u00C4", "\u00E4"}) {
        Key key;
        ASSERT_EQ(RegOpenKey(software, name, KEY_READ, key.Out()), ERROR_SUCCESS) << name;
        EXPECT_EQ(GetText(key, "v"), "older key") << name;
    }
    Key city;
    ASSERT_EQ(RegOpenKey(software, "\u00E4rger", KEY_READ, city.Out()), ERROR_SUCCESS);
    EXPECT_EQ(GetText(city, "m\u00FCnchen"), "city");
    // The value with id 5 is spelled exactly this way, yet id 4, stored with the small letter,
    // answers because it is older.
    EXPECT_EQ(GetText(city, "\u00DC"), "older value");

    // Nothing lost: every key and value is still listed and the store is sound.
    std::vector<std::string> keys = Subkeys(software);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"\u00C4", "\u00C4RGER", "\u00E4"}));
    EXPECT_EQ(ValueNames(city), (std::vector<std::string>{"M\u00DCNCHEN", "\u00FC", "\u00DC"}));
    std::vector<RegValueEntry> values;
    ASSERT_EQ(RegListValues(city, &values), ERROR_SUCCESS);
    // Looking the name up can only reach the older value, so the shadowed one's data is read
    // through the list, where it stands last in creation order.
    EXPECT_EQ(values.back().data, "newer value");
    std::string problem;
    EXPECT_EQ(RegVerifyStore(&problem), ERROR_SUCCESS) << problem;
    // The script hands the stored version back as its exit code, so 2 means that the store,
    // written as 1, has been marked as converted.
    EXPECT_EQ(TestSupport::RunPython("import sqlite3, sys\n"
                                     "sys.exit(sqlite3.connect(sys.argv[1]).execute('PRAGMA user_version')"
                                     ".fetchone()[0])\n",
                                     {db}),
              2);
}

// ---- Several changes as one transaction ----

TEST_F(RegistryStore, TransactionCommitsAllOrRollsBackAll) {
    Key base;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Tx", KEY_ALL_ACCESS, base.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(base, "old", "1"), ERROR_SUCCESS);
    {
        Key child;
        ASSERT_EQ(RegCreateKey(base, "Child\\Deeper", KEY_ALL_ACCESS, child.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetText(child, "v", "kept"), ERROR_SUCCESS);
    }
    // Puts all values and then the direct subkeys into one text, so a whole state can be compared
    // at once. At the start it gives old=1;[Child].
    auto state = [&] {
        std::string text;
        for (const std::string& name : ValueNames(base))
            text += name + "=" + GetText(base, name) + ";";
        for (const std::string& name : Subkeys(base))
            text += "[" + name + "]";
        return text;
    };
    const std::string before = state();

    // Rolled back: a tree deletion, new keys and values all undone.
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    // Empties base but keeps it, so its handle can go on being used inside the transaction and
    // after the rollback.
    ASSERT_EQ(RegDeleteTree(base, ""), ERROR_SUCCESS);
    Key fresh;
    ASSERT_EQ(RegCreateKey(base, "New\\Level", KEY_ALL_ACCESS, fresh.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetText(fresh, "n", "x"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(base, "added", "2"), ERROR_SUCCESS);
    EXPECT_EQ(state(), "added=2;[New]") << "the owner sees its own changes";
    ASSERT_EQ(RegRollbackTransaction(), ERROR_SUCCESS);
    EXPECT_EQ(state(), before);
    std::string data;
    // The rollback took away the key that fresh stands on, so the handle behaves as if the key had
    // been deleted. It is still an open handle, hence not ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegGetValue(fresh, "n", nullptr, &data), ERROR_KEY_DELETED);

    // A nested level undone alone, the outer one committed.
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetText(base, "outer", "o"), ERROR_SUCCESS);
    // Begins a second level inside the first. The next rollback ends this level alone, and the
    // commit after it ends the outer one.
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetText(base, "inner", "i"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTree(base, "Child"), ERROR_SUCCESS);
    ASSERT_EQ(RegRollbackTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(RegCommitTransaction(), ERROR_SUCCESS);
    // outer survives from the outer level; inner is gone and Child is back, because both changes
    // were made in the level that was undone.
    EXPECT_EQ(state(), "old=1;outer=o;[Child]");

    // Ending what was never begun.
    EXPECT_EQ(RegCommitTransaction(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(RegRollbackTransaction(), ERROR_INVALID_FUNCTION);
    std::string problem;
    EXPECT_EQ(RegVerifyStore(&problem), ERROR_SUCCESS) << problem;
}

TEST_F(RegistryStore, OtherThreadsWaitForTheTransactionToEnd) {
    Key base;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Tx", KEY_ALL_ACCESS, base.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetText(base, "mine", "rolled back"), ERROR_SUCCESS);
    std::atomic<bool> done{false};
    // Starts as 1, which is not ERROR_SUCCESS, so a write that did not happen cannot pass for a
    // good one. It needs no atomic, since it is read only after the join.
    DWORD theirs = 1;
    std::thread other([&] {
        theirs = SetText(base, "theirs", "kept");
        done = true;
    });
    // Gives the other thread time to reach its write, which has to wait as long as the transaction
    // is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "another thread's write slipped into the transaction";
    // Ending the transaction lets the waiting write go on, so this has to come before the join;
    // the other way round both threads would wait for each other.
    ASSERT_EQ(RegRollbackTransaction(), ERROR_SUCCESS);
    other.join();
    EXPECT_EQ(theirs, ERROR_SUCCESS);
    // The other thread's value is there although the rollback undid mine, so the write was made
    // after the transaction and not as a part of it.
    EXPECT_EQ(ValueNames(base), std::vector<std::string>{"theirs"});
    EXPECT_EQ(RegCommitTransaction(), ERROR_INVALID_FUNCTION) << "the transaction is the owner's alone";
}
