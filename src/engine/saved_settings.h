// Fixed names of the saved settings, shared by the intake, the store and apply-all.
#pragma once

namespace Rules::SavedSettings {

// HKEY_LOCAL_MACHINE (machine rules key) and below each user's root key (user rules key).
constexpr const char* kRulesKeyPath = "Software\\Morvik\\Rules";
// The default value of the machine rules key: the layout of the saved settings.
constexpr const char* kLayoutMark = "720";
// The version when none is applied or recorded.
constexpr const char* kNoVersion = "0.0.0";
// The subkey (ciphered) of the machine rules key that records the last application.
constexpr const char* kLastUserKeyName = "LastUser";

} // namespace Rules::SavedSettings
