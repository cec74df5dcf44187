// The engine's saved settings read back in plain text: every key and value name
// and every datum below the rules key is ciphered with the engine's cipher.
#pragma once

#include "common/registry.h"
#include "engine/rules.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace TestSupport {

// "SUBKEY\SUBKEY\value name" -> datum, deciphered.
using SavedSettings = std::map<std::string, std::string>;

// Everything below the key, deciphered.
SavedSettings DecipheredSettings(Rules::CRules& engine, Common::CRegistry& key);

// One deciphered value of the machine's saved settings (HKLM\Software\Morvik\Rules):
// the plain names of the subkeys, then of the value. Nothing when it is missing.
std::optional<std::string> SavedMachineValue(Rules::CRules& engine, std::initializer_list<const char*> names);

} // namespace TestSupport
