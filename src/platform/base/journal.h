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

// True when this process runs under systemd with its standard error in the
// journal (JOURNAL_STREAM names that stream), as a service's program does. A
// program started from a shell, or a child whose standard error goes to a file,
// is not.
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
