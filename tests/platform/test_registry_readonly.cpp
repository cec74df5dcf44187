// The registry in read-only mode: it reads what is there and writes nothing,
// not even the store itself or its journal.
#include "platform/base/errors.h"
#include "platform/machine/registry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

using namespace Platform;
namespace fs = std::filesystem;

namespace {

// Checks that read-only mode refuses registry changes and leaves the disk untouched. The tests
// switch the mode with SetRegistryReadOnly: one compares the root folder's file names before and
// after calls on a missing store, the other fills a store first, tries changes, then turns the
// mode off to see that nothing was altered.
std::set<std::string> Files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class RegistryReadOnly : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves a test early, so the mode can't leak into the next
    // test. A destructor body runs before members are destroyed, so writing is allowed again
    // before root_ goes.
    ~RegistryReadOnly() override { SetRegistryReadOnly(false); }
    TestSupport::TempRoot root_;
};

} // namespace

TEST_F(RegistryReadOnly, AMissingStoreIsNotMade) {
    SetRegistryReadOnly(true);
    const auto before = Files(root_.Path());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // With no store at all, creating reports "not found"; the next test gets ERROR_ACCESS_DENIED
    // for a new key in a store that exists.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software", KEY_ALL_ACCESS, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Files(root_.Path()), before);
}

TEST_F(RegistryReadOnly, ReadsAndRefusesEveryChange) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Test", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const BYTE data[] = {'x'};
    ASSERT_EQ(RegSetValue(key, "Name", REG_BINARY, data, 1), ERROR_SUCCESS);
    RegCloseKey(key);

    SetRegistryReadOnly(true);
    // Opening with full access still succeeds, so the refusals below come from the mode and not
    // from the key's rights. The lower-case path also shows that lookup ignores case.
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "software\\test", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    std::string read;
    DWORD type = 0;
    EXPECT_EQ(RegGetValue(key, "NAME", &type, &read), ERROR_SUCCESS);
    EXPECT_EQ(read, "x");
    // Even writing the bytes already stored is refused.
    EXPECT_EQ(RegSetValue(key, "Name", REG_BINARY, data, 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(key, "Name"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(key, ""), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKey(key, "Child", KEY_ALL_ACCESS, &child), ERROR_ACCESS_DENIED);
    // An existing key opens through RegCreateKey as well.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software", KEY_READ, &child), ERROR_SUCCESS);
    RegCloseKey(child);
    // The roots made on first use are missing, not made.
    EXPECT_EQ(RegOpenKey(HKEY_CURRENT_USER, "", KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKey(HKEY_CLASSES_ROOT, "", KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    SetRegistryReadOnly(false);
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "Software\\Test", KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegGetValue(key, "Name", &type, &read), ERROR_SUCCESS);
    std::vector<std::string> subkeys;
    EXPECT_EQ(RegListSubkeys(key, &subkeys), ERROR_SUCCESS);
    // Empty because the refused creation of Child left nothing behind.
    EXPECT_TRUE(subkeys.empty());
    RegCloseKey(key);
    HKEY users = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_USERS, "", KEY_READ, &users), ERROR_SUCCESS);
    EXPECT_EQ(RegListSubkeys(users, &subkeys), ERROR_SUCCESS);
    EXPECT_TRUE(subkeys.empty()) << "no user key was made";
    RegCloseKey(users);
}
