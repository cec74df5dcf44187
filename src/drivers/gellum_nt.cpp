/*
 * Holds a session with the NT library, adds file entries to it and handles the events the library
 * sends back. A non-null session_ marks the client as loaded. AddEntry passes the object itself as
 * the callback context; the callback for the entry's type hands the event to OnFileEvent, which
 * compares opening and setup events with patterns_ before reporting. Callbacks may run while the
 * caller's thread changes the patterns, so patternsLock_ guards every use of that set.
 */
#include "drivers/gellum_nt.h"

#include "common/list.h"
#include "drivers/file_protection.h"
#include "policies/categories.h"

#include <string>

namespace Rules::Drivers {

using Common::CAnsiString;
using Common::CStructException;

namespace {

// What the library sends with every entry and this module does not look at.
constexpr std::uint32_t kMode = 1;
constexpr std::uint32_t kQueue = 8;
constexpr std::uint32_t kTimeoutMs = 5000;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022u;

// The library's arguments do not tell the entry type, so each report code gets its own instance of
// the template. The context is the client that AddEntry passed.
template <std::uint32_t Code>
void Callback(const TNX_NAME* name, std::uint32_t /*access*/, std::uint32_t /*entry*/, std::uint32_t /*pid*/,
              std::uint32_t /*decides*/, std::uint32_t /*reserved*/, std::uint32_t* verdict, void* context) {
    if (context != nullptr)
        static_cast<CGellumNT*>(context)->OnFileEvent(Code, name, verdict);
}

// The callback and the report code of each entry type.
struct TypeInfo {
    TNX_CALLBACK callback;
    std::uint32_t code;
};
// AddEntry indexes this table with the entry type itself, so the rows must stay in the order of
// the type values; the codes follow no such order.
constexpr TypeInfo kTypes[] = {
    {&Callback<202>, 202}, // opening
    {&Callback<201>, 201}, // creation
    {&Callback<203>, 203}, // deletion
    {&Callback<200>, 200}, // setup
    {&Callback<204>, 204}, // removable media
};

} // namespace

CGellumNT::~CGellumNT() {
    if (session_ != nullptr) {
        try {
            // The library member is still alive here, because members are destroyed after the
            // destructor's body.
            Get(functions_.closeSession, "TNX_CloseSession")(session_);
        } catch (const CStructException&) {
        }
        session_ = nullptr;
    }
}

template <class Function>
Function CGellumNT::Get(Function& slot, const char* name) {
    if (slot == nullptr)
        slot = library_.GetFunctionAs<Function>(name);
    return slot;
}

void CGellumNT::Load() {
    if (session_ != nullptr)
        return;
    try {
        session_ = Get(functions_.registerSession, "TNX_RegisterSession")();
        if (session_ == nullptr)
            Log().Write("Can not load files driver.");
    } catch (CStructException& error) {
        error.AddContext("Loading files driver.");
        Log().LogException(error);
    }
}

void CGellumNT::Unload() {
    if (session_ == nullptr)
        return;
    try {
        // Needs the session, so it comes before the close.
        Clear();
        Get(functions_.closeSession, "TNX_CloseSession")(session_);
        // Reset only after the close has returned: if the call throws, the session stays set and a
        // later Unload or the destructor tries again.
        session_ = nullptr;
    } catch (CStructException& error) {
        error.AddContext("Unloading files driver.");
        Log().LogException(error);
    }
}

void CGellumNT::Clear() {
    ClearFlags();
    if (session_ != nullptr) {
        try {
            // Bounded: a library whose count does not fall after a deletion is not asked again.
            std::int32_t previous = INT32_MAX;
            while (true) {
                const std::int32_t count = Get(functions_.enumEntry, "TNX_EnumEntry")(session_);
                if (count <= 0) { // none left (0), or the library failed (-1, -2)
                    Log().Write("IFS NT Policies cleared");
                    break;
                }
                if (count >= previous) {
                    Log().Printf("IFS NT driver keeps %d entries.", static_cast<int>(count));
                    break;
                }
                previous = count;
                // Indexes start at 0, so the last entry goes first: a count of 2 deletes index 1,
                // then index 0.
                Get(functions_.deleteEntry, "TNX_DeleteEntry")(session_,
                                                               static_cast<std::uint32_t>(count - 1));
            }
        } catch (CStructException& error) {
            error.AddContext("Clearing files policies.");
            Log().LogException(error);
        }
    }
    // Patterns go after the entries, so callbacks that arrive during the removal can still match.
    // This also runs without a session or after a library error.
    std::lock_guard<std::mutex> guard(patternsLock_);
    patterns_.clear();
}

void CGellumNT::AddEntry(std::int32_t type, const CAnsiString& patterns, const CAnsiString& exclusions) {
    if (type < kFileTypeOpening || type > kFileTypeRemovable)
        return;
    // Only these two types are filtered in OnFileEvent. Their patterns are stored before the entry
    // exists, because its callback may fire as soon as the library has it.
    if (type == kFileTypeOpening || type == kFileTypeSetup) {
        Common::CMyList<CAnsiString> items;
        patterns.Split("|", items);
        std::lock_guard<std::mutex> guard(patternsLock_);
        items.ForEach([this](const CAnsiString& item) { patterns_.insert(item); });
    }
    if (type == kFileTypeRemovable)
        SetRemovableProtection();
    // Without a session the patterns and the removable flag are still kept; only the library call
    // is left out.
    if (session_ == nullptr)
        return;
    try {
        const std::u16string list = Common::Utf8ToUtf16(patterns.str());
        const std::u16string excluded = Common::Utf8ToUtf16(exclusions.str());
        static const std::u16string everyProgram = u"*";
        const auto bytes = [](const std::u16string& text) {
            // The library takes lengths in bytes, two for each UTF-16 unit: "*" counts as 2.
            return static_cast<std::uint32_t>(text.size() * 2);
        };
        // The last argument comes back as the callback context, so this object must outlive the
        // entries that carry it.
        const std::int32_t result = Get(functions_.addEntry, "TNX_AddEntry")(
            session_, AccessMaskNt(type), list.data(), bytes(list), excluded.data(), bytes(excluded),
            everyProgram.data(), bytes(everyProgram), 0, 0, 0, 0, 0, 0, 0, 0, kMode, kQueue, kTimeoutMs,
            kStatusAccessDenied, kTypes[type].callback, this);
        if (result == -1 || result == -2)
            throw CTarnexException(result);
        LogNotices();
    } catch (CStructException& error) {
        error.AddContext("Add entry for files policy.");
        Log().LogException(error);
    }
}

void CGellumNT::LogNotices() {
    if (!functions_.noticesLookedUp) {
        // Set before the lookup, so a library without the function is asked only once; a null
        // pointer alone could not tell "absent" from "not yet looked up".
        functions_.noticesLookedUp = true;
        try {
            functions_.takeNotice = library_.GetFunctionAs<TNX_TakeNotice_t>("TNX_TakeNotice");
        } catch (const CStructException&) {
            // An older library without notices.
        }
    }
    if (functions_.takeNotice == nullptr)
        return;
    char notice[512];
    // Takes notices until none is left, so none waits for the next entry.
    while (functions_.takeNotice(session_, notice, sizeof notice) > 0)
        Log().Write(notice);
}

void CGellumNT::OnFileEvent(std::uint32_t code, const TNX_NAME* name, std::uint32_t* verdict) {
    std::string text;
    // Length is in bytes, so 10 bytes make 5 units, and the text needs no terminator. A missing
    // name leaves the text empty.
    if (name != nullptr && name->Buffer != nullptr)
        text = Common::Utf16ToUtf8(std::u16string_view(name->Buffer, name->Length / 2));
    if (code == 202 || code == 200) {
        bool matched = false;
        {
            // The lock covers only the match and is released before the report calls into the log
            // and the audit sink.
            std::lock_guard<std::mutex> guard(patternsLock_);
            matched = FilePatternMatches(patterns_, text);
        }
        if (!matched) {
            // A null verdict cannot be answered, but the event still goes unreported.
            if (verdict != nullptr)
                *verdict = TNX_VERDICT_ALLOW;
            return;
        }
    }
    // The verdict is left untouched here, so the library's own value stands.
    ReportFileEvent(Log(), AuditSink(), code, text);
}

} // namespace Rules::Drivers
