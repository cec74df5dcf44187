#include "platform/machine/users.h"

#include <pwd.h>

#include <charconv>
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
    return MachineSidPrefix() + "-" + std::to_string(1000ull + uid);
}

std::string CurrentUserSid() {
    return UserSid(static_cast<unsigned>(geteuid()));
}

std::optional<std::string> UserNameOfSid(const std::string& sid) {
    const std::string prefix = MachineSidPrefix() + "-";
    if (sid.size() <= prefix.size() || sid.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    unsigned long long rid = 0;
    const char* end = sid.data() + sid.size();
    auto [stop, error] = std::from_chars(sid.data() + prefix.size(), end, rid);
    if (error != std::errc() || stop != end || rid < 1000 || rid - 1000 > 0xFFFFFFFEull)
        return std::nullopt;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(static_cast<uid_t>(rid - 1000), &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

} // namespace Platform
