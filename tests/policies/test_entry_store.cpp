#include "policies/entry_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

// An entry of the text as given (no upper-casing), for spelling tests.
PolicyEntry Entry(std::string_view text, std::int32_t state = 1, std::string_view target = "*",
                  std::int32_t category = kCategoryBlockedIps, std::int32_t scope = kScopeMachine) {
    PolicyEntry entry;
    entry.state = state;
    entry.category = category;
    entry.scope = scope;
    entry.target = Common::CAnsiString(target);
    entry.value = Common::CAnsiString(text);
    return entry;
}

// "TEXT:target:state" of each entry, in store order.
std::string Dump(const EntryStore& store) {
    std::string out;
    for (const auto& [text, entry] : store)
        out += std::string(text) + ":" + std::string(entry.target) + ":" + std::to_string(entry.state) + " ";
    return out;
}

} // namespace

TEST(EntryStores, EntriesGoToTheirCategorysSlotInTextOrder) {
    EntryStores stores;
    // The texts go in as b, a, _x, the reverse of the expected order, so insertion order cannot
    // pass for sorting.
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
    // kStoreCount is the first number past the last slot, and it must throw instead of reading
    // beyond the end.
    EXPECT_THROW(stores.Slot(kStoreCount), std::out_of_range);
}

TEST(EntryStores, CategoriesWithoutSlotAreNeverStored) {
    EntryStores stores;
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "PARAMETERS", "VERSION", "1.0", kScopeUnassigned)));
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "DISPLAY", "*", "x", kScopeMachine)));
    EXPECT_FALSE(stores.Insert(MakeEntry(1, "MESSAGE", "*", "x", kScopeMachine)));
    // Built by hand because MakeEntry derives the category from a section name, while here the
    // category is set directly.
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

// Inserts come in any order and are read in order, with the same outcome whether
// a few are placed one by one or many are sorted and merged at once.
TEST(EntryStore, ReadsInOrderWithoutRegardToCaseTheLastInsertWinning) {
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> batches; // a read of the store after each batch
        std::string expected;                          // empty: checked below
    };
    // 20 texts that are already in order and that follow "m": the many-at-once path.
    std::vector<const char*> many = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9",
                                     "o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9"};
    std::string manyDump;
    for (const char* text : many)
        manyDump += std::string(text) + ":*:1 ";
    std::vector<const char*> manyThenM = many;
    manyThenM.push_back("M");
    const std::vector<Case> cases = {
        {"one batch, mixed case", {{"b", "A", "_x", "C", "a2"}}, "_x:*:1 A:*:1 a2:*:1 b:*:1 C:*:1 "},
        {"same text in one batch: the newest spelling", {{"host", "HOST", "Host"}}, "Host:*:1 "},
        {"same text in a later batch", {{"host", "zed"}, {"HOST"}}, "HOST:*:1 zed:*:1 "},
        {"a later batch before and after", {{"m"}, {"z", "a", "M"}}, "a:*:1 M:*:1 z:*:1 "},
        {"many after a read", {{"m"}, many}, "m:*:1 " + manyDump},
        {"many replacing one read before", {{"m", "N5"}, manyThenM}, ""},
    };
    for (const Case& c : cases) {
        EntryStore store;
        for (const auto& batch : c.batches) {
            for (const char* text : batch)
                store.Insert(Entry(text));
            (void)store.size();
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(Dump(store), c.expected) << c.name;
        } else {
            // "n5" was replaced by the batch's spelling, "m" by "M" of the batch's end.
            EXPECT_EQ(store.size(), 21u) << c.name;
            EXPECT_EQ(std::string(store.begin()->first), "M") << c.name;
            EXPECT_EQ(std::string(store.find("N5")->first), "n5") << c.name;
        }
    }
}

// The store against the ordered map it replaces, over random inserts of texts
// that differ in case, with reads at random points: the same entries, in the
// same order, with the same spelling, target and state. Enough replacements
// that the arena of texts is compacted on the way.
TEST(EntryStore, AgreesWithAnOrderedMapOverRandomInserts) {
    std::mt19937 random(35);
    std::map<std::string, PolicyEntry, Common::CaseLess> model;
    EntryStore store;
    const char* const targets[] = {"*", "WS01", "JDOE", "10.0.0.7"};
    for (int i = 0; i < 30000; ++i) {
        std::string text = "c:\\tools\\program" + std::to_string(random() % 3000) + ".exe";
        for (char& c : text)
            if (random() % 2 == 0)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const PolicyEntry entry = Entry(text, static_cast<std::int32_t>(random() % 2), targets[random() % 4],
                                        random() % 2 ? kCategoryBlockedIps : kCategoryAuthIps,
                                        static_cast<std::int32_t>(random() % 2));
        store.Insert(entry);
        auto [it, added] = model.try_emplace(text, entry);
        if (!added) {
            auto node = model.extract(it);
            node.key() = text;
            node.mapped() = entry;
            model.insert(std::move(node));
        }
        // Reads after a single insert, a few and a great many.
        if (random() % 500 == 0 || i % 10000 == 9999) {
            ASSERT_EQ(store.size(), model.size()) << "after insert " << i;
            auto expected = model.begin();
            for (const auto& [key, stored] : store) {
                ASSERT_EQ(key, expected->first) << "after insert " << i;
                ASSERT_EQ(stored.value, expected->second.value.str());
                ASSERT_EQ(stored.target, expected->second.target.str()) << key;
                ASSERT_EQ(stored.state, expected->second.state) << key;
                ASSERT_EQ(stored.category, expected->second.category) << key;
                ASSERT_EQ(stored.scope, expected->second.scope) << key;
                ++expected;
            }
        }
    }
    // Found by any spelling; a missing text is not.
    const std::string some = model.begin()->first;
    std::string lower = some;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(store.find(lower), store.end());
    EXPECT_EQ(store.find(lower)->first, some);
    EXPECT_EQ(store.find("c:\\tools\\program3000.exe"), store.end());
    EXPECT_THROW(store.at("c:\\tools\\program3000.exe"), std::out_of_range);
    // What is kept of the texts is about their live bytes, not all that was inserted.
    std::size_t live = 0;
    for (const auto& [key, stored] : model)
        live += key.size();
    EXPECT_LE(store.HeapBytes(), live * 5 / 4 + 32 * model.size() + 4096);
}

TEST(EntryStore, StatesTargetsAndTheEntryBack) {
    EntryStore store;
    store.Insert(Entry("a", 1, "WS01"));
    store.Insert(Entry("b", 0, "JDOE", kCategoryAuthIps, kScopeUser));
    store.Insert(Entry("c", 1, "WS01"));
    EXPECT_EQ(Dump(store), "a:WS01:1 b:JDOE:0 c:WS01:1 ");
    EXPECT_EQ(store.SetAllStates(0), 2u);
    EXPECT_EQ(Dump(store), "a:WS01:0 b:JDOE:0 c:WS01:0 ");
    // Set states hold while later inserts are put in place.
    store.Insert(Entry("B", 1, "ANN"));
    EXPECT_EQ(Dump(store), "a:WS01:0 B:ANN:1 c:WS01:0 ");
    const PolicyEntry back = store.at("a").ToEntry();
    EXPECT_EQ(back.value.str(), "a");
    EXPECT_EQ(back.target.str(), "WS01");
    EXPECT_EQ(back.category, kCategoryBlockedIps);
    EXPECT_EQ(back.scope, kScopeMachine);
    EXPECT_EQ(back.state, 0);
    store.clear();
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.begin(), store.end());
    store.Insert(Entry("x", 1, "JDOE"));
    EXPECT_EQ(Dump(store), "x:JDOE:1 ");
}

// 100,000 address patterns take at most 32 bytes each beyond their texts.
TEST(EntryStore, ALargeSlotIsCompact) {
    EntryStores stores;
    std::size_t text = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string pattern = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".*";
        text += pattern.size();
        ASSERT_TRUE(stores.Insert(MakeEntry(1, "BLOCKEDIPS", "WS01", pattern, kScopeMachine)));
    }
    const EntryStore& slot = stores.Slot(*StoreSlotOf(kCategoryBlockedIps));
    EXPECT_EQ(slot.size(), 100000u);
    EXPECT_LE(slot.HeapBytes(), text + 32 * 100000);
    EXPECT_EQ(slot.find("10.399.249.*")->second.target, "WS01");
}
