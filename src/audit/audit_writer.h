// The audit writer: every violation a driver reports becomes a record line in
// the audit file of its category (Audit0.arl to Audit9.arl in the audit
// folder), for each scope the rule entries give it; from time to time the
// files are gathered into one report (Rules.arl), archived into the Caps folder
// for the agent core, announced to the agent core's window, and started empty.
//
// A record line is "user|scope|MM/dd/yyyy HH:mm:ss|detail" (CR LF), the detail
// being the last field of the driver's line. A record whose date, time and
// detail equal those of the last record written (in any file) is not written
// again, so one event gives at most one record per second.
//
// The writer knows nothing of the entry stores or the saved settings: what it
// needs of them it asks through IAuditLookups. Every operation runs under the
// lock given at construction (the engine lock in the agent), which it takes
// itself, so records are never written while the files are being rotated.
#pragma once

#include "common/file.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/sync.h"
#include "platform/base/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Rules {

using Common::CAnsiString;

// What the audit writer needs of the engine: look-ups over the entry stores,
// the category's message text and the logged-on user.
class IAuditLookups {
public:
    // The scope of the entry with this text in the store slot; 4 when none.
    virtual std::int32_t ScopeOfEntry(std::size_t slot, std::string_view text) = 0;
    // Bit n set when the slot holds an entry of scope n.
    virtual std::uint32_t ScopesInSlot(std::size_t slot) = 0;
    // The scope of the first Internet entry for the weekday (0 = Sunday) whose
    // hour range holds the hour, bounds included; 4 when none.
    virtual std::int32_t ScopeOfInternetEntry(int weekday, int hour) = 0;
    // The text of the first entry of the slot, in store order, whose pattern
    // matches the subject (a file name); empty when none does.
    virtual CAnsiString FirstEntryMatching(std::size_t slot, std::string_view subject) = 0;
    // The text shown to the user for a violation of the section; empty when none.
    virtual CAnsiString MessageOfSection(const CAnsiString& section) = 0;
    // The name of the logged-on user; empty before the first logon.
    virtual CAnsiString AuditUserName() = 0;

protected:
    ~IAuditLookups() = default;
};

class CAuditWriter {
public:
    // The file name of the report in the rules folder.
    static constexpr const char* kReportName = "Rules.arl";

    CAuditWriter(IAuditLookups& lookups, Common::CLogFile& log, Common::CSynchronizer& lock);
    virtual ~CAuditWriter() = default;
    CAuditWriter(const CAuditWriter&) = delete;
    CAuditWriter& operator=(const CAuditWriter&) = delete;

    // Records the driver's event text and returns the message for the user of
    // its category (empty when there is none, or the text has no category). A
    // write that the platform refuses on an open audit file raises the file
    // error; the message is then not looked up.
    CAnsiString AuditEvent(const CAnsiString& event);

    // Records every line of the text ("code|field|...", lines separated by line
    // feeds) and returns the category of the text: that of its last line with
    // one, 14 when none has. A closed audit file drops its records silently.
    std::int32_t RecordAuditEvents(std::string_view text);

    // Creates the audit folder and opens the ten audit files for appending. A
    // file that cannot be opened is logged and stays closed.
    void OpenAuditFiles();
    void CloseAuditFiles();

    // Gathers the audit files into the report, archives and announces it when
    // it holds at least one record, deletes the files it read and opens them
    // again. A file that cannot be read is logged and kept for the next pass.
    void RotateAuditLog();

    // Archives the report into the Caps folder (named after the agent id) and,
    // when the agent core's window exists, sends it the hand-over notice.
    void HandOverAuditReport();

    // Hands over, then deletes, a report that a rotation cut short (a killed
    // process) left in the rules folder: the audit files it was made of may
    // already be gone, so it is the only copy of their records. False when
    // there is none. The engine calls it as it starts, before anything empties
    // the rules folder; every rotation calls it first.
    bool HandOverLeftReport();

    // The date, time and detail part of the last record written.
    CAnsiString LastRecordText();

    // How long the hand-over notice may wait for the agent core's window.
    static constexpr unsigned kNoticeTimeoutMs = 10000;

protected:
    // Opens audit file `path` for reading into `file`; raises on failure. The
    // rotation's one way of reading an audit file (tests make it fail).
    virtual void OpenForReading(Common::CMyFile& file, const CAnsiString& path);

private:
    // Appends the section of audit file i to the report; the number of records.
    std::uint32_t CopySection(Common::CMyFile& report, std::size_t i, const CAnsiString& path);
    // The local time now, with its "MM/dd/yyyy HH:mm:ss" in stampText_.
    const Platform::SYSTEMTIME& Now();
    void WriteRecord(std::int32_t category, const CAnsiString& user, std::uint32_t scope,
                     const CAnsiString& text);

    IAuditLookups& lookups_;
    Common::CLogFile& log_;
    Common::CSynchronizer& lock_;
    std::array<Common::CMyFile, 10> files_;
    CAnsiString lastRecord_;
    std::int64_t stampSecond_ = 0;
    Platform::SYSTEMTIME stampLocal_{};
    CAnsiString stampText_;
};

} // namespace Rules
