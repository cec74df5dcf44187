// TARNEX.DLL: sessions of entry tables, enforced by the backend that machine.ini
// [Drivers] Files names (see tarnex.h).
#include "tarnex/tarnex.h"

#include "tarnex/protection.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

// Keeps a table of entries per session and lets one of three backends act on it. Registration
// picks the backend, starts it and only then publishes the session in the one process-wide library
// object; each later call looks its handle up there and works on a shared reference. With the
// simulated backend, a presented access comes back through the control socket, is matched against
// the table and put to the entries' callbacks. With fanotify, changes to the table are followed by
// a refresh of the backend. Closing first withdraws the handle, then stops the backend, and last
// empties the table.
#define TARNEX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace FileProtection;

struct TNX_SESSION_OBJECT {
    EntryTable table;
    std::unique_ptr<Backend> backend; // set once the session is registered
    std::mutex noticeLock;
    std::deque<std::string> notices;
    bool noneNoted = false;

    void Notice(std::string text) {
        std::fprintf(stderr, "TARNEX: %s\n", text.c_str());
        std::lock_guard<std::mutex> guard(noticeLock);
        notices.push_back(std::move(text));
    }
};

namespace {

// Applies to each list by itself: exactly 16777216 bytes still pass, and one entry may bring three
// such lists.
constexpr std::uint32_t kMaxListBytes = 16u * 1024 * 1024;

// The live sessions; a handle is checked against them before every use.
struct Library {
    SimServer server{"tarnex"};
    std::mutex lock;
    std::map<TNX_SESSION, std::shared_ptr<TNX_SESSION_OBJECT>> sessions;

    ~Library() {
        // Unloaded or exiting with sessions open: nothing stays marked.
        std::map<TNX_SESSION, std::shared_ptr<TNX_SESSION_OBJECT>> left;
        {
            std::lock_guard<std::mutex> guard(lock);
            left.swap(sessions);
        }
        for (auto& [handle, session] : left)
            session->backend->Stop();
    }
};

Library& TheLibrary() {
    static Library library;
    return library;
}

// The handle is only compared with the map's keys, never dereferenced, so a stale or null one
// gives null. The shared pointer returned keeps the object alive for the caller even if another
// thread closes the session meanwhile.
std::shared_ptr<TNX_SESSION_OBJECT> Find(TNX_SESSION handle) {
    Library& library = TheLibrary();
    std::lock_guard<std::mutex> guard(library.lock);
    auto it = library.sessions.find(handle);
    return it == library.sessions.end() ? nullptr : it->second;
}

// The simulated driver's answer for one session.
std::string DecideSimulated(TNX_SESSION_OBJECT& session, const FileAccess::Request& request) {
    if (request.pid == static_cast<std::uint32_t>(::getpid()))
        return "allowed"; // the agent's own process
    std::uint32_t access = FileAccess::AccessBits(request.kind);
    // The matches hold their own references to the entries, so a callback may change the table
    // while this loop runs. The first refusal ends it, and callbacks of later matches are not
    // called.
    for (const Match& match : session.table.Matching(access, request.name, request.pid)) {
        // Starts at refusal for each match, so an entry without a callback refuses, as does a
        // callback that leaves the word alone or sets anything but the allow value.
        std::uint32_t verdict = TNX_VERDICT_REFUSE;
        if (auto callback = reinterpret_cast<TNX_CALLBACK>(match.entry->callback)) {
            std::u16string text = Utf8ToUtf16(request.name);
            // The length is in bytes: the 8 characters of C:\A.TXT give 16. The buffer is a local
            // string, so a callback that needs the name later must copy it.
            TNX_NAME name{static_cast<std::uint32_t>(text.size() * 2), text.data()};
            callback(&name, access, match.index, request.pid, 1, 0, &verdict, match.entry->context);
        }
        if (verdict != TNX_VERDICT_ALLOW) {
            char answer[64];
            // Status in hexadecimal, index in decimal: status 0xC0000022 at index 2 gives "refused
            // C0000022 2".
            std::snprintf(answer, sizeof answer, "refused %X %u", match.entry->deniedStatus, match.index);
            return answer;
        }
    }
    return "allowed";
}

// A list argument as text: 0 or a TNX_ERROR_* code.
int32_t ReadList(const char16_t* text, uint32_t bytes, std::string* out) {
    // Size is tested first, so an oversized list reports the memory code even when its pointer is
    // null or its length odd. A null pointer with length 0 is an empty list.
    if (bytes > kMaxListBytes)
        return TNX_ERROR_MEMORY;
    if (bytes % 2 != 0 || (text == nullptr && bytes != 0))
        return TNX_ERROR_SESSION;
    *out = text == nullptr ? std::string() : Utf16ToUtf8(text, bytes / 2);
    return 0;
}

} // namespace

TARNEX_EXPORT TNX_SESSION TNX_RegisterSession(void) {
    auto session = std::make_shared<TNX_SESSION_OBJECT>();
    auto handle = session.get();
    Library& library = TheLibrary();
    std::string error;
    session->backend = MakeBackend(
        {session->table, library.server, handle,
         [handle](const FileAccess::Request& request) { return DecideSimulated(*handle, request); }},
        &error);
    if (!session->backend) {
        std::fprintf(stderr, "TARNEX: %s.\n", error.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(library.lock);
    library.sessions[handle] = std::move(session);
    return handle;
}

TARNEX_EXPORT int32_t TNX_CloseSession(TNX_SESSION handle) {
    Library& library = TheLibrary();
    std::shared_ptr<TNX_SESSION_OBJECT> session;
    {
        std::lock_guard<std::mutex> guard(library.lock);
        auto it = library.sessions.find(handle);
        if (it == library.sessions.end())
            return TNX_ERROR_SESSION;
        session = std::move(it->second);
        library.sessions.erase(it);
    }
    session->backend->Stop();
    session->table.Clear();
    return 0;
}

TARNEX_EXPORT int32_t TNX_EnumEntry(TNX_SESSION handle) {
    auto session = Find(handle);
    if (!session)
        return TNX_ERROR_SESSION;
    return static_cast<int32_t>(session->table.Count());
}

TARNEX_EXPORT int32_t TNX_DeleteEntry(TNX_SESSION handle, uint32_t index) {
    auto session = Find(handle);
    if (!session || !session->table.Remove(index))
        return TNX_ERROR_SESSION;
    session->backend->Removed();
    return 0;
}

TARNEX_EXPORT int32_t TNX_AddEntry(TNX_SESSION handle, uint32_t access, const char16_t* patterns,
                                   uint32_t patternsLength, const char16_t* exclusions,
                                   uint32_t exclusionsLength, const char16_t* processes,
                                   uint32_t processesLength, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t deniedStatus, TNX_CALLBACK callback, void* context) {
    auto session = Find(handle);
    if (!session)
        return TNX_ERROR_SESSION;
    std::string patternText, exclusionText, processText;
    for (auto [text, bytes, out] : {std::tuple{patterns, patternsLength, &patternText},
                                    std::tuple{exclusions, exclusionsLength, &exclusionText},
                                    std::tuple{processes, processesLength, &processText}})
        if (int32_t error = ReadList(text, bytes, out); error != 0)
            return error;
    auto entry = std::make_shared<Entry>();
    entry->access = access;
    entry->patterns.Assign(SplitList(patternText, "|"));
    entry->exclusions.Assign(SplitList(exclusionText, "|"));
    auto programs = SplitList(processText, "|");
    entry->allProcesses =
        programs.empty() || std::find(programs.begin(), programs.end(), "*") != programs.end();
    entry->processes.Assign(programs);
    entry->deniedStatus = deniedStatus;
    entry->callback = reinterpret_cast<void*>(callback);
    entry->context = context;
    auto index = static_cast<int32_t>(session->table.Add(std::move(entry)));
    session->backend->Added();
    for (auto& text : session->backend->TakeNotices())
        session->Notice(std::move(text));
    if (!session->backend->Enforces() && !std::exchange(session->noneNoted, true))
        session->Notice("Files=none: entries are kept but nothing is enforced.");
    return index;
}

TARNEX_EXPORT int32_t TNX_TakeNotice(TNX_SESSION handle, char* buffer, uint32_t size) {
    auto session = Find(handle);
    if (!session)
        return TNX_ERROR_SESSION;
    for (auto& text : session->backend->TakeNotices())
        session->Notice(std::move(text));
    std::lock_guard<std::mutex> guard(session->noticeLock);
    if (session->notices.empty() || buffer == nullptr || size == 0)
        return 0;
    std::string text = std::move(session->notices.front());
    session->notices.pop_front();
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}
