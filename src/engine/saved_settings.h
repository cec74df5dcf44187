// Fixed names of the saved settings, shared by the intake, the store and apply-all.
#pragma once

#include <string>

namespace Rules::SavedSettings {

// HKEY_LOCAL_MACHINE (machine rules key) and below each user's root key (user rules key).
constexpr const char* kRulesKeyPath = "Software\\Morvik\\Rules";
// The default value of the machine rules key: the layout of the saved settings.
// "721": names and data ciphered by version 2 of the settings cipher.
constexpr const char* kLayoutMark = "721";
// The layout before it, the same but ciphered by version 1: re-ciphered at start.
constexpr const char* kEarlierLayoutMark = "720";
// The version when none is applied or recorded.
constexpr const char* kNoVersion = "0.0.0";
// The subkey (ciphered) of the machine rules key that records the last application.
constexpr const char* kLastUserKeyName = "LastUser";

// A user's SID names a key below HKEY_USERS: only the S-1-... form is taken, so
// that a name from outside can never address another part of the registry.
inline bool IsSidText(const std::string& s) {
    if (s.size() < 5 || (s[0] != 'S' && s[0] != 's') || s[1] != '-')
        return false;
    for (std::size_t i = 2; i < s.size(); ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '-'))
            return false;
    return s.back() != '-';
}

} // namespace Rules::SavedSettings
