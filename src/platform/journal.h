// The system journal: entries with fields of their own, sent when the process
// runs as a service of systemd.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The priorities of an entry (those of syslog).
enum class JournalPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when systemd started this process as (part of) a service: it gave it an
// invocation id or its notify socket. A program started from a shell is not.
bool RunsUnderSystemd();

// Sends one entry: MESSAGE, PRIORITY and SYSLOG_IDENTIFIER (the program's name),
// then the fields, each "NAME=value" (names in upper case, digits and "_").
// False when it was not sent. Never raises.
bool SendToJournal(std::string_view message, JournalPriority priority,
                   const std::vector<std::string>& fields = {});

// For tests: every entry goes to the sink (all its fields, MESSAGE first)
// instead of the journal, and RunsUnderSystemd() is true while one is set. An
// empty function ends that.
void SetJournalSink(std::function<void(const std::vector<std::string>&)> sink);

} // namespace Platform
