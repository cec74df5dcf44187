// INETMIB1.DLL: the MIB extension agent, serving the IP address table of MIB-II
// (ipAddrTable, 1.3.6.1.2.1.4.20) to get and get-next requests.
//
// Each row is one IPv4 address of the machine, indexed by the address's four
// bytes: column 1 ipAdEntAddr (IpAddress), 2 ipAdEntIfIndex, 3 ipAdEntNetMask
// (IpAddress), 4 ipAdEntBcastAddr (always 1), 5 ipAdEntReasmMaxSize (65535).
// The addresses are read afresh for every request: from the key Addresses of the
// section [Network] of machine.ini in the machine root when that key is present
// (dotted addresses separated by commas or blanks, each optionally followed by
// "/bits" for its netmask; the interface index of an address is its position in
// the list), otherwise from the machine's interfaces (loopback included).
//
// Get-next walks the table column by column, each column in row order; past the
// last row of the last column the request fails with noSuchName (2) and the
// index of the binding, as an SNMPv1 agent reports the end of its view. See
// snmp_types.h for who allocates and frees what.
#include "inetmib1/address_list.h"
#include "inetmib1/snmp_types.h"
#include "platform/base/profile_text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define MIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ipAddrEntry; an instance is entry.column.a.b.c.d
constexpr std::array<std::uint32_t, 9> kEntry = {1, 3, 6, 1, 2, 1, 4, 20, 1};
constexpr std::uint32_t kColumns = 5;
constexpr std::size_t kInstanceLength = kEntry.size() + 1 + 4;

// The view this agent serves: ipAddrTable. The caller only reads it.
std::uint32_t g_viewIds[] = {1, 3, 6, 1, 2, 1, 4, 20};

std::atomic<std::uint32_t> g_initCalls{0};
std::atomic<std::uint32_t> g_queryCalls{0};

struct Row {
    std::array<std::uint8_t, 4> address{};
    std::int32_t ifIndex = 0;
    std::array<std::uint8_t, 4> netmask{};
};

std::string MachineIni() {
    const char* root = std::getenv("MORVIK_ROOT");
    std::string folder = root != nullptr && *root != '\0' ? root : "/var/lib/morvik";
    return folder + "/machine.ini";
}

std::shared_ptr<const Platform::ProfileView> ParsedFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Platform::ProfileView::Parse(text);
}

// [Network] Addresses of machine.ini, read by the rules of the machine's profile
// reader: that of the settings file it includes ([Include] File=) first.
// Nothing when the files, the section or the key are missing.
std::optional<std::string> ConfiguredAddresses() {
    auto machine = ParsedFile(MachineIni());
    if (machine == nullptr)
        return std::nullopt;
    std::string value;
    std::string included;
    if (machine->Value("Include", "File", included) && !included.empty() && included[0] == '/')
        if (auto settings = ParsedFile(included); settings && settings->Value("Network", "Addresses", value))
            return value;
    if (!machine->Value("Network", "Addresses", value))
        return std::nullopt;
    return value;
}

std::array<std::uint8_t, 4> Bytes(in_addr address) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.s_addr, 4); // network order: a.b.c.d
    return bytes;
}

std::array<std::uint8_t, 4> MaskOfBits(unsigned bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
            static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
}

// The rows of a configured list; entries that are no dotted address (or carry a
// bad "/bits") are left out (rulesctl init refuses them with the same parser).
std::vector<Row> ParseConfigured(const std::string& text) {
    std::vector<Row> rows;
    std::int32_t position = 0;
    for (const std::string& entry : InetMib1::SplitAddressList(text)) {
        InetMib1::AddressEntry parsed;
        if (!InetMib1::ParseAddressEntry(entry, &parsed))
            continue;
        Row row;
        row.address = parsed.address;
        row.netmask = MaskOfBits(parsed.bits >= 0 ? static_cast<unsigned>(parsed.bits)
                                                  : (row.address[0] == 127 ? 8u : 24u));
        row.ifIndex = ++position;
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> InterfaceRows() {
    std::vector<Row> rows;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return rows;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        Row row;
        row.address = Bytes(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            row.netmask = Bytes(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
        row.ifIndex = static_cast<std::int32_t>(if_nametoindex(entry->ifa_name));
        rows.push_back(row);
    }
    freeifaddrs(list);
    return rows;
}

// The table in index order, one row per address (the first one seen wins).
std::vector<Row> Table() {
    auto configured = ConfiguredAddresses();
    std::vector<Row> rows = configured ? ParseConfigured(*configured) : InterfaceRows();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row& a, const Row& b) { return a.address == b.address; }),
               rows.end());
    return rows;
}

using Oid = std::vector<std::uint32_t>;

Oid Instance(std::uint32_t column, const Row& row) {
    Oid oid(kEntry.begin(), kEntry.end());
    oid.push_back(column);
    oid.insert(oid.end(), row.address.begin(), row.address.end());
    return oid;
}

bool OwnsIpAddress(AsnAny& value, const std::array<std::uint8_t, 4>& bytes) {
    auto* stream = static_cast<std::uint8_t*>(std::malloc(4));
    if (stream == nullptr)
        return false;
    std::memcpy(stream, bytes.data(), 4);
    value.asnType = ASN_IPADDRESS;
    value.asnValue.string = {stream, 4, 1};
    return true;
}

// The value of a column of a row; false when memory runs out.
bool ColumnValue(std::uint32_t column, const Row& row, AsnAny& value) {
    value = AsnAny{};
    switch (column) {
    case 1:
        return OwnsIpAddress(value, row.address);
    case 2:
        value.asnType = ASN_INTEGER;
        value.asnValue.number = row.ifIndex;
        return true;
    case 3:
        return OwnsIpAddress(value, row.netmask);
    case 4:
        value.asnType = ASN_INTEGER;
        value.asnValue.number = 1; // broadcasts use all ones in the host part
        return true;
    default:
        value.asnType = ASN_INTEGER;
        value.asnValue.number = 65535;
        return true;
    }
}

// The instance that answers the request: the exact one for get, the first one
// after the name for get-next. Nothing when there is none.
std::optional<std::pair<std::uint32_t, const Row*>> Answer(std::uint8_t type, const Oid& name,
                                                           const std::vector<Row>& rows) {
    for (std::uint32_t column = 1; column <= kColumns; ++column)
        for (const Row& row : rows) {
            Oid instance = Instance(column, row);
            if (type == SNMP_PDU_GET ? instance == name : instance > name)
                return std::make_pair(column, &row);
        }
    return std::nullopt;
}

} // namespace

MIB_EXPORT int SnmpExtensionInit(std::uint32_t /*upTimeReference*/, void** trapEvent,
                                 AsnObjectIdentifier* supportedView) {
    ++g_initCalls;
    if (trapEvent != nullptr)
        *trapEvent = nullptr; // this agent sends no traps
    if (supportedView != nullptr)
        *supportedView = {static_cast<std::uint32_t>(std::size(g_viewIds)), g_viewIds};
    return 1;
}

MIB_EXPORT int SnmpExtensionQuery(std::uint8_t requestType, SnmpVarBindList* bindings,
                                  std::int32_t* errorStatus, std::int32_t* errorIndex) {
    ++g_queryCalls;
    if (bindings == nullptr || errorStatus == nullptr || errorIndex == nullptr ||
        (bindings->list == nullptr && bindings->len != 0))
        return 0;
    if (requestType != SNMP_PDU_GET && requestType != SNMP_PDU_GETNEXT)
        return 0;
    for (std::uint32_t i = 0; i < bindings->len; ++i)
        if (bindings->list[i].name.ids == nullptr && bindings->list[i].name.idLength != 0)
            return 0;

    *errorStatus = SNMP_ERRORSTATUS_NOERROR;
    *errorIndex = 0;
    const std::vector<Row> rows = Table();

    // Every answer is made first, so that an error leaves the bindings untouched.
    std::vector<SnmpVarBind> answers(bindings->len);
    auto fail = [&](std::uint32_t made, std::int32_t status, std::uint32_t index) {
        for (std::uint32_t j = 0; j < made; ++j)
            SnmpFreeVarBind(answers[j]);
        *errorStatus = status;
        *errorIndex = static_cast<std::int32_t>(index);
        return 1;
    };
    for (std::uint32_t i = 0; i < bindings->len; ++i) {
        const AsnObjectIdentifier& asked = bindings->list[i].name;
        Oid name(asked.ids, asked.ids + asked.idLength);
        auto answer = Answer(requestType, name, rows);
        if (!answer)
            return fail(i, SNMP_ERRORSTATUS_NOSUCHNAME, i + 1);
        auto* ids = static_cast<std::uint32_t*>(std::malloc(kInstanceLength * sizeof(std::uint32_t)));
        if (ids == nullptr)
            return fail(i, SNMP_ERRORSTATUS_GENERR, i + 1);
        Oid instance = Instance(answer->first, *answer->second);
        std::copy(instance.begin(), instance.end(), ids);
        answers[i].name = {static_cast<std::uint32_t>(kInstanceLength), ids};
        if (!ColumnValue(answer->first, *answer->second, answers[i].value)) {
            SnmpFreeOid(answers[i].name);
            return fail(i, SNMP_ERRORSTATUS_GENERR, i + 1);
        }
    }
    for (std::uint32_t i = 0; i < bindings->len; ++i) {
        SnmpFreeVarBind(bindings->list[i]);
        bindings->list[i] = answers[i];
    }
    return 1;
}

// For tests: how often each export was called in this process.
MIB_EXPORT void InetMibCallCounts(std::uint32_t* initCalls, std::uint32_t* queryCalls) {
    if (initCalls != nullptr)
        *initCalls = g_initCalls.load();
    if (queryCalls != nullptr)
        *queryCalls = g_queryCalls.load();
}
