#include "platform/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

std::mutex sinkLock;
std::function<void(const std::vector<std::string>&)>& Sink() {
    static auto* sink = new std::function<void(const std::vector<std::string>&)>;
    return *sink;
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

bool RunsUnderSystemd() {
    {
        std::lock_guard<std::mutex> lock(sinkLock);
        if (Sink())
            return true;
    }
    return Set("INVOCATION_ID") || Set("NOTIFY_SOCKET");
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
