/*
 * Keeps the table that ties a category number to its section name, store slot, driver and driver
 * entry type, and answers lookups in both directions. CategoryOf walks a search order to turn a
 * section name into a number, while CategoryInfoOf indexes the table to turn a number into its
 * row. SectionNameOf and the header's inline helpers read single fields through that row.
 */
#include "policies/categories.h"

#include "common/strings.h"

namespace Rules {

namespace {

constexpr std::size_t kCategoryCount = 15;

// A row's position must equal its number, because lookups index by category. Slots follow another
// order: FILEOPENING is category 3 but slot 0. BLOCKEDPORTS and AUTHPORTS share slot 4, so in
// EntryStores::Insert an entry of one replaces an entry of the other with the same text.
const std::array<CategoryInfo, kCategoryCount> kCategories = {{
    {kCategorySetup, "SETUP", 3, DriverKind::File, kFileTypeSetup},
    {kCategoryFileCreation, "FILECREATION", 1, DriverKind::File, kFileTypeCreation},
    {kCategoryFileDeletion, "FILEDELETION", 2, DriverKind::File, kFileTypeDeletion},
    {kCategoryFileOpening, "FILEOPENING", 0, DriverKind::File, kFileTypeOpening},
    {kCategoryBlockedPorts, "BLOCKEDPORTS", 4, DriverKind::Network, kNetTypeBlockedPorts},
    {kCategoryAuthPorts, "AUTHPORTS", 4, DriverKind::Network, kNetTypeAuthPorts},
    {kCategoryBlockedIps, "BLOCKEDIPS", 5, DriverKind::Network, kNetTypeBlockedIps},
    {kCategoryAuthIps, "AUTHIPS", 5, DriverKind::Network, kNetTypeAuthIps},
    {kCategoryRemovable, "REMOVABLE", 7, DriverKind::File, kFileTypeRemovable},
    {kCategoryInternet, "INTERNET", 8, DriverKind::Network, kNetTypeWebOn},
    {kCategoryPolicyRegistry, "POL_REG", 6, DriverKind::None, kNoEntryType},
    {kCategoryInternetOff, "", std::nullopt, DriverKind::Network, kNetTypeWebOff},
    {kCategoryParameters, "PARAMETERS", std::nullopt, DriverKind::None, kNoEntryType},
    {kCategoryDisplay, "DISPLAY", std::nullopt, DriverKind::None, kNoEntryType},
    {kCategoryNone, "", std::nullopt, DriverKind::None, kNoEntryType},
}};

// The order in which a section name is looked up; the first match wins.
constexpr std::array<std::int32_t, 13> kSearchOrder = {
    kCategorySetup,          kCategoryFileOpening, kCategoryFileCreation, kCategoryFileDeletion,
    kCategoryBlockedPorts,   kCategoryAuthPorts,   kCategoryBlockedIps,   kCategoryAuthIps,
    kCategoryPolicyRegistry, kCategoryParameters,  kCategoryDisplay,      kCategoryRemovable,
    kCategoryInternet,
};

} // namespace

const std::array<const char*, kAuditCategoryCount> kAuditSectionNames = {
    "SETUP",     "FILECREATION", "FILEDELETION", "FILEOPENING", "BLOCKEDPORTS",
    "AUTHPORTS", "BLOCKEDIPS",   "AUTHIPS",      "REMOVABLE",   "INTERNET",
};

const CategoryInfo& CategoryInfoOf(std::int32_t category) {
    // Without the lower bound, a negative number would turn into a huge index in the cast below;
    // -1 and 15 both end at row 14.
    if (category < 0 || category >= static_cast<std::int32_t>(kCategoryCount))
        category = kCategoryNone;
    return kCategories[static_cast<std::size_t>(category)];
}

std::int32_t CategoryOf(std::string_view section) {
    for (std::int32_t number : kSearchOrder)
        if (Common::EqualsNoCase(section, kCategories[static_cast<std::size_t>(number)].section))
            return number;
    return kCategoryNone;
}

const char* SectionNameOf(std::int32_t category) {
    return CategoryInfoOf(category).section;
}

const char* AuditSectionNameOf(std::int32_t category) {
    // The audit table stops at category 9, so 10 gives "" here although SectionNameOf(10) gives
    // "POL_REG".
    if (category < 0 || category >= static_cast<std::int32_t>(kAuditCategoryCount))
        return "";
    return kAuditSectionNames[static_cast<std::size_t>(category)];
}

} // namespace Rules
