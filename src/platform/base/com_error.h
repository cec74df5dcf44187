// The COM error the machine's component calls raise: an HRESULT and the text
// the system gives for it.
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <string>

namespace Platform {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// An HRESULT for a machine error code (FACILITY_WIN32), as HRESULT_FROM_WIN32.
constexpr HRESULT HResultFromWin32(DWORD code) {
    return code == 0 || (code & 0x80000000u) != 0 ? static_cast<HRESULT>(code)
                                                  : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

class ComError {
public:
    explicit ComError(HRESULT error) : error_(error) {}

    HRESULT Error() const { return error_; }

    // The system's text for the HRESULT without its trailing line end; for one
    // the system has no text for, "IDispatch error #%d" (the HRESULT minus
    // 0x80040200) for 0x80040200 to 0x8004FFFF, else "Unknown error 0x%0lX".
    std::string ErrorMessage() const;

private:
    HRESULT error_;
};

// Raises the COM error of a failed result (below 0); hands back any other.
inline HRESULT CheckResult(HRESULT result) {
    if (result < 0)
        throw ComError(result);
    return result;
}

} // namespace Platform
