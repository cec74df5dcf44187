/*
 * Formats violation events as single text lines, passing each text argument through Field first so
 * that the separators in the finished line are the formatter's own.
 */
#include "drivers/events.h"

#include <string>

namespace Rules::Drivers {

namespace {

std::string Field(std::string_view text) {
    std::string field(text);
    // "a|b" becomes "a?b". The cast keeps bytes from 0x80 up, which a signed char would make
    // negative and so below 0x20. A zero byte is replaced too, so %s cannot stop early at it.
    for (char& c : field)
        if (c == '|' || static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            c = '?';
    return field;
}

} // namespace

Common::CAnsiString AddressEventLine(std::uint32_t mode, std::string_view pattern, std::string_view host) {
    return Common::CAnsiString::Formatted("%u|%u|%s|%s\n", kEventAddressRule, mode, Field(pattern).c_str(),
                                          Field(host).c_str());
}

Common::CAnsiString PortEventLine(std::uint32_t mode, std::uint16_t port) {
    return Common::CAnsiString::Formatted("%u|%u|%hu|%hu\n", kEventPortRule, mode, port, port);
}

Common::CAnsiString InternetEventLine(std::string_view host) {
    return Common::CAnsiString::Formatted("%u|%s\n", kEventInternetClosed, Field(host).c_str());
}

Common::CAnsiString FileEventLine(std::uint32_t code, std::string_view fileName) {
    return Common::CAnsiString::Formatted("%u|*|%s\n", code, Field(fileName).c_str());
}

} // namespace Rules::Drivers
