// What the two file-protection clients share: the errors of their libraries,
// the access masks of the entry types, and the report of a file event.
#pragma once

#include "common/exception.h"
#include "common/log.h"
#include "drivers/audit_sink.h"

#include <cstdint>
#include <set>
#include <string_view>

namespace Rules::Drivers {

// A failing call of the file-protection library ("TARNEX" errors): -1 a session
// that is not valid (or the driver out of memory), -2 the NT library out of memory.
class CTarnexException : public Common::CStructException {
public:
    explicit CTarnexException(std::int32_t code);
};

// The same for the 9x library.
class CGellumException : public CTarnexException {
public:
    using CTarnexException::CTarnexException;
};

// The access mask each entry type (0 opening, 1 creation, 2 deletion, 3 setup,
// 4 removable media) asks the driver to stop.
std::uint32_t AccessMask9x(std::int32_t type);
std::uint32_t AccessMaskNt(std::int32_t type);

// The machine's driver-library password (secrets.ini [Secrets] DriverPassword).
Common::CAnsiString DriverPassword();

// Whether one of the patterns matches the file: its full name, or its file part
// as the system's full-path function gives it (the entries' patterns are full
// paths as often as file names). The NT client lets an opening or a setup
// access through when none does.
bool FilePatternMatches(const std::set<Common::CAnsiString, Common::CaseLess>& patterns,
                        std::string_view name);

// Reports a file event: a name that begins with "\" loses everything up to and
// including its first ":"; the line "code|*|name" goes to the log, then to the sink.
void ReportFileEvent(Common::CLogFile& log, _IDriverAudit& sink, std::uint32_t code, std::string_view name);

} // namespace Rules::Drivers
