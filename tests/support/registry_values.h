// A registry value as the tests compare it.
#pragma once

#include "common/registry.h"

#include <string>

namespace TestSupport {

// The value as "sz TEXT", "dword N", "bin N" (4 bytes), "bin/SIZE" or "type T";
// "-" when the key or the value is missing.
std::string ValueOf(Common::HKEY root, const std::string& key, const char* name);

} // namespace TestSupport
