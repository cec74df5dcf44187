#include "platform/base/com_error.h"

#include "platform/base/errors.h"

#include <cstdio>

namespace Platform {

std::string ComError::ErrorMessage() const {
    const auto code = static_cast<DWORD>(error_);
    // Errors of the machine travel as FACILITY_WIN32 HRESULTs.
    std::string text = SystemMessage((code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code);
    if (!text.empty()) {
        if (text.ends_with("\r\n"))
            text.resize(text.size() - 2);
        else if (text.ends_with('\n'))
            text.pop_back();
        return text;
    }
    char buffer[64];
    if (code >= 0x80040200u && code <= 0x8004FFFFu)
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    else
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
    return buffer;
}

} // namespace Platform
