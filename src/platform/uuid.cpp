#include "platform/uuid.h"

#include "platform/errors.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Platform {

namespace {

// Fills the bytes from the kernel's random source, or from /dev/urandom where
// the call is missing. 0 or errno.
int RandomBytes(unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = getrandom(bytes + done, count - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno != ENOSYS)
            return errno;
        break;
    }
    if (done == count)
        return 0;
    std::FILE* source = std::fopen("/dev/urandom", "rbe");
    if (source == nullptr)
        return errno != 0 ? errno : EIO;
    std::size_t read = std::fread(bytes + done, 1, count - done, source);
    std::fclose(source);
    return read == count - done ? 0 : EIO;
}

} // namespace

DWORD UuidCreate(GUID* uuid) {
    if (uuid == nullptr)
        return ERROR_INVALID_PARAMETER;
    unsigned char bytes[16];
    if (int error = RandomBytes(bytes, sizeof bytes); error != 0)
        return ErrorFromErrno(error);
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
