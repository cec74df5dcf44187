#include "platform/users.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Platform {

namespace {

// The text that identifies this host: /etc/machine-id, else the host name.
std::string MachineIdentity() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (in)
        std::getline(in, id);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
        id.pop_back();
    if (!id.empty())
        return id;
    // Zero-filled and passed as one byte shorter, so the name stays terminated even when
    // gethostname cuts it off.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return host;
    return "localhost";
}

// FNV-1a, 32 bits, started from a seed so that one text gives several numbers.
std::uint32_t Fnv1a(const std::string& text, std::uint32_t seed) {
    std::uint32_t hash = 2166136261u ^ seed;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

const std::string& MachineSidPrefix() {
    // The static is set up once, on first use and by one thread; a host name changed later is not
    // noticed until the process restarts.
    static const std::string prefix = [] {
        std::string identity = MachineIdentity();
        std::ostringstream text;
        text << "S-1-5-21-" << Fnv1a(identity, 0x5a17u) << '-' << Fnv1a(identity, 0x3c91u) << '-'
             << Fnv1a(identity, 0x7e05u);
        return text.str();
    }();
    return prefix;
}

} // namespace

std::string UserSid(unsigned uid) {
    // Uid 1000 ends in 2000. The 64-bit sum keeps large uids from wrapping.
    return MachineSidPrefix() + "-" + std::to_string(1000ull + uid);
}

std::string CurrentUserSid() {
    return UserSid(static_cast<unsigned>(geteuid()));
}

} // namespace Platform
