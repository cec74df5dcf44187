#include "common/log.h"

#include "common/datetime.h"
#include "platform/base/journal.h"
#include "platform/files/files.h"
#include "platform/loader/version_resource.h"
#include "platform/threads/crash.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace Common {

namespace {

const char kTruncated[] = "\n\n*** LOG TRUNCATED ***\n";

// The crash handler writes the same one-line report as LogException, made
// here once for every code it knows.
void RegisterCrashReports() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (DWORD code : Platform::CrashCodes())
            Platform::SetCrashReport(code, OneLineReport(CWin32Exception(code)).str());
    });
}

} // namespace

CAnsiString OneLineReport(const CStructException& error) {
    CAnsiString report = error.Report();
    report.ReplaceChar('\n');
    return report;
}

CLogFile::~CLogFile() {
    CScopedLock guard(lock_);
    if (!open_)
        return;
    try {
        WriteLine(CAnsiString::Formatted("*** LOG END     *** %s", banner_.c_str()).str());
        if (Platform::CrashLogPath() == path_.str())
            Platform::SetCrashLogPath("");
    } catch (...) {
        // Ending the log never raises.
    }
}

void CLogFile::Open(const CAnsiString& path, BannerSource banner) {
    CScopedLock guard(lock_);
    path_ = path;
    detail_ = false;
    open_ = true;

    banner_ = CAnsiString();
    if (banner != nullptr) {
        try {
            banner_ = banner();
        } catch (...) {
            banner_ = CAnsiString();
        }
    }
    CAnsiString collapsed = banner_;
    if (collapsed.CollapseSpaces().IsEmpty())
        banner_ = Platform::ExecutablePath();

    RegisterCrashReports();
    Platform::InstallCrashHandler();
    Platform::SetCrashLogPath(path_.str());

    WriteLine(CAnsiString::Formatted("\n\n*** LOG STARTED *** %s", banner_.c_str()).str());
}

void CLogFile::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

void CLogFile::WriteFormatted(const char* format, va_list args) {
    CScopedLock guard(lock_);
    try {
        WriteLine(FormatV(format, args));
    } catch (...) {
    }
}

void CLogFile::Write(const char* text) {
    CScopedLock guard(lock_);
    WriteLine(text != nullptr ? text : "");
}

void CLogFile::Detail(const char* format, ...) {
    CScopedLock guard(lock_);
    if (!detail_)
        return;
    va_list args;
    va_start(args, format);
    WriteFormatted(format, args);
    va_end(args);
}

DWORD CLogFile::LogException(const CStructException& error) {
    CScopedLock guard(lock_);
    try {
        WriteLine(OneLineReport(error).str());
    } catch (...) {
    }
    return error.Code();
}

void CLogFile::SetDetail(bool on) {
    CScopedLock guard(lock_);
    detail_ = on;
}

void CLogFile::WriteLine(std::string_view message) {
    try {
        CTimeStamp stamp = CTimeStamp::Now();
        if (path_.IsEmpty())
            return;
        std::filesystem::path file(path_.str());

        std::string text;
        std::error_code error;
        auto size = std::filesystem::file_size(file, error);
        if (!error && size >= kSizeLimit) {
            // The full file becomes the one copy kept (a copy before it goes), so
            // that the lines before the restart are still there to read.
            std::filesystem::path copy = file;
            copy += kCopySuffix;
            std::filesystem::rename(file, copy, error);
            if (!error || std::filesystem::remove(file, error))
                text = kTruncated;
        }

        CAnsiString dateTime;
        int milliseconds = 0;
        try {
            dateTime = FormatDate(stamp.local, "MM/dd/yyyy") + " " + FormatTime(stamp.local, "HH:mm:ss");
            milliseconds = stamp.local.wMilliseconds;
        } catch (const CStructException&) {
            dateTime = "MM/dd/yyyy";
            milliseconds = 0;
        }
        text += CAnsiString::Formatted("[%s.%03d]\t", dateTime.c_str(), milliseconds).str();
        text.append(message);
        text += '\n';

        Platform::AppendToHostFile(file, text);
        if (Platform::RunsUnderSystemd())
            JournalLine(message);
    } catch (...) {
        // A line that cannot be written is lost; logging never raises.
    }
}

void CLogFile::JournalLine(std::string_view message, const std::vector<std::string>& fields) {
    const std::size_t start = message.find_first_not_of('\n');
    message = start == std::string_view::npos ? std::string_view() : message.substr(start);
    auto priority = Platform::JournalPriority::Info;
    if (message.starts_with("WARNING"))
        priority = Platform::JournalPriority::Warning;
    else if (message.starts_with("ERROR") || message.starts_with("WIN32 ERROR"))
        priority = Platform::JournalPriority::Error;
    Platform::SendToJournal(message, priority, fields);
}

void CLogFile::JournalViolation(std::int32_t category, std::uint32_t scope, std::string_view user,
                                std::string_view record) {
    CScopedLock guard(lock_);
    try {
        if (!open_ || !Platform::RunsUnderSystemd())
            return;
        const std::string text = "Violation of category " + std::to_string(category) + ", scope " +
                                 std::to_string(scope) + ", user " + std::string(user) + ": " +
                                 std::string(record);
        JournalLine(text, {"MORVIK_CATEGORY=" + std::to_string(category),
                           "MORVIK_SCOPE=" + std::to_string(scope), "MORVIK_USER=" + std::string(user)});
    } catch (...) {
    }
}

} // namespace Common
