// The address list of [Network] Addresses in machine.ini, as the MIB agent reads
// it and as rulesctl init checks it before writing it: entries separated by
// commas, spaces or tabs, each an IPv4 address in the strict dotted form that
// inet_pton takes (four decimal numbers of 0 to 255, no leading zeros, so
// "010.00.0.1" is refused), optionally followed by "/bits" (0 to 32) for its
// netmask. One parser for both, so that nothing init accepts is dropped later.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace InetMib1 {

struct AddressEntry {
    std::array<std::uint8_t, 4> address{}; // a.b.c.d
    int bits = -1;                         // -1: no "/bits"
};

// The entries of the list, empty ones (",,") skipped.
inline std::vector<std::string> SplitAddressList(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of(", \t", i);
        if (end == std::string::npos)
            end = text.size();
        if (end > i)
            entries.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return entries;
}

// One entry; false when it is not an address with an optional valid "/bits".
inline bool ParseAddressEntry(const std::string& entry, AddressEntry* parsed) {
    std::string address = entry.substr(0, entry.find('/'));
    in_addr bytes{};
    if (inet_pton(AF_INET, address.c_str(), &bytes) != 1)
        return false;
    AddressEntry result;
    std::memcpy(result.address.data(), &bytes.s_addr, 4); // network order
    if (address.size() < entry.size()) {
        std::string bits = entry.substr(address.size() + 1);
        if (bits.empty() || bits.size() > 2)
            return false;
        for (char c : bits)
            if (c < '0' || c > '9')
                return false;
        result.bits = std::stoi(bits);
        if (result.bits > 32)
            return false;
    }
    if (parsed != nullptr)
        *parsed = result;
    return true;
}

} // namespace InetMib1
