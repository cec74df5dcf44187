// The policy vocabulary: category numbers and section names, the store slot and
// the driver entry type of each category, and the scopes of an entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Rules {

// Category numbers. They appear in entry records, driver calls and audit file names.
constexpr std::int32_t kCategorySetup = 0;
constexpr std::int32_t kCategoryFileCreation = 1;
constexpr std::int32_t kCategoryFileDeletion = 2;
constexpr std::int32_t kCategoryFileOpening = 3;
constexpr std::int32_t kCategoryBlockedPorts = 4;
constexpr std::int32_t kCategoryAuthPorts = 5;
constexpr std::int32_t kCategoryBlockedIps = 6;
constexpr std::int32_t kCategoryAuthIps = 7;
constexpr std::int32_t kCategoryRemovable = 8;
constexpr std::int32_t kCategoryInternet = 9;
constexpr std::int32_t kCategoryPolicyRegistry = 10;
constexpr std::int32_t kCategoryInternetOff = 11; // the web schedule's "restriction off"; no section
constexpr std::int32_t kCategoryParameters = 12;
constexpr std::int32_t kCategoryDisplay = 13;
constexpr std::int32_t kCategoryNone = 14; // no category: ignored everywhere

// Scopes of an entry: whom it is for and where it is saved.
constexpr std::int32_t kScopeMachine = 0;    // the computer; saved under "PC"
constexpr std::int32_t kScopeUser = 1;       // one user; saved under "USER"
constexpr std::int32_t kScopeMessage = 2;    // the section's "MESSAGE" text; saved under "PC"
constexpr std::int32_t kScopeParameter = 3;  // a line of PARAMETERS; saved under the rules key
constexpr std::int32_t kScopeUnassigned = 4; // neither saved nor applied

// The nine entry stores, by slot.
constexpr std::size_t kStoreCount = 9;

// The enforcement driver that receives a category's entries.
enum class DriverKind { None, File, Network };

// File driver entry types.
constexpr std::int32_t kFileTypeOpening = 0;
constexpr std::int32_t kFileTypeCreation = 1;
constexpr std::int32_t kFileTypeDeletion = 2;
constexpr std::int32_t kFileTypeSetup = 3;
constexpr std::int32_t kFileTypeRemovable = 4;
// Network driver entry types.
constexpr std::int32_t kNetTypeBlockedPorts = 0;
constexpr std::int32_t kNetTypeAuthPorts = 1;
constexpr std::int32_t kNetTypeBlockedIps = 2;
constexpr std::int32_t kNetTypeAuthIps = 3;
constexpr std::int32_t kNetTypeWebOn = 4; // the list names the hosts that stay reachable
constexpr std::int32_t kNetTypeWebOff = 5;
// No driver entry type.
constexpr std::int32_t kNoEntryType = -1;

struct CategoryInfo {
    std::int32_t number;
    const char* section;             // "" when the category has no section
    std::optional<std::size_t> slot; // entry store slot, none when never stored
    DriverKind driver;
    std::int32_t entryType; // kNoEntryType when there is no driver
};

// The row of a category number; numbers outside 0..14 give the row of 14.
const CategoryInfo& CategoryInfoOf(std::int32_t category);

// Section name to number, compared without regard to case; 14 when no category has it.
std::int32_t CategoryOf(std::string_view section);

// Number to section name; "" for 11, 14 and numbers outside the table.
const char* SectionNameOf(std::int32_t category);

// The entry store slot of a category, none for 11 to 14.
inline std::optional<std::size_t> StoreSlotOf(std::int32_t category) {
    return CategoryInfoOf(category).slot;
}
inline DriverKind DriverOf(std::int32_t category) {
    return CategoryInfoOf(category).driver;
}
inline std::int32_t DriverEntryTypeOf(std::int32_t category) {
    return CategoryInfoOf(category).entryType;
}

// Heads of the audit report's sections: audit file N holds the events of category N.
constexpr std::size_t kAuditCategoryCount = 10;
extern const std::array<const char*, kAuditCategoryCount> kAuditSectionNames;

// The audit section name of category 0..9; "" otherwise.
const char* AuditSectionNameOf(std::int32_t category);

} // namespace Rules
