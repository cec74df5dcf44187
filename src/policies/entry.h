// A policy entry: one rule of one category for one target, and the rules that
// turn a line of a rules file into one.
#pragma once

#include "common/list.h"
#include "common/strings.h"
#include "policies/categories.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Rules {

struct PolicyEntry {
    std::int32_t state = 0; // 1 active (enforced), 0 withdrawn (kept, not enforced)
    std::int32_t category = kCategoryNone;
    std::int32_t scope = kScopeUnassigned;
    Common::CAnsiString target; // "*", computer name or address; user name; "MESSAGE"; parameter name
    Common::CAnsiString value;  // the entry text
};

// Builds an entry of the section's category. A section that names no category
// gives a default entry (category 14), which every consumer ignores. In
// PARAMETERS the scope becomes parameter and the value stays as given; for the
// target "MESSAGE" the scope becomes message and the value stays as given;
// otherwise the requested scope holds and the value is upper-cased.
PolicyEntry MakeEntry(std::int32_t state, std::string_view section, std::string_view target,
                      std::string_view value, std::int32_t scope);

// Whether a machine line's target is this computer: "*", the computer name or one
// of the machine's addresses in dotted form, without regard to case.
bool IsMachineTarget(std::string_view target, std::string_view computerName,
                     const Common::CMyList<Common::CAnsiString>& addresses);

// Whom a line of a rules file is for, from its (upper-case) key.
struct LineTarget {
    std::int32_t scope = kScopeUnassigned;
    Common::CAnsiString target;
};

// The key rules of an entry line: a key containing "_PC" is a machine line whose
// target is the key with every "_PC" removed, taken only when that target is this
// computer (none otherwise); else a key containing "_USER" is a user line whose
// target is the key with every "_USER" removed; else the line is unassigned with
// the key as target, for MakeEntry to settle.
std::optional<LineTarget> TargetOfKey(std::string_view key, std::string_view computerName,
                                      const Common::CMyList<Common::CAnsiString>& addresses);

} // namespace Rules
