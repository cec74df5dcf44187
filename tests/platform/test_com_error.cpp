// The text of a COM error: the system's text for the HRESULT, else a fallback.
#include "platform/base/com_error.h"

#include <gtest/gtest.h>

#include <string>

using namespace Platform;

TEST(ComError, TextOfTheHresult) {
    struct Case {
        HRESULT error;
        const char* text;
    };
    const Case cases[] = {
        {HResultFromWin32(5), "Access is denied."},
        {static_cast<HRESULT>(0x80040205u), "IDispatch error #5"},
        {static_cast<HRESULT>(0x8004FFFFu), "IDispatch error #65023"},
        {static_cast<HRESULT>(0x80041234u), "IDispatch error #4148"},
        {static_cast<HRESULT>(0x8ABC0001u), "Unknown error 0x8ABC0001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComError(c.error).ErrorMessage(), c.text) << std::hex << c.error;
}
