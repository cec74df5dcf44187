#include "policies/entry_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Rules;

namespace {

std::vector<std::string> Texts(const EntryStores::Store& store) {
    std::vector<std::string> out;
    for (const auto& [text, entry] : store)
        out.push_back(std::string(text));
    return out;
}

} // namespace

TEST(EntryStores, EntriesGoToTheirCategorysSlotInTextOrder) {
    EntryStores stores;
    EXPECT_TRUE(stores.Insert(MakeEntry(1, "FILEOPENING", "*", "c:\\b.exe", kScopeMachine)));
    EXPECT_TRUE(stores.Insert(MakeEntry(1, "FILEOPENING", "*", "C:\\a.exe", kScopeMachine)));
    EXPECT_TRUE(stores.Insert(MakeEntry(1, "FILEOPENING", "JDOE", "c:\\_x.exe", kScopeUser)));
    EXPECT_TRUE(stores.Insert(MakeEntry(1, "SETUP", "*", "setup.exe", kScopeMachine)));
    EXPECT_TRUE(stores.Insert(MakeEntry(1, "INTERNET", "*", "www.example.com", kScopeMachine)));
    // Ascending without regard to case; texts compare as lower case, so "_" (0x5F)
    // comes before every letter although the texts are stored upper case.
    EXPECT_EQ(Texts(stores.Slot(0)), (std::vector<std::string>{"C:\\_X.EXE", "C:\\A.EXE", "C:\\B.EXE"}));
    EXPECT_EQ(Texts(stores.Slot(3)), std::vector<std::string>{"SETUP.EXE"});
    EXPECT_EQ(Texts(stores.Slot(8)), std::vector<std::string>{"WWW.EXAMPLE.COM"});
    EXPECT_EQ(stores.Count(), 5u);
    EXPECT_THROW(stores.Slot(kStoreCount), std::out_of_range);
}

TEST(EntryStores, CategoriesWithoutSlotAreNeverStored) {
    EntryStores stores;
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "PARAMETERS", "VERSION", "1.0", kScopeUnassigned)));
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "DISPLAY", "*", "x", kScopeMachine)));
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "MESSAGE", "*", "x", kScopeMachine)));
    PolicyEntry off;
    off.category = kCategoryInternetOff;
    off.value = "x";
    EXPECT_FALSE(stores.Insert(off));
    EXPECT_EQ(stores.Count(), 0u);
}

TEST(EntryStores, TheLastReadWins) {
    EntryStores stores;
    stores.Insert(MakeEntry(1, "BLOCKEDIPS", "*", "host.example", kScopeMachine));
    stores.Insert(MakeEntry(0, "BLOCKEDIPS", "JDOE", "HOST.example", kScopeUser));
    ASSERT_EQ(stores.Slot(5).size(), 1u);
    const StoredEntry entry = stores.Slot(5).begin()->second;
    EXPECT_EQ(entry.state, 0);
    EXPECT_EQ(entry.scope, kScopeUser);
    EXPECT_EQ(std::string(entry.target), "JDOE");
    // Found by any spelling of the text.
    EXPECT_NE(stores.Slot(5).find(std::string_view("Host.Example")), stores.Slot(5).end());

    // A blocked and an authorised port with the same text are one entry: the later one.
    stores.Insert(MakeEntry(1, "BLOCKEDPORTS", "*", "80", kScopeMachine));
    stores.Insert(MakeEntry(1, "AUTHPORTS", "*", "80", kScopeMachine));
    stores.Insert(MakeEntry(1, "AUTHPORTS", "*", "443", kScopeMachine));
    ASSERT_EQ(stores.Slot(4).size(), 2u);
    EXPECT_EQ(stores.Slot(4).at(Common::CAnsiString("80")).category, kCategoryAuthPorts);
    stores.Insert(MakeEntry(1, "AUTHIPS", "*", "HOST.EXAMPLE", kScopeMachine));
    ASSERT_EQ(stores.Slot(5).size(), 1u);
    EXPECT_EQ(stores.Slot(5).begin()->second.category, kCategoryAuthIps);
}

TEST(EntryStores, SetAllStatesCountsChanges) {
    EntryStores stores;
    EXPECT_EQ(stores.SetAllStates(0), 0u);
    stores.Insert(MakeEntry(1, "SETUP", "*", "a", kScopeMachine));
    stores.Insert(MakeEntry(0, "SETUP", "*", "b", kScopeMachine));
    stores.Insert(MakeEntry(1, "POL_REG", "*", "c", kScopeMachine));
    stores.Insert(MakeEntry(1, "REMOVABLE", "*", "1", kScopeMachine));
    EXPECT_EQ(stores.SetAllStates(0), 3u);
    EXPECT_EQ(stores.SetAllStates(0), 0u); // everything already withdrawn
    EXPECT_EQ(stores.SetAllStates(1), 4u);
    for (std::size_t slot = 0; slot < kStoreCount; ++slot)
        for (const auto& [text, entry] : stores.Slot(slot))
            EXPECT_EQ(entry.state, 1) << std::string(text);
    stores.Clear();
    EXPECT_EQ(stores.Count(), 0u);
    EXPECT_EQ(stores.SetAllStates(1), 0u);
}
