// Fresh random identifiers for the machine (the machine GUID and the like).
#pragma once

#include "platform/base/types.h"

namespace Platform {

// A 16-byte identifier in its usual record form.
struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};
};

constexpr DWORD RPC_S_OK = 0;

// Fills the record with a new random identifier (version 4, variant 10xx):
// RPC_S_OK, or the machine's code when the system's random source fails (the
// record is then left unchanged).
DWORD UuidCreate(GUID* uuid);

} // namespace Platform
