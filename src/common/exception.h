// The error family of the system: every failure travels as a CStructException
// with a title (its origin), a code, the trail of steps under way and a message.
#pragma once

#include "common/strings.h"
#include "platform/base/types.h"

#include <stdexcept>

namespace Common {

using Platform::DWORD;

class CStructException : public std::runtime_error {
public:
    CStructException(const char* title, DWORD code, CAnsiString message)
        : std::runtime_error(title != nullptr ? title : ""), code_(code), message_(std::move(message)) {}

    // Puts the formatted line, with a line feed, in front of the context.
    CStructException& AddContext(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // "%s ERROR:\n%s\nCode: %d (0x%08X)\n%s", or without the code line when it is 0.
    CAnsiString Report() const;

    const char* Title() const { return what(); }
    DWORD Code() const { return code_; }
    const CAnsiString& Context() const { return context_; }
    const CAnsiString& Message() const { return message_; }

private:
    DWORD code_;
    CAnsiString context_;
    CAnsiString message_;
};

// A machine error code with the machine's text for it.
class CSystemException : public CStructException {
public:
    explicit CSystemException(DWORD code);
};

// A processor fault, by its structured exception code.
class CWin32Exception : public CStructException {
public:
    explicit CWin32Exception(DWORD code);
};

// The text of a processor fault code; "Unknown exception" for codes not in the table.
const char* FaultMessage(DWORD code);

// Throws a CSystemException for the code with the context line "%s: %s." of label and action.
[[noreturn]] void RaiseSystemError(DWORD code, const char* label, const char* action);

// Throws a CSystemException for the code with the context line "File: %s %s." of action and path.
[[noreturn]] void RaiseFileError(DWORD code, const char* action, const char* path);

} // namespace Common
