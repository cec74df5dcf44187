// The lines in which the drivers report violations to the audit sink: a
// decimal event code, then fields separated by "|", ending with "\n".
//   100|mode|pattern|host   web request dropped by an address rule
//   101|mode|port|port      packet dropped by a port rule
//   102|host                web request dropped while the web restriction is on
//   200..204|*|file name    blocked setup start, creation, opening, deletion,
//                           access to a removable volume (NT file client)
// The mode is 1 when the rule came from the blocked list, 0 from the
// authorized list. The transport filter passes on its driver's lines as they are.
#pragma once

#include "common/strings.h"

#include <cstdint>
#include <string_view>

namespace Rules::Drivers {

// Packet filter events.
constexpr std::uint32_t kEventAddressRule = 100;
constexpr std::uint32_t kEventPortRule = 101;
constexpr std::uint32_t kEventInternetClosed = 102;
// NT file client events.
constexpr std::uint32_t kEventSetupBlocked = 200;
constexpr std::uint32_t kEventCreationBlocked = 201;
constexpr std::uint32_t kEventOpeningBlocked = 202;
constexpr std::uint32_t kEventDeletionBlocked = 203;
constexpr std::uint32_t kEventRemovableBlocked = 204;

// The mode field of events 100 and 101.
constexpr std::uint32_t kModeAuthorizedList = 0;
constexpr std::uint32_t kModeBlockedList = 1;

// The text fields (patterns, host names, file names) come from outside: a "|",
// carriage return, line feed or other control character in them becomes "?",
// so a field can neither split into two nor end the line early.

// "100|%u|%s|%s\n": mode, the address pattern compared last, the request's host.
Common::CAnsiString AddressEventLine(std::uint32_t mode, std::string_view pattern, std::string_view host);
// "101|%u|%hu|%hu\n": mode, the destination port twice.
Common::CAnsiString PortEventLine(std::uint32_t mode, std::uint16_t port);
// "102|%s\n": the request's host.
Common::CAnsiString InternetEventLine(std::string_view host);
// "%u|*|%s\n": one of the codes 200 to 204 and the file name.
Common::CAnsiString FileEventLine(std::uint32_t code, std::string_view fileName);

} // namespace Rules::Drivers
