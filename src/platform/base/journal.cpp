#include "platform/base/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

std::mutex sinkLock;
std::function<void(const std::vector<std::string>&)>& Sink() {
    static auto* sink = new std::function<void(const std::vector<std::string>&)>;
    return *sink;
}

// systemd's way of saying so: JOURNAL_STREAM holds "DEVICE:INODE" of the
// stream it connected standard error to. A child whose standard error goes
// elsewhere (a test's file, a terminal) inherits the variable but not the stream.
bool StandardErrorIsTheJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace

bool RunsUnderSystemd() {
    {
        std::lock_guard<std::mutex> lock(sinkLock);
        if (Sink())
            return true;
    }
    return StandardErrorIsTheJournal();
}

bool SendToJournal(std::string_view message, JournalPriority priority,
                   const std::vector<std::string>& fields) {
    try {
        std::vector<std::string> entry;
        entry.reserve(fields.size() + 3);
        entry.push_back("MESSAGE=" + std::string(message));
        entry.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
        entry.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
        entry.insert(entry.end(), fields.begin(), fields.end());
        {
            std::lock_guard<std::mutex> lock(sinkLock);
            if (Sink()) {
                Sink()(entry);
                return true;
            }
        }
        std::vector<iovec> parts;
        parts.reserve(entry.size());
        for (std::string& field : entry)
            parts.push_back(iovec{field.data(), field.size()});
        return ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
    } catch (...) {
        return false;
    }
}

void SetJournalSink(std::function<void(const std::vector<std::string>&)> sink) {
    std::lock_guard<std::mutex> lock(sinkLock);
    Sink() = std::move(sink);
}

} // namespace Platform
