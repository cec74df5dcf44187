#include "policies/entry_text.h"

#include "common/strings.h"

#include <algorithm>
#include <string>

namespace Rules {

namespace {

// The leading decimal digits as a number, at most 255.
std::uint8_t SmallNumber(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 255u);
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

std::uint16_t PortOfText(std::string_view text) {
    return static_cast<std::uint16_t>(Common::CAnsiString(text).ToLong() & 0xFFFF);
}

InternetWindow ParseInternetWindow(std::string_view text) {
    InternetWindow window;
    window.day = SmallNumber(text.substr(0, 2));
    const std::size_t dash = text.find('-');
    // The digits stop at the "-"; a "-" within the day leaves the first hour empty.
    if (text.size() > 2 && (dash == std::string_view::npos || dash > 2))
        window.first = SmallNumber(text.substr(2));
    if (dash != std::string_view::npos)
        window.end = SmallNumber(text.substr(dash + 1));
    return window;
}

std::uint32_t InternetWindow::ClosedHours() const {
    const unsigned last = std::min<unsigned>(end, 24);
    if (first >= last)
        return 0;
    // Bits first .. last - 1.
    return ((1u << last) - 1) & ~((1u << first) - 1);
}

} // namespace Rules
