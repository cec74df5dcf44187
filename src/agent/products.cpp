#include "agent/products.h"

#include "agent/layout.h"
#include "common/exception.h"
#include "common/ini.h"
#include "common/registry.h"
#include "platform/base/random.h"
#include "platform/base/time.h"
#include "platform/base/uuid.h"
#include "platform/machine/os_version.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Rules {

namespace {

// A null code makes ProductCode answer with the number. A product without a window has an empty
// windowClass, not a null one, because ProductWindowClass turns the field into a string without
// testing it.
struct Product {
    DWORD id;
    const char* code;
    const char* windowClass;
};

// Product 1's code comes from the INV suite; ids missing here are named by number.
constexpr Product kProducts[] = {
    {kProductQolt, "QOLT", "QoltMainForm"},
    {kProductInv, "INV", "MORVIK_MIRTO"},
    {kProductVexn, "VEXN", "MORVIK_VEXN"},
    {kProductRules, kRulesCode, "MORVIK_RULES"},
    {kProductBrix, "BRIX", "MORVIK_BRIX"},
    {kProductTolq, "TOLQ", "MORVIK_TOLQ_AGENT"},
    {kProductDiag, kDiagCode, "MORVIK_DIAG_AGENT"},
    {kProductHandheld, kHandheldCode, "MORVIK_HANDHELD_AGENT"},
    {kProductZedra, "ZEDRA", ""},
    {kProductKwilt, "KWILT", ""},
    {kProductFarhost, nullptr, "MORVIK_FARHOST"},
    {kProductAgentCore, "CORE", "MORVIK_AGENT"},
    {kProductCentral, "CENTRAL", ""},
    {kProductUser, "USER", "MORVIK_USER"},
    {kProductVexnSetup, "VEXNSETUP", ""},
    {kProductSavq, "SAVQ", ""},
    {kProductDorpel, "DORPEL", ""},
    {kProductMirto, "MIRTO", "MORVIK_MIRTO"},
};

const Product* FindProduct(DWORD id) {
    for (const Product& product : kProducts)
        if (product.id == id)
            return &product;
    return nullptr;
}

// The mask has 32 bits, so only ids 0 to 31 have a place in it; the shift is undefined for the ids
// from 32 up, such as kProductCentral.
constexpr DWORD Bit(DWORD id) {
    return DWORD{1} << id;
}

// The codes of a Product list, upper case, split at commas and blanks.
std::vector<std::string> SplitCodes(CAnsiString list) {
    list.MakeUpper();
    std::vector<std::string> codes;
    const std::string& text = list.str();
    std::size_t at = 0;
    // Moving one past each separator makes neighbouring separators yield empty pieces, which are
    // dropped. "INV, VEXN" gives "INV" from 0 to 3, nothing at 4 (the blank), then "VEXN" from 5
    // to 9; at becomes 10 and the loop ends.
    while (at < text.size()) {
        std::size_t end = text.find_first_of(", \t", at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            codes.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return codes;
}

bool IsInvCode(const std::string& code) {
    for (const char* inv : kInvCodes)
        if (code == inv)
            return true;
    return false;
}

// The mask that a Product list gives, before the remote-control and common bits.
DWORD MaskOfCodes(const std::vector<std::string>& codes) {
    // INV and VEXN are looked for in a pass of their own because other codes depend on them
    // wherever they stand in the list. "VEXN,INV" gives 4 | 2 = 6, while "VEXN" alone gives 0.
    // "INV,TOLQ" gives just 2, since TOLQ needs both.
    bool inv = false, vexn = false;
    for (const std::string& code : codes) {
        inv = inv || IsInvCode(code);
        vexn = vexn || code == "VEXN";
    }
    bool nt = Platform::IsNtFamily();
    // Version 4.0 of the NT family is the one system on which the RULES code is ignored.
    bool ntFour = nt && Platform::OsMajorVersion() == 4 && Platform::OsMinorVersion() == 0;
    DWORD mask = 0;
    for (const std::string& code : codes) {
        if (IsInvCode(code))
            mask |= Bit(kProductInv);
        else if (code == "VEXN")
            mask |= inv ? Bit(kProductVexn) : 0;
        else if (code == kRulesCode)
            mask |= ntFour ? 0 : Bit(kProductRules);
        else if (code == "BRIX")
            mask |= inv ? Bit(kProductBrix) : 0;
        else if (code == kHandheldCode)
            mask |= inv ? Bit(kProductHandheld) : 0;
        else if (code == "TOLQ")
            mask |= inv && vexn ? Bit(kProductTolq) : 0;
        else if (code == "ZEDRA")
            mask |= nt ? Bit(kProductZedra) : 0;
        else if (code == "KWILT")
            mask |= nt ? Bit(kProductKwilt) : 0;
        else if (code == "*")
            mask |= Bit(kProductAnyCode);
    }
    return mask;
}

DWORD MaskOfAgentSettings() {
    CAnsiString file = ExeFolder().Combine(kAgentSettingsName);
    DWORD mask = MaskOfCodes(SplitCodes(Common::ReadIniValue(file, kSuiteSection, "Product", CAnsiString())));
    // A REMOTE section in the same file adds the remote-control bit, but only next to INV; without
    // INV the sections are not even listed.
    if (mask & Bit(kProductInv)) {
        Common::CMyList<CAnsiString> sections;
        Common::ListIniSections(file, sections);
        bool remote = false;
        sections.ForEach([&](const CAnsiString& name) { remote = remote || name.Same("REMOTE"); });
        if (remote)
            mask |= Bit(kProductFarhost);
    }
    // The common bits are added only when some real product was found, so a list holding just "*"
    // keeps its single bit. ZEDRA or KWILT entirely alone brings in QOLT without the agent core:
    // 0x80000 becomes 0x80001. Any other mix gets both, so RULES alone turns 0x8 into 0x80000009,
    // and ZEDRA together with KWILT or "*" also gets the core bit.
    if (mask & ~Bit(kProductAnyCode)) {
        if (mask == Bit(kProductZedra) || mask == Bit(kProductKwilt))
            mask |= Bit(kProductQolt);
        else
            mask |= Bit(kProductQolt) | Bit(kProductAgentCore);
    }
    return mask;
}

// A key of HKEY_LOCAL_MACHINE opened for full access, never created, and one
// string value of it. Raises when either is missing.
CAnsiString ReadMachineString(const char* key, const char* name) {
    Common::CRegistry registry;
    registry.Open(Common::HKEY_LOCAL_MACHINE, key, 0, Common::KEY_ALL_ACCESS);
    return registry.ReadString(name);
}

constexpr const char* kGuidKey = "Morvik.Agent.INV\\GUID";

// A failure is turned into an empty text, which GetMachineGuid takes as the sign that an
// identifier has to be made.
CAnsiString ReadStoredGuid() {
    try {
        Common::CRegistry key;
        key.Open(Common::HKEY_CLASSES_ROOT, kGuidKey, 1, Common::KEY_ALL_ACCESS);
        return key.ReadString("");
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
    return CAnsiString();
}

// Storing is best effort: a registry failure is swallowed, and GetMachineGuid still returns the
// text it has just made.
void StoreGuid(const CAnsiString& text) {
    try {
        Common::CRegistry key;
        key.Open(Common::HKEY_CLASSES_ROOT, kGuidKey, 1, Common::KEY_ALL_ACCESS);
        key.WriteString("", text);
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
}

// A fresh random identifier with the current time appended: the machine's
// identifiers come from a strong random source, so one draw is enough.
CAnsiString NewGuidText() {
    Platform::GUID uuid;
    Platform::UuidCreate(&uuid);
    Platform::FILETIME now;
    Platform::GetSystemTimeAsFileTime(now);
    unsigned char jitter = 0;
    Platform::RandomBytes(&jitter, 1);
    // The jitter is 0 to 15 units of 100 nanoseconds. It is added to the low half of the time
    // only; a sum past 32 bits wraps and does not carry into the high half.
    jitter %= 16;
    return CAnsiString::Formatted("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X-%08X-%08X}",
                                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3,
                                  uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4],
                                  uuid.Data4[5], uuid.Data4[6], uuid.Data4[7], now.dwHighDateTime,
                                  static_cast<DWORD>(now.dwLowDateTime + jitter));
}

} // namespace

CAnsiString ProductCode(DWORD id) {
    if (id == kProductInv) {
        CAnsiString suite = GetInvSuite();
        return suite.IsEmpty() ? CAnsiString("INV") : suite;
    }
    // Two cases end in a number: an id that has no row, so 7 gives "7", and product 30, whose row
    // exists for its window class but has no code.
    const Product* product = FindProduct(id);
    if (product == nullptr || product->code == nullptr)
        return CAnsiString::Formatted("%lu", static_cast<unsigned long>(id));
    return product->code;
}

CAnsiString ProductWindowClass(DWORD id) {
    const Product* product = FindProduct(id);
    return product == nullptr ? CAnsiString() : CAnsiString(product->windowClass);
}

DWORD GetInstalledProducts() {
    Common::CRegistryValue value;
    ReadSetupValue("Products", value);
    DWORD mask = 0;
    // The value's registry type is not checked. Bytes 09 00 00 80 give 0x80000009; a value shorter
    // than four bytes leaves the upper bits zero, and further bytes are ignored.
    if (value.data)
        for (DWORD i = 0; i < 4 && i < value.size; ++i)
            mask |= static_cast<DWORD>(value.data[i]) << (8 * i);
    // A stored zero counts the same as a missing value, so the registry cannot say "nothing
    // installed" without the settings file being asked.
    if (mask == 0)
        mask = MaskOfAgentSettings();
    return mask;
}

CAnsiString GetInvSuite() {
    try {
        return ReadMachineString("Software\\Morvik\\INV", "Suite");
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
    return CAnsiString();
}

// The computer name is tried only when reading the registry raises. An Id that exists but is empty
// goes straight to "LOCAL".
CAnsiString GetAgentId() {
    CAnsiString id;
    try {
        id = ReadMachineString("Software\\Morvik\\Agent", "Id");
    } catch (const Common::CStructException&) {
        char name[16] = {};
        // On input size is the buffer's room, 15 characters and the terminator; on success it
        // holds the name's length, which is why it can be passed on as the string's length.
        DWORD size = sizeof(name);
        if (Platform::GetComputerName(name, &size))
            id = CAnsiString(name, size);
    }
    return id.IsEmpty() ? CAnsiString("LOCAL") : id;
}

CAnsiString GetMachineGuid() {
    // One maker at a time, so that two first calls cannot store two identifiers.
    static std::mutex making;
    std::lock_guard lock(making);
    CAnsiString text = ReadStoredGuid();
    if (text.IsEmpty()) {
        text = NewGuidText();
        StoreGuid(text);
    }
    return text;
}

CAnsiString GuidHeaderText() {
    CAnsiString guid;
    try {
        guid = GetMachineGuid();
    } catch (const Common::CStructException&) {
    } catch (const std::exception&) {
    }
    // Line breaks are removed so that the value stays on its one line of the header. This comes
    // before the empty test, so a text made of line breaks alone also becomes "N/A".
    guid.RemoveAll("\r").RemoveAll("\n");
    if (guid.IsEmpty())
        guid = "N/A";
    return CAnsiString::Formatted("[GUID]\nWORKSTATION=%s\n\n", guid.c_str()).MakeUpper();
}

} // namespace Rules
