// A recording stand-in for both file-protection libraries, built as
// fakes/libtarnex.so and fakes/libgellum.so: every call becomes a line of the
// journal, the answers come from sequences the test sets, and an entry's
// callback can be called as the library would.
#include "tarnex/tarnex.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps the names unmangled so they can be looked up by plain name, and default
// visibility exports them even if the build hides other symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// What TNX_AddEntry was given for one accepted entry; the context is handed back to the callback
// without being looked at.
struct Entry {
    TNX_CALLBACK callback = nullptr;
    void* context = nullptr;
};

// The lock guards all three containers, since the library functions may be called from other
// threads than the test's.
struct Fake {
    std::mutex lock;
    std::vector<std::string> journal;
    std::map<std::string, std::vector<int>> answers;
    std::vector<Entry> entries;
};

// This has internal linkage, so each of the two built libraries owns a separate Fake: answers set
// in one are not seen by the other, and each has its own journal.
Fake& The() {
    static Fake fake;
    return fake;
}

// Takes the lock itself. The mutex is not recursive, so a caller must not already hold it.
void Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(The().lock);
    The().journal.push_back(line);
}

// The next answer of a sequence (its last one repeats); fallback when unset.
int Answer(const char* key, int fallback) {
    std::lock_guard<std::mutex> guard(The().lock);
    auto found = The().answers.find(key);
    if (found == The().answers.end() || found->second.empty())
        return fallback;
    const int value = found->second.front();
    // With the sequence 1, 0 the first call gets 1 and every later one 0, because the last value
    // is never erased.
    if (found->second.size() > 1)
        found->second.erase(found->second.begin());
    return value;
}

// The length is in bytes, so 6 bytes give three characters. A null text is fine with length 0, as
// nothing is read then. Units outside ASCII become "?" to keep the journal plain.
std::string Narrow(const char16_t* text, uint32_t bytes) {
    std::string out;
    for (uint32_t i = 0; i < bytes / 2; ++i)
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

// A non-null handle that is never dereferenced here; callers only need to tell it from the null of
// a refused registration.
TNX_SESSION const kSession = reinterpret_cast<TNX_SESSION>(0x5E55);

} // namespace

// Entry indexes start again at 0 afterwards, so an index kept from before no longer names the same
// callback.
FAKE_EXPORT void Fake_Reset() {
    std::lock_guard<std::mutex> guard(The().lock);
    The().journal.clear();
    The().answers.clear();
    The().entries.clear();
}

FAKE_EXPORT void Fake_Set(const char* key, const int* values, int count) {
    std::lock_guard<std::mutex> guard(The().lock);
    // Replaces any earlier sequence under the key. A count of 0 leaves an empty one, which Answer
    // treats as unset.
    The().answers[key].assign(values, values + count);
}

// The journal's lines, each ended by "\n"; the length it needs.
FAKE_EXPORT uint32_t Fake_Journal(char* buffer, uint32_t size) {
    // Reading does not clear the journal. A first call with a null buffer gives the size to
    // allocate, ending zero included: a lone "AIInit" line needs 8. A smaller buffer gets a cut
    // but terminated text.
    std::lock_guard<std::mutex> guard(The().lock);
    std::string text;
    for (const std::string& line : The().journal)
        text += line + "\n";
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, size, "%s", text.c_str());
    }
    return static_cast<uint32_t>(text.size() + 1);
}

// Calls the callback of an entry with the name; returns the verdict word after it.
FAKE_EXPORT uint32_t Fake_Call(uint32_t entry, const char* name) {
    // The entry is copied under the lock and called after its release, because the callback may
    // call back into functions here that take the same lock and would then hang.
    Entry target;
    {
        std::lock_guard<std::mutex> guard(The().lock);
        if (entry >= The().entries.size())
            return 0xFFFFFFFFu;
        target = The().entries[entry];
    }
    // Each byte becomes one 16-bit unit with no UTF-8 decoding, so names should be ASCII. The
    // record's length is in bytes without a terminator: four characters give 8. It points into
    // this string, so it is valid only during the call.
    std::u16string wide;
    for (const char* c = name; *c != '\0'; ++c)
        wide += static_cast<char16_t>(static_cast<unsigned char>(*c));
    TNX_NAME record{static_cast<uint32_t>(wide.size() * 2), wide.data()};
    // Starts as a refusal, so a callback that leaves the verdict untouched is seen as refusing.
    uint32_t verdict = TNX_VERDICT_REFUSE;
    target.callback(&record, TNX_ACCESS_OPEN, entry, 0, 1, 0, &verdict, target.context);
    return verdict;
}

// --- TARNEX.DLL -------------------------------------------------------------------

FAKE_EXPORT TNX_SESSION TNX_RegisterSession(void) {
    Record("TNX_RegisterSession");
    return Answer("register", 1) != 0 ? kSession : nullptr;
}

FAKE_EXPORT int32_t TNX_CloseSession(TNX_SESSION) {
    Record("TNX_CloseSession");
    return 0;
}

FAKE_EXPORT int32_t TNX_EnumEntry(TNX_SESSION) {
    Record("TNX_EnumEntry");
    return Answer("enum", 0);
}

// Only journalled: the stored entry stays, so Fake_Call still reaches its callback, and the "enum"
// answers do not go down.
FAKE_EXPORT int32_t TNX_DeleteEntry(TNX_SESSION, uint32_t index) {
    Record("TNX_DeleteEntry " + std::to_string(index));
    return 0;
}

FAKE_EXPORT int32_t TNX_AddEntry(TNX_SESSION, uint32_t access, const char16_t* patterns,
                                 uint32_t patternsLength, const char16_t* exclusions,
                                 uint32_t exclusionsLength, const char16_t* processes,
                                 uint32_t processesLength, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3,
                                 uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t mode,
                                 uint32_t queue, uint32_t timeout, uint32_t deniedStatus,
                                 TNX_CALLBACK callback, void* context) {
    // Large enough for the longest case: eleven numbers of 10 digits, one of 8 hex digits, eleven
    // spaces and the ending zero make 130.
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%u %u %u %u %u %u %u %u %u %u %u %X", r0, r1, r2, r3, r4, r5, r6,
                  r7, mode, queue, timeout, deniedStatus);
    Record("TNX_AddEntry " + std::to_string(access) + " [" + Narrow(patterns, patternsLength) + "] [" +
           Narrow(exclusions, exclusionsLength) + "] [" + Narrow(processes, processesLength) + "] " +
           numbers);
    const int result = Answer("add", 0);
    // A negative answer stands for a refused entry, which is not stored. Indexes for Fake_Call
    // therefore count accepted entries, not calls: after answers -1 and 0, the second call's entry
    // has index 0.
    if (result >= 0) {
        std::lock_guard<std::mutex> guard(The().lock);
        The().entries.push_back({callback, context});
    }
    return result;
}

// --- Gellum.dll ---------------------------------------------------------------------

FAKE_EXPORT int32_t AIInit(void) {
    Record("AIInit");
    return Answer("init", 1);
}

FAKE_EXPORT int32_t AIActivate(const char* password) {
    Record(std::string("AIActivate ") + password);
    return Answer("activate", 1);
}

FAKE_EXPORT void AIDeInit(void) {
    Record("AIDeInit");
}

// Count and result have separate keys, and the count is written even when the result is set to a
// failure.
FAKE_EXPORT int32_t AIGetNumEntries(uint32_t* count, const char* password) {
    Record(std::string("AIGetNumEntries ") + password);
    *count = static_cast<uint32_t>(Answer("count", 0));
    return Answer("countResult", 1);
}

FAKE_EXPORT int32_t AIRemoveEntry(uint32_t index, const char* password) {
    Record("AIRemoveEntry " + std::to_string(index) + " " + password);
    return 1;
}

// Shares the "add" key with TNX_AddEntry, but has no callback to keep, so nothing added here can
// be reached through Fake_Call.
FAKE_EXPORT int32_t AIAddEntry(const char* patterns, const char* exclusions, const char* programs,
                               const char* programExclusions, const char* password, int32_t r0,
                               uint32_t access, int32_t r1, int32_t r2, int32_t r3, int32_t r4,
                               int32_t enabled, int32_t r5) {
    // Seven signed numbers of up to 11 characters, one unsigned of 10, seven spaces and the ending
    // zero make 95, so another number needs a larger buffer.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%d %u %d %d %d %d %d %d", r0, access, r1, r2, r3, r4, enabled,
                  r5);
    Record(std::string("AIAddEntry [") + patterns + "] [" + exclusions + "] [" + programs + "] [" +
           programExclusions + "] " + password + " " + numbers);
    return Answer("add", 0);
}
