// The violations the agent recorded: the records of its audit files and of the
// reports it handed over that the agent core has not collected yet. Shared by
// `rulesctl violations` and `rulesctl status`.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace Rulesctl {

struct Violation {
    std::time_t when = 0; // the record's local time; 0 when it cannot be read
    std::string time;     // as recorded: MM/dd/yyyy HH:mm:ss
    std::string category; // the section: FILEOPENING, BLOCKEDPORTS, ...
    std::string user;
    std::string scope;  // "machine", "user", or the recorded number
    std::string detail; // the file, port or address
    std::string source; // the audit file or report it was read from
};

// Every violation, oldest first (records of one second keep their order).
// False with the reason when a file that holds them cannot be read (the
// reports are unpacked with the machine's archive password).
bool ReadViolations(std::vector<Violation>& violations, std::string& error);

// The violation as one line: "TIME  CATEGORY  USER (SCOPE)  DETAIL".
std::string ViolationLine(const Violation& violation);

} // namespace Rulesctl
