#include "agent/snmp.h"

#include "platform/base/time.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace Common {

namespace {

bool IsSeparator(char c) {
    return c == '.' || c == ',' || c == ' ' || c == '\t';
}

// A malloc'ed copy of the sub-identifiers; false when memory runs out.
bool CopyIds(const CSnmpOid& oid, AsnObjectIdentifier& out) {
    // The output is set to an empty identifier first, so it is valid to free after a failure as
    // well. An empty identifier counts as success and keeps the null array.
    out = {0, nullptr};
    if (oid.IsEmpty())
        return true;
    auto* ids = static_cast<std::uint32_t*>(std::malloc(oid.Length() * sizeof(std::uint32_t)));
    if (ids == nullptr)
        return false;
    for (std::size_t i = 0; i < oid.Length(); ++i)
        ids[i] = oid[i];
    out = {static_cast<std::uint32_t>(oid.Length()), ids};
    return true;
}

} // namespace

CSnmpOid::CSnmpOid(const AsnObjectIdentifier& oid) {
    if (oid.ids != nullptr)
        ids_.assign(oid.ids, oid.ids + oid.idLength);
}

bool CSnmpOid::StartsWith(const CSnmpOid& prefix) const {
    // The length test must come first, because std::equal reads as many elements from this
    // identifier as the prefix has. An identifier is a prefix of itself.
    return prefix.ids_.size() <= ids_.size() &&
           std::equal(prefix.ids_.begin(), prefix.ids_.end(), ids_.begin());
}

CAnsiString CSnmpOid::ToString() const {
    CAnsiString text;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (i > 0)
            text += '.';
        text += CAnsiString(static_cast<unsigned long>(ids_[i]));
    }
    return text;
}

CSnmpOid ParseOid(const char* text) {
    std::vector<std::uint32_t> ids;
    if (text == nullptr || *text == '\0')
        return CSnmpOid();
    const char* p = text;
    while (true) {
        std::uint64_t number = 0;
        // Once a piece meets a non-digit, the rest of it is skipped, digits included: "1.12a3.7"
        // gives 1, 12, 7. A trailing separator adds a zero, so "1." gives 1, 0.
        bool inNumber = true;
        for (; *p != '\0' && !IsSeparator(*p); ++p) {
            if (inNumber && *p >= '0' && *p <= '9')
                number = std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(*p - '0'),
                                                 std::numeric_limits<std::uint32_t>::max());
            else
                inNumber = false;
        }
        ids.push_back(static_cast<std::uint32_t>(number));
        if (*p == '\0')
            break;
        ++p; // the separator; a piece follows it, even an empty one
    }
    return CSnmpOid(std::move(ids));
}

const char* SnmpStatusMessage(std::int32_t status) {
    switch (status) {
    case 0:
        return "The agent reports that no errors occurred during transmission.";
    case 1:
        return "The agent could not place the results of the requested operation into a single SNMP message.";
    case 2:
        return "The requested operation identified an unknown variable.";
    case 3:
        return "The requested operation tried to change a variable but it specified either a syntax or value "
               "error.";
    case 4:
        return "The requested operation tried to change a variable that was not allowed to change according "
               "to "
               "the community profile of the variable.";
    case 5:
        return "An general error occurred during the requested operation.";
    default:
        return "Unknown exception";
    }
}

// The status is kept as an unsigned code, so whoever compares Code() with a status constant has to
// cast the constant the same way, as WalkIpAddresses does.
CSNMPException::CSNMPException(std::int32_t status)
    : CStructException("SNMP", static_cast<DWORD>(status), SnmpStatusMessage(status)) {}

CSnmpQuery::CSnmpQuery(CAnsiString libraryFile) : library_(std::move(libraryFile)) {}

// The body runs before library_ is destroyed, so bindings that the agent has filled are released
// while its DLL is still loaded.
CSnmpQuery::~CSnmpQuery() {
    FreeBindings();
}

void CSnmpQuery::FreeBindings() {
    for (std::uint32_t i = 0; i < bindings_.len; ++i)
        SnmpFreeVarBind(bindings_.list[i]);
    std::free(bindings_.list);
    // Resetting the list makes a second call harmless; SetOids and the destructor both call this
    // without checking first.
    bindings_ = {nullptr, 0};
}

bool CSnmpQuery::SetOids(const CMyList<CSnmpOid>& oids) {
    FreeBindings();
    std::vector<CSnmpOid> copies;
    oids.ForEach([&](const CSnmpOid& oid) { copies.push_back(oid); });
    if (copies.empty())
        return true;
    // The zeroed array gives each binding a null name until CopyIds fills it.
    auto* list = static_cast<SnmpVarBind*>(std::calloc(copies.size(), sizeof(SnmpVarBind)));
    if (list == nullptr)
        return false;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        list[i].value.asnType = ASN_NULL;
        if (!CopyIds(copies[i], list[i].name)) {
            // Only the bindings before i own an identifier; the one that failed was left empty by
            // CopyIds. bindings_ has not been touched since it was cleared, so the object stays
            // empty.
            for (std::size_t j = 0; j < i; ++j)
                SnmpFreeVarBind(list[j]);
            std::free(list);
            return false;
        }
    }
    bindings_ = {list, static_cast<std::uint32_t>(copies.size())};
    return true;
}

bool CSnmpQuery::Query() {
    // A failed initialisation leaves initialised_ at 0, so the next Query tries again. This step
    // comes before the test for bindings, so even a query without any loads the library.
    if (initialised_ == 0) {
        auto init = library_.GetFunctionAs<SnmpExtensionInitFunction>("SnmpExtensionInit");
        initialised_ = init(Platform::GetTickCount(), &trapEvent_, &supportedView_);
        if (initialised_ == 0)
            return false;
    }
    if (bindings_.len == 0)
        return false;
    auto query = library_.GetFunctionAs<SnmpExtensionQueryFunction>("SnmpExtensionQuery");
    errorStatus_ = 0;
    errorIndex_ = 0;
    int result = query(SNMP_PDU_GETNEXT, &bindings_, &errorStatus_, &errorIndex_);
    // The status is looked at before the result, so an agent that reports an error raises the
    // exception instead of returning a plain false. Both fields are cleared before the call, which
    // keeps an earlier error from being raised again.
    if (errorStatus_ != 0) {
        CSNMPException error(errorStatus_);
        error.AddContext("At index %d", errorIndex_);
        throw error;
    }
    return result != 0;
}

CSnmpOid CSnmpQuery::Name(std::size_t index) const {
    return index < bindings_.len ? CSnmpOid(bindings_.list[index].name) : CSnmpOid();
}

// The reference points into the binding itself: the next Query rewrites it and SetOids frees it,
// so use or copy the value before either. An index out of range gets a shared ASN_NULL value that
// lives until exit.
const AsnAny& CSnmpQuery::Value(std::size_t index) const {
    static const AsnAny kNull = [] {
        AsnAny value{};
        value.asnType = ASN_NULL;
        return value;
    }();
    return index < bindings_.len ? bindings_.list[index].value : kNull;
}

void WalkIpAddresses(CSnmpQuery& query, CMyList<CAnsiString>& addresses,
                     const std::function<void(CStructException&)>& onError) {
    const CSnmpOid column = ParseOid(kIpAddressColumn);
    try {
        CMyList<CSnmpOid> start;
        start.Add(column);
        if (!query.SetOids(start))
            return;
        CSnmpOid previous = column;
        while (query.Query()) {
            CSnmpOid name = query.Name(0);
            // Out of the column, or an agent that does not move forward.
            if (!name.StartsWith(column) || name <= previous)
                break;
            previous = name;
            const AsnAny& value = query.Value(0);
            // A row with another type or length is skipped without ending the walk, because
            // previous has already moved on to its name.
            if ((value.asnType == ASN_IPADDRESS || value.asnType == ASN_OCTETSTRING) &&
                value.asnValue.string.length == 4 && value.asnValue.string.stream != nullptr) {
                const std::uint8_t* b = value.asnValue.string.stream;
                addresses.Add(CAnsiString::Formatted("%d.%d.%d.%d", b[0], b[1], b[2], b[3]));
            }
        }
    } catch (CSNMPException& error) {
        // noSuchName past the last row: the table has ended.
        if (error.Code() != static_cast<DWORD>(SNMP_ERRORSTATUS_NOSUCHNAME) && onError)
            onError(error);
    } catch (CStructException& error) {
        // This takes the failures that are not an SNMP status, such as a missing library.
        // Addresses added before a failure stay in the list.
        if (onError)
            onError(error);
    }
}

void ReadIpAddresses(CMyList<CAnsiString>& addresses, const std::function<void(CStructException&)>& onError) {
    // The query object lives for this one call, so each call loads and initialises the agent anew
    // and releases it on return.
    CSnmpQuery query(kMibAgentLibrary);
    WalkIpAddresses(query, addresses, onError);
}

} // namespace Common
