// The text log of the module: one line per event, "[MM/dd/yyyy HH:mm:ss.mmm]",
// a tab and the text. The file is opened, appended to and closed for every
// line; at the first line after it reaches 102400 bytes it starts again with a
// truncation mark, and the full file is kept as the one copy "<file>.1" (the
// copy before it is replaced), so that a flood of lines leaves the start and
// the package lines readable. When the process runs as a service of systemd,
// every line also goes to the journal (as it is, without the time stamp).
// Any thread may log; the log's lock is the innermost lock of the system.
#pragma once

#include "common/exception.h"
#include "common/strings.h"
#include "common/sync.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

class CLogFile {
public:
    // The identification of the program for the start and end lines, e.g.
    // Rules::ProgramBanner (the three values of the program's version block).
    using BannerSource = CAnsiString (*)();

    static constexpr std::size_t kSizeLimit = 102400;
    // Appended to the file's path: the copy of the full file.
    static constexpr const char* kCopySuffix = ".1";

    CLogFile() = default;
    // Writes the end line when the log was opened.
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Sets the path (a file path of this machine), turns detail off, builds the
    // banner from the source (when it yields only blanks or raises: the path
    // of the running program) and writes the start line. Also hands the path
    // to the crash handler, which writes the report of a processor fault here.
    void Open(const CAnsiString& path, BannerSource banner = nullptr);

    // One line each; never raise. The caller's text is written as it is, so a
    // "%" in a message stays. Nothing is written before Open.
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Write(const char* text);
    // Like Printf, but only while detail is on.
    void Detail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the exception's report as one line (line feeds become spaces);
    // returns the exception's code.
    DWORD LogException(const CStructException& error);
    // A violation that the audit recorded: to the journal only, when the process
    // runs under systemd, with MORVIK_CATEGORY, MORVIK_SCOPE and MORVIK_USER as
    // fields (the file has the driver's own line of it). Nothing before Open.
    void JournalViolation(std::int32_t category, std::uint32_t scope, std::string_view user,
                          std::string_view record);

    void SetDetail(bool on);
    bool IsDetail() const { return detail_; }
    const CAnsiString& Path() const { return path_; }
    const CAnsiString& Banner() const { return banner_; }

private:
    // Formats the arguments and writes them as one line, under the lock.
    void WriteFormatted(const char* format, va_list args);
    // Formats and appends one line; the caller holds the lock.
    void WriteLine(std::string_view message);
    // Sends one line to the journal, its priority from its start ("WARNING",
    // "ERROR", "WIN32 ERROR"), with the fields.
    static void JournalLine(std::string_view message, const std::vector<std::string>& fields = {});

    CAnsiString path_;
    CAnsiString banner_;
    bool detail_ = false;
    bool open_ = false;
    CCSSynchronizer lock_;
};

// The report of an exception on one line, as the log writes it.
CAnsiString OneLineReport(const CStructException& error);

} // namespace Common
