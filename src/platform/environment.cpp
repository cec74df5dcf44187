#include "platform/environment.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// POSIX leaves this declaration to the program. The table is a list of "NAME=value" strings ending
// with a null pointer.
extern char** environ;

namespace Platform {

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    std::string key(name);
    if (const char* value = std::getenv(key.c_str()))
        return std::string(value);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq == nullptr || static_cast<std::size_t>(eq - *entry) != name.size())
            continue;
        if (strncasecmp(*entry, key.c_str(), name.size()) == 0)
            return std::string(eq + 1);
    }
    return std::nullopt;
}

std::string ExpandEnvironmentStrings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        std::size_t close = text.find('%', i + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        // "%%" gives an empty name, which has no value, so both signs stay.
        std::string_view name = text.substr(i + 1, close - i - 1);
        if (auto value = GetEnvironmentVariable(name)) {
            // The value is not scanned again: percent signs inside it are kept as text.
            out += *value;
            i = close + 1;
        } else {
            // Unknown: keep the first percent sign and look again from the second.
            out.append(text.substr(i, close - i));
            // The second sign may open a real reference: in "5%x%TEMP%" the text "%x" is copied
            // and %TEMP% is then expanded.
            i = close;
        }
    }
    return out;
}

} // namespace Platform
