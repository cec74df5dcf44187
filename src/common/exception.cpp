#include "common/exception.h"

#include "platform/base/errors.h"

#include <cstdarg>
#include <cstdio>

namespace Common {

CStructException& CStructException::AddContext(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CAnsiString line(FormatV(format, args));
    va_end(args);
    context_ = line + "\n" + context_;
    return *this;
}

CAnsiString CStructException::Report() const {
    if (code_ != 0)
        return CAnsiString::Formatted("%s ERROR:\n%s\nCode: %d (0x%08X)\n%s", Title(), context_.c_str(),
                                      static_cast<int>(code_), code_, message_.c_str());
    return CAnsiString::Formatted("%s ERROR:\n%s\n%s", Title(), context_.c_str(), message_.c_str());
}

CSystemException::CSystemException(DWORD code)
    : CStructException("SYSTEM", code,
                       code == 0 ? CAnsiString() : CAnsiString(Platform::SystemMessage(code))) {}

CWin32Exception::CWin32Exception(DWORD code) : CStructException("WIN32", code, FaultMessage(code)) {}

const char* FaultMessage(DWORD code) {
    switch (code) {
    case 0x80000002:
        return "The thread tried to read or write data that is misaligned on hardware that does not provide "
               "alignment. For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on "
               "4-byte boundaries, and so on.";
    case 0x80000003:
        return "A breakpoint was encountered.";
    case 0x80000004:
        return "A trace trap or other single-instruction mechanism signaled that one instruction has been "
               "executed.";
    case 0xC0000005:
        return "The thread tried to read from or write to a virtual address for which it does not have the "
               "appropriate access.";
    case 0xC0000006:
        return "The thread tried to access a page that was not present, and the system was unable to load "
               "the "
               "page. For example, this exception might occur if a network connection is lost while running "
               "a "
               "program over the network.";
    case 0xC0000008:
        return "The thread used a handle to a kernel object that was invalid (probably because it had been "
               "closed.)";
    case 0xC000001D:
        return "The thread tried to execute an invalid instruction.";
    case 0xC0000025:
        return "The thread tried to continue execution after a noncontinuable exception occurred.";
    case 0xC0000026:
        return "An exception handler returned an invalid disposition to the exception dispatcher. "
               "Programmers "
               "using a high-level language such as C should never encounter this exception.";
    case 0xC000008C:
        return "The thread tried to access an array element that is out of bounds and the underlying "
               "hardware "
               "supports bounds checking.";
    case 0xC000008D:
        return "One of the operands in a floating-point operation is denormal. A denormal value is one that "
               "is "
               "too small to represent as a standard floating-point value.";
    case 0xC000008E:
        return "The thread tried to divide a floating-point value by a floating-point divisor of zero.";
    case 0xC000008F:
        return "The result of a floating-point operation cannot be represented exactly as a decimal "
               "fraction.";
    case 0xC0000090:
        return "This exception represents any floating-point exception not included in this list.";
    case 0xC0000091:
        return "The exponent of a floating-point operation is greater than the magnitude allowed by the "
               "corresponding type.";
    case 0xC0000092:
        return "The stack overflowed or underflowed as the result of a floating-point operation.";
    case 0xC0000093:
        return "The exponent of a floating-point operation is less than the magnitude allowed by the "
               "corresponding type.";
    case 0xC0000094:
        return "The thread tried to divide an integer value by an integer divisor of zero.";
    case 0xC0000095:
        return "The result of an integer operation caused a carry out of the most significant bit of the "
               "result.";
    case 0xC0000096:
        return "The thread tried to execute an instruction whose operation is not allowed in the current "
               "machine mode.";
    case 0xC00000FD:
        return "The thread used up its stack.";
    default:
        return "Unknown exception";
    }
}

void RaiseSystemError(DWORD code, const char* label, const char* action) {
    CSystemException error(code);
    error.AddContext("%s: %s.", label != nullptr ? label : "", action != nullptr ? action : "");
    throw error;
}

void RaiseFileError(DWORD code, const char* action, const char* path) {
    CSystemException error(code);
    error.AddContext("File: %s %s.", action != nullptr ? action : "", path != nullptr ? path : "");
    throw error;
}

} // namespace Common
