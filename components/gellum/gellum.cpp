// Gellum.dll: the 9x family's file-protection library (see gellum.h).
#include "gellum/gellum.h"

#include "platform/base/text.h"
#include "platform/files/folders.h"
#include "platform/machine/profile.h"
#include "tarnex/protection.h"

#include <nettle/memops.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Keeps one process-wide table of access rules and, when the simulated backend is configured,
// answers access requests from it. Callers must run AIInit, then AIActivate with the machine's
// password; the table calls after that repeat the password and take the state's lock before
// touching anything. A new rule's text lists pass through Patterns and PatternOf, which turn
// folder tokens into real paths, before the entry joins the table. Requests arrive through the
// callback that AIInit registers with the server, and DecideSimulated matches them against that
// same table.
#define GELLUM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace FileProtection;

namespace {

struct Token {
    const char* text;
    int folder; // a shell folder id, or one of the three below
};

// FolderOf tests for these three before it asks for a shell folder, so their values must differ
// from every shell folder id used in the table below.
constexpr int kProgramFiles = 260;
constexpr int kCommonFiles = 259;
constexpr int kTemporary = 262;

// In the order they are tried.
constexpr Token kTokens[] = {
    {"(WIN)", Platform::CSIDL_WINDOWS},
    {"(SYS)", Platform::CSIDL_SYSTEM},
    {"(PROG)", kProgramFiles},
    {"(FONTS)", Platform::CSIDL_FONTS},
    {"(PROFILE)", Platform::CSIDL_PROFILE},
    {"(STARTUP)", Platform::CSIDL_STARTUP},
    {"(PROGRAMS)", Platform::CSIDL_PROGRAMS},
    {"(STARTMENU)", Platform::CSIDL_STARTMENU},
    {"(PERSONAL)", Platform::CSIDL_PERSONAL},
    {"(APPDATA)", Platform::CSIDL_APPDATA},
    {"(LAPPDATA)", Platform::CSIDL_LOCAL_APPDATA},
    {"(DESKTOPDIR)", Platform::CSIDL_DESKTOPDIRECTORY},
    {"(TEMPLATES)", Platform::CSIDL_TEMPLATES},
    {"(CSTARTUP)", Platform::CSIDL_COMMON_STARTUP},
    {"(CPROGRAMS)", Platform::CSIDL_COMMON_PROGRAMS},
    {"(CSTARTMENU)", Platform::CSIDL_COMMON_STARTMENU},
    {"(CDOCUMENTS)", Platform::CSIDL_COMMON_DOCUMENTS},
    {"(CAPPDATA)", Platform::CSIDL_COMMON_APPDATA},
    {"(CDESKTOPDIR)", Platform::CSIDL_COMMON_DESKTOPDIRECTORY},
    {"(CTEMPLATES)", Platform::CSIDL_COMMON_TEMPLATES},
    {"(COMMONFILES)", kCommonFiles},
    {"(TEMPORAL)", kTemporary},
};

std::string FolderOf(int id) {
    std::string folder;
    if (id == kProgramFiles)
        folder = Platform::GetProgramFilesDirectory();
    else if (id == kCommonFiles)
        folder = Platform::GetCommonFilesDirectory();
    else if (id == kTemporary)
        folder = Platform::GetTempPath();
    else
        folder = Platform::GetSpecialFolderPath(id, false);
    // Drops trailing backslashes because the text after a token normally brings its own:
    // "C:\WINDOWS\" becomes "C:\WINDOWS". The length limit keeps a drive root such as "C:\" whole.
    while (folder.size() > 3 && folder.back() == '\\')
        folder.pop_back();
    return folder;
}

// One item of a pattern list: the "?" suffix cut, a leading folder token replaced.
std::string PatternOf(std::string item) {
    item = item.substr(0, item.find('?'));
    // The upper-case copy serves only for matching; the result takes its characters from item at
    // the same positions, so both texts must stay equally long and every cut is made in both.
    std::string upper = Platform::Text::ToUpper(item);
    if (upper.rfind("(S_", 0) == 0) {
        upper.erase(1, 2); // the short form is the path itself on this machine
        item.erase(1, 2);
    }
    // The closing bracket is part of each token, so "(PROG)" does not match the start of
    // "(PROGRAMS)".
    for (const Token& token : kTokens) {
        std::string_view text = token.text;
        if (upper.compare(0, text.size(), text) != 0)
            continue;
        std::string rest;
        // Copies what is left without the token, wherever it occurs: "(WIN)\a(WIN)b" leaves "\ab",
        // which then follows the folder. Other tokens in the item stay as plain text.
        for (std::size_t at = 0; at < upper.size();) {
            if (upper.compare(at, text.size(), text) == 0) {
                at += text.size();
            } else {
                rest += item[at];
                ++at;
            }
        }
        return FolderOf(token.folder) + rest;
    }
    return item;
}

// A null list gives no patterns, and so does the exact text "No exclusion", compared with regard
// to case.
std::vector<std::string> Patterns(const char* list) {
    std::vector<std::string> out;
    if (list == nullptr || std::strcmp(list, "No exclusion") == 0)
        return out;
    for (auto& item : SplitList(list, ";|")) {
        std::string pattern = PatternOf(item);
        // An item can become empty only here, as "?3" does once its suffix is cut.
        if (!pattern.empty())
            out.push_back(std::move(pattern));
    }
    return out;
}

struct State {
    std::mutex lock;
    bool initialised = false;
    bool active = false;
    std::string password;
    EntryTable table;
    SimServer server{"gellum"};
    std::unique_ptr<Backend> backend; // set while initialised
    std::deque<std::string> notices;

    ~State() {
        std::lock_guard<std::mutex> guard(lock);
        if (backend)
            backend->Stop();
    }

    // Under the lock: what the backend has to say, kept for AITakeNotice.
    void CollectNotices() {
        if (!backend)
            return;
        for (auto& text : backend->TakeNotices()) {
            std::fprintf(stderr, "Gellum: %s\n", text.c_str());
            notices.push_back(std::move(text));
        }
    }
};

// Built on the first call, whichever export makes it; the language guarantees a single
// construction even when threads race.
State& TheState() {
    static State state;
    return state;
}

// An empty expected password matches nothing, so a machine without one cannot be activated.
// Lengths are compared first because memeql_sec reads the same number of bytes from both sides;
// its running time does not depend on where they differ.
bool SamePassword(const std::string& expected, const char* given) {
    if (given == nullptr || expected.empty() || std::strlen(given) != expected.size())
        return false;
    return memeql_sec(expected.data(), given, expected.size()) != 0;
}

// The driver-library password of the machine; empty when there is none.
std::string MachinePassword() {
    return Platform::MachineSecret("DriverPassword");
}

// Under the state's lock: activated, and the password is the one it was activated with.
bool Allowed(State& state, const char* password) {
    return state.active && SamePassword(state.password, password);
}

// Requests from this very process are allowed before the table is consulted. Otherwise the first
// match decides: a denied status of 0x1F in entry 2 gives "refused 1F 2", status in hexadecimal
// and index in decimal.
std::string DecideSimulated(State& state, const FileAccess::Request& request) {
    if (request.pid == static_cast<std::uint32_t>(::getpid()))
        return "allowed";
    auto matches = state.table.Matching(FileAccess::AccessBits(request.kind), request.name, request.pid);
    if (matches.empty())
        return "allowed";
    char answer[64];
    std::snprintf(answer, sizeof answer, "refused %X %u", matches.front().entry->deniedStatus,
                  matches.front().index);
    return answer;
}

} // namespace

GELLUM_EXPORT int32_t AIInit(void) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.initialised)
        return 1;
    std::string error;
    state.backend = MakeBackend(
        {state.table, state.server, &state,
         [&state](const FileAccess::Request& request) { return DecideSimulated(state, request); }},
        &error);
    if (!state.backend) {
        std::fprintf(stderr, "Gellum: %s.\n", error.c_str());
        return 0;
    }
    state.initialised = true;
    return 1;
}

GELLUM_EXPORT int32_t AIActivate(const char* password) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    std::string expected = MachinePassword();
    // A wrong password leaves an earlier activation in force; only the local copy of the secret is
    // wiped.
    if (!state.initialised || !SamePassword(expected, password)) {
        explicit_bzero(expected.data(), expected.size());
        return 0;
    }
    state.password = std::move(expected);
    state.active = true;
    return 1;
}

GELLUM_EXPORT void AIDeInit(void) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.backend) {
        state.backend->Stop();
        state.backend.reset();
    }
    state.notices.clear();
    state.initialised = state.active = false;
    explicit_bzero(state.password.data(), state.password.size());
    state.password.clear();
    state.table.Clear();
}

GELLUM_EXPORT int32_t AIGetNumEntries(uint32_t* count, const char* password) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (count == nullptr || !Allowed(state, password))
        return 0;
    *count = static_cast<uint32_t>(state.table.Count());
    return 1;
}

GELLUM_EXPORT int32_t AIRemoveEntry(uint32_t index, const char* password) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!Allowed(state, password) || !state.table.Remove(index))
        return 0;
    state.backend->Removed();
    return 1;
}

GELLUM_EXPORT int32_t AIAddEntry(const char* patterns, const char* exclusions, const char* programs,
                                 const char* programExclusions, const char* password, int32_t,
                                 uint32_t access, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!Allowed(state, password) || patterns == nullptr)
        return -1;
    auto entry = std::make_shared<Entry>();
    entry->access = access;
    entry->patterns.Assign(Patterns(patterns));
    entry->exclusions.Assign(Patterns(exclusions));
    auto included = Patterns(programs);
    entry->allProcesses =
        included.empty() || std::find(included.begin(), included.end(), "*") != included.end();
    entry->processes.Assign(included);
    // Program exclusions narrow "every program" no further here: the simulated
    // driver knows a program only by the pid it is given.
    (void)programExclusions;
    auto index = static_cast<int32_t>(state.table.Add(std::move(entry)));
    state.backend->Added();
    state.CollectNotices();
    return index;
}

GELLUM_EXPORT int32_t AITakeNotice(char* buffer, uint32_t size, const char* password) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!Allowed(state, password) || buffer == nullptr || size == 0)
        return 0;
    state.CollectNotices();
    if (state.notices.empty())
        return 0;
    std::string text = std::move(state.notices.front());
    state.notices.pop_front();
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}
