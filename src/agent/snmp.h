// Queries of the MIB extension agent (INETMIB1.DLL), loaded and called directly,
// without an SNMP service: object identifiers, the query object, the SNMP
// exception, and the walk of the IP address table that gives the machine's
// IPv4 addresses.
#pragma once

#include "common/exception.h"
#include "common/list.h"
#include "common/runtime_library.h"
#include "common/strings.h"
#include "inetmib1/snmp_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace Common {

// The extension agent's file and the address column of its IP address table.
inline constexpr const char* kMibAgentLibrary = "INETMIB1.DLL";
inline constexpr const char* kIpAddressColumn = "1.3.6.1.2.1.4.20.1.1";

// An object identifier that owns its sub-identifiers, so that lists can hold
// copies of it (the agent's AsnObjectIdentifier only points at its array).
class CSnmpOid {
public:
    CSnmpOid() = default;
    CSnmpOid(std::initializer_list<std::uint32_t> ids) : ids_(ids) {}
    explicit CSnmpOid(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}
    // A copy of the agent's identifier (empty when its array is null).
    explicit CSnmpOid(const AsnObjectIdentifier& oid);

    std::size_t Length() const { return ids_.size(); }
    bool IsEmpty() const { return ids_.empty(); }
    std::uint32_t operator[](std::size_t i) const { return ids_[i]; }
    const std::vector<std::uint32_t>& Ids() const { return ids_; }

    // True when this identifier begins with every sub-identifier of the prefix.
    bool StartsWith(const CSnmpOid& prefix) const;
    // "1.3.6.1"; empty for an empty identifier.
    CAnsiString ToString() const;

    friend bool operator==(const CSnmpOid&, const CSnmpOid&) = default;
    // Lexicographic order of the sub-identifiers, the order of a MIB walk.
    friend auto operator<=>(const CSnmpOid& a, const CSnmpOid& b) { return a.ids_ <=> b.ids_; }

private:
    std::vector<std::uint32_t> ids_;
};

// Splits the text at ".", "," and blanks and reads each piece as a decimal
// number (a non-digit ends a piece's number; an empty piece is 0; a number above
// 4294967295 is taken as that). An empty or null text gives an empty identifier.
CSnmpOid ParseOid(const char* text);

// The text for an SNMP error status; "Unknown exception" for a status outside 0 to 5.
const char* SnmpStatusMessage(std::int32_t status);

// An SNMP error status reported by the agent: title "SNMP", the status as code.
class CSNMPException : public CStructException {
public:
    explicit CSNMPException(std::int32_t status);
};

// One query object of the extension agent, used by one thread.
class CSnmpQuery {
public:
    // Nothing is loaded until the first Query.
    explicit CSnmpQuery(CAnsiString libraryFile);
    // Frees every binding and the array, then the library.
    ~CSnmpQuery();
    CSnmpQuery(const CSnmpQuery&) = delete;
    CSnmpQuery& operator=(const CSnmpQuery&) = delete;

    // Frees the current bindings, then makes one binding per identifier, in list
    // order, each with a copy of the identifier and an empty value. False (and no
    // bindings) when memory for one of them runs out.
    bool SetOids(const CMyList<CSnmpOid>& oids);

    // Initialises the agent on first use (with the tick count as its up-time
    // reference; false when that fails), then runs one get-next request over all
    // bindings: the agent replaces each binding's identifier by the next one in
    // its MIB and fills its value. False when there are no bindings or the agent
    // refuses the request. A non-zero error status raises CSNMPException with the
    // context "At index N". A missing library or export raises the library
    // exception.
    bool Query();

    std::size_t Count() const { return bindings_.len; }
    // The binding's identifier and value as the last query left them.
    CSnmpOid Name(std::size_t index) const;
    const AsnAny& Value(std::size_t index) const;

    bool IsInitialised() const { return initialised_ != 0; }
    std::int32_t ErrorStatus() const { return errorStatus_; }
    std::int32_t ErrorIndex() const { return errorIndex_; }

private:
    void FreeBindings();

    CRuntimeLibrary library_;
    void* trapEvent_ = nullptr;                     // from the agent's initialisation; unused
    AsnObjectIdentifier supportedView_{0, nullptr}; // the agent's own storage; unused
    int initialised_ = 0;
    std::int32_t errorStatus_ = 0;
    std::int32_t errorIndex_ = 0;
    SnmpVarBindList bindings_{nullptr, 0};
};

// Walks the address column of the agent's IP address table one get-next at a
// time, as long as the returned identifier stays in the column, and appends
// every 4-byte value as "%d.%d.%d.%d" to the addresses (in the table's order:
// ascending). The end of the agent's table ends the walk quietly. Any other
// failure (the library, an error status, an agent that does not move forward)
// ends the walk too, since asking again would ask the same question: the
// exception is handed to onError when one is given, never raised.
void WalkIpAddresses(CSnmpQuery& query, CMyList<CAnsiString>& addresses,
                     const std::function<void(CStructException&)>& onError = {});

// The same with a query object of its own on INETMIB1.DLL.
void ReadIpAddresses(CMyList<CAnsiString>& addresses,
                     const std::function<void(CStructException&)>& onError = {});

} // namespace Common
