// The readers of entry texts whose form carries numbers: port numbers and the
// weekly windows of the INTERNET category ("DDFF-TT").
#pragma once

#include <cstdint>
#include <string_view>

namespace Rules {

// A port as the agent and the packet filter read it: the leading decimal digits
// (after blanks and a sign) as a number, of which the low 16 bits count; text
// without digits gives 0.
std::uint16_t PortOfText(std::string_view text);

// One INTERNET entry: the day DD (its first two characters), the first hour FF
// (from the third character up to the first "-") and the end hour TT
// (everything after that "-"). Each part is its leading decimal digits, 0
// without any; a number beyond 255 counts as 255.
struct InternetWindow {
    std::uint8_t day = 0;
    std::uint8_t first = 0;
    std::uint8_t end = 0;

    // The day of the week, 0 = Sunday to 6 = Saturday: DD modulo 7, so 07 is Sunday too.
    int Weekday() const { return day % 7; }
    // The hours the window closes as bits of a day mask (bit h = hour h): FF up
    // to TT - 1, and only hours 0 to 23; nothing when FF is not below TT.
    std::uint32_t ClosedHours() const;
};

InternetWindow ParseInternetWindow(std::string_view text);

// Bits 0 to 23: every hour of a day.
constexpr std::uint32_t kWholeDay = (1u << 24) - 1;

} // namespace Rules
