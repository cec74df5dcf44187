#include "platform/base/uuid.h"

#include "platform/base/errors.h"
#include "platform/base/random.h"

#include <cstring>

namespace Platform {

DWORD UuidCreate(GUID* uuid) {
    if (uuid == nullptr)
        return ERROR_INVALID_PARAMETER;
    unsigned char bytes[16];
    if (DWORD error = RandomBytes(bytes, sizeof bytes); error != ERROR_SUCCESS)
        return error;
    GUID made;
    std::memcpy(&made.Data1, bytes, 4);
    std::memcpy(&made.Data2, bytes + 4, 2);
    std::memcpy(&made.Data3, bytes + 6, 2);
    std::memcpy(made.Data4, bytes + 8, 8);
    made.Data3 = static_cast<WORD>((made.Data3 & 0x0FFF) | 0x4000);   // version 4: random
    made.Data4[0] = static_cast<BYTE>((made.Data4[0] & 0x3F) | 0x80); // variant 10xx
    *uuid = made;
    return RPC_S_OK;
}

} // namespace Platform
