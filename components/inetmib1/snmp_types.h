// The records that the MIB extension agent (INETMIB1.DLL) and its caller pass
// between them: object identifiers, values, variable bindings and binding lists,
// and the two functions the agent exports.
//
// Memory rules. Everything the records point at is allocated with malloc and
// freed with free, on both sides:
// - The caller allocates each binding's identifier array (name.ids) and owns the
//   bindings, the array of bindings and everything they point at; it frees them
//   with SnmpFreeVarBind when it is done.
// - On a successful request the agent replaces each binding's name by a fresh
//   identifier it allocated, freeing the old array, and replaces the value: it
//   frees what the old value owned (SnmpFreeAny) and fills in the new one; an
//   octet string it returns is malloc'ed and marked dynamic.
// - When the agent reports an error status it leaves every binding as it was.
// - The supported view returned by SnmpExtensionInit points at the agent's own
//   storage: the caller neither changes nor frees it.
#pragma once

#include <cstdint>
#include <cstdlib>

// Value types: the BER tags of SNMPv1.
constexpr std::uint8_t ASN_INTEGER = 0x02;
constexpr std::uint8_t ASN_OCTETSTRING = 0x04;
constexpr std::uint8_t ASN_NULL = 0x05;
constexpr std::uint8_t ASN_OBJECTIDENTIFIER = 0x06;
constexpr std::uint8_t ASN_IPADDRESS = 0x40;
constexpr std::uint8_t ASN_COUNTER32 = 0x41;
constexpr std::uint8_t ASN_GAUGE32 = 0x42;
constexpr std::uint8_t ASN_TIMETICKS = 0x43;

// Request types.
constexpr std::uint8_t SNMP_PDU_GET = 0xA0;
constexpr std::uint8_t SNMP_PDU_GETNEXT = 0xA1;

// Error statuses of SNMPv1.
constexpr std::int32_t SNMP_ERRORSTATUS_NOERROR = 0;
constexpr std::int32_t SNMP_ERRORSTATUS_TOOBIG = 1;
constexpr std::int32_t SNMP_ERRORSTATUS_NOSUCHNAME = 2;
constexpr std::int32_t SNMP_ERRORSTATUS_BADVALUE = 3;
constexpr std::int32_t SNMP_ERRORSTATUS_READONLY = 4;
constexpr std::int32_t SNMP_ERRORSTATUS_GENERR = 5;

struct AsnObjectIdentifier {
    std::uint32_t idLength; // count of sub-identifiers
    std::uint32_t* ids;     // malloc'ed array of idLength sub-identifiers; null when empty
};

struct AsnOctetString {
    std::uint8_t* stream;
    std::uint32_t length;
    std::int32_t dynamic; // non-zero: stream is malloc'ed and owned by the value
};

struct AsnAny {
    std::uint8_t asnType; // one of the ASN_ tags above
    union {
        std::int32_t number;        // ASN_INTEGER
        std::uint32_t unsigned32;   // ASN_COUNTER32, ASN_GAUGE32, ASN_TIMETICKS
        AsnOctetString string;      // ASN_OCTETSTRING, ASN_IPADDRESS (4 bytes, network order)
        AsnObjectIdentifier object; // ASN_OBJECTIDENTIFIER
    } asnValue;
};

struct SnmpVarBind {
    AsnObjectIdentifier name;
    AsnAny value;
};

struct SnmpVarBindList {
    SnmpVarBind* list;
    std::uint32_t len;
};

// The agent's exports. Both return non-zero on success.
// SnmpExtensionInit(up-time reference in ms, trap event out, supported view out)
using SnmpExtensionInitFunction = int (*)(std::uint32_t, void**, AsnObjectIdentifier*);
// SnmpExtensionQuery(request type, bindings, error status out, error index out):
// zero when the request itself is refused (null arguments, a request type the
// agent does not serve); otherwise non-zero, with the SNMP error status and the
// 1-based index of the binding it concerns (0 when none).
using SnmpExtensionQueryFunction = int (*)(std::uint8_t, SnmpVarBindList*, std::int32_t*, std::int32_t*);

// Frees the identifier's array and empties it.
inline void SnmpFreeOid(AsnObjectIdentifier& oid) {
    std::free(oid.ids);
    oid.ids = nullptr;
    oid.idLength = 0;
}

// Frees what the value owns and makes it ASN_NULL.
inline void SnmpFreeAny(AsnAny& value) {
    if ((value.asnType == ASN_OCTETSTRING || value.asnType == ASN_IPADDRESS) && value.asnValue.string.dynamic)
        std::free(value.asnValue.string.stream);
    else if (value.asnType == ASN_OBJECTIDENTIFIER)
        SnmpFreeOid(value.asnValue.object);
    value = AsnAny{};
    value.asnType = ASN_NULL;
}

inline void SnmpFreeVarBind(SnmpVarBind& binding) {
    SnmpFreeOid(binding.name);
    SnmpFreeAny(binding.value);
}
