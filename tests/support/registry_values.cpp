#include "support/registry_values.h"

#include "common/exception.h"

#include <cstring>

namespace TestSupport {

std::string ValueOf(Common::HKEY root, const std::string& key, const char* name) {
    Common::CRegistry open;
    Common::CRegistryValue value;
    try {
        open.Open(root, key, 0, Common::KEY_READ);
        open.ReadAny(name, value);
    } catch (const Common::CStructException&) {
        return "-";
    }
    const char* bytes = reinterpret_cast<const char*>(value.data.get());
    Platform::DWORD number = 0;
    if (value.size == 4)
        std::memcpy(&number, bytes, 4);
    switch (value.type) {
    case Common::REG_SZ:
        return "sz " + std::string(bytes != nullptr ? bytes : "", value.size);
    case Common::REG_DWORD:
        return "dword " + std::to_string(number);
    case Common::REG_BINARY:
        return value.size == 4 ? "bin " + std::to_string(number) : "bin/" + std::to_string(value.size);
    default:
        return "type " + std::to_string(value.type);
    }
}

} // namespace TestSupport
