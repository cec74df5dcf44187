/*
 * Turns the parts of a rules line into a policy entry. TargetOfKey reads the marker in the key to
 * find scope and target, asking IsMachineTarget whether a machine line is meant for this computer.
 * MakeEntry takes the category from the section and settles the final scope, which can override
 * the one passed in.
 */
#include "policies/entry.h"

namespace Rules {

PolicyEntry MakeEntry(std::int32_t state, std::string_view section, std::string_view target,
                      std::string_view value, std::int32_t scope) {
    PolicyEntry entry;
    entry.category = CategoryOf(section);
    if (entry.category == kCategoryNone)
        return entry;
    entry.state = state;
    entry.target = Common::CAnsiString(target);
    entry.value = Common::CAnsiString(value);
    // PARAMETERS is tested before the target, so a parameter named "MESSAGE" keeps the parameter
    // scope.
    if (entry.category == kCategoryParameters) {
        entry.scope = kScopeParameter;
    } else if (Common::EqualsNoCase(target, "MESSAGE")) {
        entry.scope = kScopeMessage;
    } else {
        entry.scope = scope;
        entry.value.MakeUpper();
    }
    return entry;
}

bool IsMachineTarget(std::string_view target, std::string_view computerName,
                     const Common::CMyList<Common::CAnsiString>& addresses) {
    if (target.empty())
        return false;
    if (target == "*" || Common::EqualsNoCase(target, computerName))
        return true;
    bool found = false;
    addresses.ForEach([&](const Common::CAnsiString& address) { found = found || address == target; });
    return found;
}

std::optional<LineTarget> TargetOfKey(std::string_view key, std::string_view computerName,
                                      const Common::CMyList<Common::CAnsiString>& addresses) {
    Common::CAnsiString target(key);
    if (target.Contains("_PC")) {
        target.RemoveAll("_PC");
        // "*_PC" becomes "*" and passes; a bare "_PC" leaves an empty target, which
        // IsMachineTarget refuses, so the result is nullopt.
        if (!IsMachineTarget(target, computerName, addresses))
            return std::nullopt;
        return LineTarget{kScopeMachine, std::move(target)};
    }
    if (target.Contains("_USER")) {
        target.RemoveAll("_USER");
        return LineTarget{kScopeUser, std::move(target)};
    }
    return LineTarget{kScopeUnassigned, std::move(target)};
}

} // namespace Rules
