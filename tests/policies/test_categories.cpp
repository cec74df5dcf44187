/*
 * Pins the numbering that ties a policy section's name to its category number, its store slot, and
 * the driver and entry type it is passed to. One table is run through the lookups in both
 * directions. Names and numbers outside it must give the empty answers rather than a neighbour's.
 * The remaining tests check that the slots have no gaps and that the audit names follow the same
 * numbers.
 */
#include "policies/categories.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace Rules;

TEST(Categories, TableBothWays) {
    struct Row {
        std::int32_t number;
        const char* section;
        int slot; // -1: never stored
        DriverKind driver;
        std::int32_t entryType;
    };
    const Row rows[] = {
        {0, "SETUP", 3, DriverKind::File, 3},
        {1, "FILECREATION", 1, DriverKind::File, 1},
        {2, "FILEDELETION", 2, DriverKind::File, 2},
        {3, "FILEOPENING", 0, DriverKind::File, 0},
        {4, "BLOCKEDPORTS", 4, DriverKind::Network, 0},
        {5, "AUTHPORTS", 4, DriverKind::Network, 1},
        {6, "BLOCKEDIPS", 5, DriverKind::Network, 2},
        {7, "AUTHIPS", 5, DriverKind::Network, 3},
        {8, "REMOVABLE", 7, DriverKind::File, 4},
        {9, "INTERNET", 8, DriverKind::Network, 4},
        {10, "POL_REG", 6, DriverKind::None, kNoEntryType},
        {11, "", -1, DriverKind::Network, 5},
        {12, "PARAMETERS", -1, DriverKind::None, kNoEntryType},
        {13, "DISPLAY", -1, DriverKind::None, kNoEntryType},
        {14, "", -1, DriverKind::None, kNoEntryType},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_STREQ(SectionNameOf(row.number), row.section);
        // Numbers 11 and 14 share the empty name, so a name lookup could not tell them apart; only
        // named rows make the round trip back to their number.
        if (*row.section != '\0') {
            EXPECT_EQ(CategoryOf(row.section), row.number);
            std::string lower(row.section);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(CategoryOf(lower), row.number);
        }
        EXPECT_EQ(StoreSlotOf(row.number),
                  row.slot < 0 ? std::nullopt : std::optional<std::size_t>(row.slot));
        EXPECT_EQ(DriverOf(row.number), row.driver);
        EXPECT_EQ(DriverEntryTypeOf(row.number), row.entryType);
    }
}

TEST(Categories, UnknownNamesAndNumbers) {
    // Only the whole name counts: one letter more, one less, a leading space or a space in place
    // of the underscore all miss.
    for (const char* name : {"MESSAGE", "", "SETUPS", "SETU", "POL REG", " SETUP", "PC"})
        EXPECT_EQ(CategoryOf(name), kCategoryNone) << name;
    for (std::int32_t number : {-1, 15, 1000}) {
        EXPECT_STREQ(SectionNameOf(number), "");
        EXPECT_FALSE(StoreSlotOf(number).has_value());
        EXPECT_EQ(DriverOf(number), DriverKind::None);
    }
}

TEST(Categories, EveryStoreSlotHasACategory) {
    bool used[kStoreCount] = {};
    for (std::int32_t n = 0; n <= kCategoryNone; ++n)
        if (auto slot = StoreSlotOf(n)) {
            // Stops the test before the next line could write past the end of the array.
            ASSERT_LT(*slot, kStoreCount);
            used[*slot] = true;
        }
    for (bool u : used)
        EXPECT_TRUE(u);
}

TEST(Categories, AuditSectionNames) {
    const char* expected[] = {"SETUP",     "FILECREATION", "FILEDELETION", "FILEOPENING", "BLOCKEDPORTS",
                              "AUTHPORTS", "BLOCKEDIPS",   "AUTHIPS",      "REMOVABLE",   "INTERNET"};
    ASSERT_EQ(kAuditSectionNames.size(), 10u);
    for (std::int32_t n = 0; n < 10; ++n) {
        EXPECT_STREQ(kAuditSectionNames[static_cast<std::size_t>(n)], expected[n]);
        EXPECT_STREQ(AuditSectionNameOf(n), expected[n]);
    }
    // Number 10 is a valid category, POL_REG, yet has no audit name, because the audit names end
    // at 9.
    EXPECT_STREQ(AuditSectionNameOf(10), "");
    EXPECT_STREQ(AuditSectionNameOf(-1), "");
}
