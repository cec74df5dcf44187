// The text log of the module: one line per event, "[MM/dd/yyyy HH:mm:ss.mmm]",
// a tab and the text. The file is opened, appended to and closed for every
// line; at the first line after it reaches 102400 bytes it is deleted and
// starts again with a truncation mark. Any thread may log; the log's lock is
// the innermost lock of the system.
#pragma once

#include "common/exception.h"
#include "common/strings.h"
#include "common/sync.h"

#include <cstddef>
#include <string_view>

namespace Common {

class CLogFile {
public:
    // The identification of the program for the start and end lines, e.g.
    // Rules::ProgramBanner (the three values of the program's version block).
    using BannerSource = CAnsiString (*)();

    static constexpr std::size_t kSizeLimit = 102400;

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

    void SetDetail(bool on);
    bool IsDetail() const { return detail_; }
    const CAnsiString& Path() const { return path_; }
    const CAnsiString& Banner() const { return banner_; }

private:
    // Formats the arguments and writes them as one line, under the lock.
    void WriteFormatted(const char* format, va_list args);
    // Formats and appends one line; the caller holds the lock.
    void WriteLine(std::string_view message);

    CAnsiString path_;
    CAnsiString banner_;
    bool detail_ = false;
    bool open_ = false;
    CCSSynchronizer lock_;
};

// The report of an exception on one line, as the log writes it.
CAnsiString OneLineReport(const CStructException& error);

} // namespace Common
