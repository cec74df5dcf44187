#include "audit/audit_writer.h"

#include "agent/archive.h"
#include "agent/layout.h"
#include "agent/products.h"
#include "agent/sysinfo.h"
#include "audit/hand_over.h"
#include "common/datetime.h"
#include "common/exception.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"
#include "platform/files/files.h"
#include "platform/machine/os_version.h"
#include "platform/messages/window.h"
#include "policies/categories.h"

#include <chrono>
#include <optional>
#include <vector>

namespace Rules {

using Common::CMyFile;
using Common::CScopedLock;
using Common::CStructException;

namespace {

// The store slot whose entries name the subject of a file event: setup 200,
// creation 201, opening 202, deletion 203.
std::optional<std::size_t> FileEventSlot(int code) {
    switch (code) {
    case 200:
        return StoreSlotOf(kCategorySetup);
    case 201:
        return StoreSlotOf(kCategoryFileCreation);
    case 202:
        return StoreSlotOf(kCategoryFileOpening);
    case 203:
        return StoreSlotOf(kCategoryFileDeletion);
    default:
        return std::nullopt;
    }
}

// The category of a file or removable-media event; none for other codes.
std::optional<std::int32_t> FileEventCategory(int code) {
    switch (code) {
    case 200:
        return kCategorySetup;
    case 201:
        return kCategoryFileCreation;
    case 202:
        return kCategoryFileOpening;
    case 203:
        return kCategoryFileDeletion;
    case 204:
        return kCategoryRemovable;
    default:
        return std::nullopt;
    }
}

// The fields of a line split at "|", empty ones dropped.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t bar = line.find('|', start);
        if (bar == std::string_view::npos)
            bar = line.size();
        if (bar > start)
            fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

int NumberOf(std::string_view field) {
    return CAnsiString(std::string(field)).ToInt();
}

// A text from outside as it may stand in a record line: control characters
// (a carriage return would start a new line in the file) become "?", and so
// does "|" in a field that is not the last (the detail, split from its event
// at "|", holds none), so that no text can add fields to the record.
CAnsiString RecordSafe(std::string_view text) {
    std::string safe(text);
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|')
            c = '?';
    return CAnsiString(std::move(safe));
}

CAnsiString AuditFileName(std::size_t i) {
    return CAnsiString::Formatted("Audit%zu.arl", i);
}

} // namespace

CAuditWriter::CAuditWriter(IAuditLookups& lookups, Common::CLogFile& log, Common::CSynchronizer& lock)
    : lookups_(lookups), log_(log), lock_(lock) {}

CAnsiString CAuditWriter::AuditEvent(const CAnsiString& event) {
    CScopedLock lock(lock_);
    const std::int32_t category = RecordAuditEvents(event);
    // A text without a category has no section, so no message either.
    if (category == kCategoryNone)
        return CAnsiString();
    try {
        return lookups_.MessageOfSection(AuditSectionNameOf(category));
    } catch (...) {
        return CAnsiString();
    }
}

std::int32_t CAuditWriter::RecordAuditEvents(std::string_view text) {
    CScopedLock lock(lock_);
    std::int32_t category = kCategoryNone;
    std::optional<std::int32_t> override;
    std::string_view subject;
    CAnsiString replacedSubject;
    std::optional<CAnsiString> user;
    const bool nt = Platform::IsNtFamily();
    std::vector<std::string_view> fields;

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        SplitFields(line, fields);
        if (fields.empty())
            continue;
        const int code = NumberOf(fields[0]);
        switch (fields.size()) {
        case 2:
            if (code == 102)
                category = kCategoryInternet;
            break;
        case 3:
            subject = nt ? fields[2] : fields[1];
            if (auto slot = FileEventSlot(code); nt && slot) {
                replacedSubject = lookups_.FirstEntryMatching(*slot, subject);
                subject = replacedSubject;
            }
            if (auto fileCategory = FileEventCategory(code))
                category = *fileCategory;
            break;
        case 4:
            subject = fields[2];
            if (code == 100)
                category = NumberOf(fields[1]) != 0 ? kCategoryBlockedIps : kCategoryAuthIps;
            else if (code == 101)
                category = NumberOf(fields[1]) != 0 ? kCategoryBlockedPorts : kCategoryAuthPorts;
            break;
        default:
            break;
        }
        if (category == kCategoryNone)
            continue;

        const Platform::SYSTEMTIME& now = Now();
        std::int32_t scope = kScopeUnassigned;
        if (category == kCategoryInternet)
            scope = lookups_.ScopeOfInternetEntry(now.wDayOfWeek, now.wHour);
        else if (auto slot = StoreSlotOf(category))
            scope = lookups_.ScopeOfEntry(*slot, subject);

        std::uint32_t bits = 0;
        if (scope == kScopeMachine || scope == kScopeUser) {
            bits = 1u << scope;
        } else if (scope == kScopeUnassigned && category == kCategoryBlockedPorts) {
            bits = lookups_.ScopesInSlot(*StoreSlotOf(kCategoryBlockedPorts));
            override = kCategoryAuthPorts;
        } else if (scope == kScopeUnassigned && category == kCategoryBlockedIps) {
            bits = lookups_.ScopesInSlot(*StoreSlotOf(kCategoryBlockedIps));
            override = kCategoryAuthIps;
        }

        if (bits != 0) {
            CAnsiString record = stampText_ + "|" + RecordSafe(fields.back());
            for (std::uint32_t n = 0; n < 32; ++n) {
                if ((bits & (1u << n)) == 0 || record == lastRecord_)
                    continue;
                lastRecord_ = record;
                if (!user)
                    user = RecordSafe(lookups_.AuditUserName());
                WriteRecord(category, *user, n, record);
            }
        }
        if (override)
            category = *override;
    }
    return category;
}

const Platform::SYSTEMTIME& CAuditWriter::Now() {
    // Records come in bursts: the local time and its text are made once a second.
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(Platform::CurrentTime().time_since_epoch()).count();
    if (second != stampSecond_ || stampText_.IsEmpty()) {
        Platform::GetLocalTime(stampLocal_);
        stampText_ =
            Common::FormatDate(stampLocal_, "MM/dd/yyyy") + " " + Common::FormatTime(stampLocal_, "HH:mm:ss");
        stampSecond_ = second;
    }
    return stampLocal_;
}

void CAuditWriter::WriteRecord(std::int32_t category, const CAnsiString& user, std::uint32_t scope,
                               const CAnsiString& text) {
    CMyFile& file = files_[static_cast<std::size_t>(category)];
    if (file.IsOpen())
        file.Printf("%s|%u|%s\n", user.c_str(), scope, text.c_str());
    log_.JournalViolation(category, scope, user.str(), text.str());
}

void CAuditWriter::OpenAuditFiles() {
    CScopedLock lock(lock_);
    const Common::CDirectory folder = AuditFolder();
    try {
        folder.CreateTree();
    } catch (CStructException& error) {
        error.AddContext("Creating audit directory.");
        log_.LogException(error);
        return;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        try {
            files_[i].Open(folder.Combine(AuditFileName(i)), CMyFile::AccessWrite);
            files_[i].Seek(0, CMyFile::FromEnd);
        } catch (CStructException& error) {
            files_[i].Close();
            error.AddContext("Initializing audit log %s.", AuditFileName(i).c_str());
            log_.LogException(error);
        }
    }
}

void CAuditWriter::CloseAuditFiles() {
    CScopedLock lock(lock_);
    for (CMyFile& file : files_)
        file.Close();
}

void CAuditWriter::OpenForReading(CMyFile& file, const CAnsiString& path) {
    file.Open(path, CMyFile::AccessRead);
}

std::uint32_t CAuditWriter::CopySection(CMyFile& report, std::size_t i, const CAnsiString& path) {
    CMyFile audit;
    OpenForReading(audit, path);
    report.Printf("[%s]\n", kAuditSectionNames[i]);
    std::uint32_t count = 0;
    while (!audit.AtEnd()) {
        CAnsiString piece = audit.ReadUntil("\r\n");
        if (!piece.IsEmpty())
            report.Printf("%u=%s\n", count++, piece.c_str());
    }
    report.Printf("\n");
    return count;
}

void CAuditWriter::RotateAuditLog() {
    CScopedLock lock(lock_);
    CloseAuditFiles();
    const CAnsiString reportPath = RulesFolder().Combine(kReportName);
    CMyFile report;
    try {
        RulesFolder().CreateTree();
        // An old report that stays would have this one appended to it; its
        // records may be nowhere else.
        HandOverLeftReport();
        if (!Platform::DeleteFile(reportPath.str())) {
            const DWORD code = Platform::GetLastError();
            if (code != Platform::ERROR_FILE_NOT_FOUND && code != Platform::ERROR_PATH_NOT_FOUND)
                Common::RaiseFileError(code, "Deleting file.", reportPath.c_str());
        }
        report.Open(reportPath, CMyFile::AccessWrite);
        report.Printf("%s", GuidHeaderText().c_str());
        CAnsiString computer;
        try {
            computer = Common::CSysInfo::Instance().GetComputerName();
        } catch (CStructException& error) {
            log_.LogException(error);
        }
        report.Printf("PC=%s\n\n", computer.c_str());

        const Common::CDirectory folder = AuditFolder();
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const CAnsiString path = folder.Combine(AuditFileName(i));
            try {
                if (folder.Exists(AuditFileName(i)))
                    total += CopySection(report, i, path);
                files_[i].Close();
                if (!Platform::DeleteFile(path.str())) {
                    const DWORD code = Platform::GetLastError();
                    if (code != Platform::ERROR_FILE_NOT_FOUND)
                        Common::RaiseFileError(code, "Deleting file.", path.c_str());
                }
            } catch (CStructException& error) {
                files_[i].Close();
                error.AddContext("Reading audit log %s.", path.c_str());
                log_.LogException(error);
            }
        }
        report.Close();
        if (total > 0)
            HandOverAuditReport();
    } catch (CStructException& error) {
        report.Close();
        error.AddContext("Making audit log.");
        log_.LogException(error);
    }
    Platform::DeleteFile(reportPath.str());
    OpenAuditFiles();
}

void CAuditWriter::HandOverAuditReport() {
    CScopedLock lock(lock_);
    try {
        const CAnsiString archive =
            Archive(RulesFolder().Combine(kReportName), GetAgentId(), ".arl", CAnsiString(), false);
        log_.Printf("Audit report handed over as %s.", archive.c_str());
    } catch (CStructException& error) {
        error.AddContext("Compressing audit file.");
        log_.LogException(error);
    }

    const CAnsiString windowClass = ProductWindowClass(kProductAgentCore);
    Platform::HWND core = Platform::FindWindow(windowClass.c_str(), nullptr);
    if (core == nullptr)
        return;
    HandOverNotice notice;
    notice.product = kProductRules;
    notice.folder = CapsFolder().Path();
    notice.mask = "*.arl";
    HandOverBlock block = PackHandOverNotice(notice);
    Platform::COPYDATASTRUCT data;
    data.dwData = kHandOverDataId;
    data.cbData = static_cast<DWORD>(block.size());
    data.lpData = block.data();
    // Sent under the engine lock: a hung agent core must not hold the engine.
    Platform::DWORD_PTR answer = 0;
    if (Platform::SendMessageTimeout(core, Platform::WM_COPYDATA, 0,
                                     reinterpret_cast<Platform::LPARAM>(&data), Platform::SMTO_ABORTIFHUNG,
                                     kNoticeTimeoutMs, &answer) == 0) {
        Common::CSystemException error(Platform::GetLastError());
        error.AddContext("Notifying the agent core.");
        log_.LogException(error);
    }
}

bool CAuditWriter::HandOverLeftReport() {
    CScopedLock lock(lock_);
    const CAnsiString reportPath = RulesFolder().Combine(kReportName);
    const DWORD attributes = Platform::GetFileAttributes(reportPath.str());
    if (attributes == Platform::INVALID_FILE_ATTRIBUTES ||
        (attributes & Platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    log_.Write("Handing over the audit report that an interrupted rotation left.");
    HandOverAuditReport();
    Platform::DeleteFile(reportPath.str());
    return true;
}

CAnsiString CAuditWriter::LastRecordText() {
    CScopedLock lock(lock_);
    return lastRecord_;
}

} // namespace Rules
