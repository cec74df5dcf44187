#include "platform/loader/com.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/loader/library.h"
#include "platform/machine/profile.h"
#include "platform/machine/registry.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

namespace Platform {

namespace {

thread_local int initialisations = 0;

// The libraries loaded for classes, by canonical file name; never freed.
std::mutex librariesMutex;
std::map<std::string, DllGetClassObjectFunction>& Libraries() {
    static auto* libraries = new std::map<std::string, DllGetClassObjectFunction>;
    return *libraries;
}

// The default value of a key of HKEY_CLASSES_ROOT as text; empty when missing.
std::string ClassesDefault(const std::string& subkey) {
    HKEY key = nullptr;
    if (RegOpenKey(HKEY_CLASSES_ROOT, subkey, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    std::string data;
    const DWORD error = RegGetValue(key, "", &type, &data);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    while (!data.empty() && data.back() == '\0')
        data.pop_back();
    return data;
}

DWORD SetClassesDefault(const std::string& subkey, const std::string& value) {
    HKEY key = nullptr;
    DWORD error = RegCreateKey(HKEY_CLASSES_ROOT, subkey, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS)
        return error;
    error = RegSetValue(key, "", REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return error;
}

} // namespace

std::string GuidToString(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool GuidFromString(std::string_view text, GUID* guid) {
    // {8-4-4-4-12}: the positions of the dashes and the digits are fixed.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    std::string digits;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash != (text[i] == '-'))
            return false;
        if (!dash) {
            if (Text::HexValue(text[i]) < 0)
                return false;
            digits += text[i];
        }
    }
    auto number = [&](std::size_t at, std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = value * 16 + static_cast<unsigned>(Text::HexValue(digits[at + i]));
        return value;
    };
    GUID out;
    out.Data1 = static_cast<DWORD>(number(0, 8));
    out.Data2 = static_cast<WORD>(number(8, 4));
    out.Data3 = static_cast<WORD>(number(12, 4));
    for (std::size_t i = 0; i < 8; ++i)
        out.Data4[i] = static_cast<BYTE>(number(16 + 2 * i, 2));
    *guid = out;
    return true;
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, 0);
}

HRESULT CoInitializeEx(void*, DWORD) {
    return initialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (initialisations > 0)
        --initialisations;
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    std::string name;
    for (const char16_t* c = progId; *c != u'\0'; ++c) {
        if (*c >= 0x80 || *c == u'\\')
            return CO_E_CLASSSTRING;
        name += static_cast<char>(*c);
    }
    if (name.empty())
        return CO_E_CLASSSTRING;
    return GuidFromString(ClassesDefault(name + "\\CLSID"), clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD, const IID& iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (initialisations == 0)
        return CO_E_NOTINITIALIZED;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    const std::string library = ClassesDefault("CLSID\\" + GuidToString(clsid) + "\\InprocServer32");
    if (library.empty())
        return REGDB_E_CLASSNOTREG;

    DllGetClassObjectFunction getClassObject = nullptr;
    {
        std::lock_guard lock(librariesMutex);
        const std::string key = SharedObjectName(library);
        auto found = Libraries().find(key);
        if (found == Libraries().end()) {
            HMODULE module = LoadLibrary(library.c_str());
            if (module == nullptr)
                return CO_E_DLLNOTFOUND;
            getClassObject =
                reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
            if (getClassObject == nullptr) {
                FreeLibrary(module);
                return CO_E_ERRORINDLL;
            }
            Libraries().emplace(key, getClassObject);
        } else {
            getClassObject = found->second;
        }
    }

    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (Failed(hr))
        return hr;
    if (factory == nullptr)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(nullptr, iid, object);
    factory->Release();
    return hr;
}

HRESULT OleRun(IUnknown* object) {
    return object == nullptr ? E_INVALIDARG : S_OK;
}

DWORD RegisterInprocServer(std::string_view progId, const CLSID& clsid, std::string_view library) {
    const std::string id = GuidToString(clsid);
    if (DWORD error = SetClassesDefault(std::string(progId) + "\\CLSID", id); error != ERROR_SUCCESS)
        return error;
    return SetClassesDefault("CLSID\\" + id + "\\InprocServer32", std::string(library));
}

// ---- The ANSI code page -----------------------------------------------------

namespace {

// The converter's name of a code page ("CP1252"; UTF-8 for 65001).
std::string CodePageName(unsigned page) {
    if (page == kUtf8CodePage)
        return "UTF-8";
    return "CP" + std::to_string(page);
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsAscii(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

// The two converters of one code page, per thread (a converter keeps state).
struct Converters {
    unsigned page = 0;
    iconv_t toUtf16 = reinterpret_cast<iconv_t>(-1);
    iconv_t toAnsi = reinterpret_cast<iconv_t>(-1);

    ~Converters() { Close(); }
    void Close() {
        if (toUtf16 != reinterpret_cast<iconv_t>(-1))
            iconv_close(toUtf16);
        if (toAnsi != reinterpret_cast<iconv_t>(-1))
            iconv_close(toAnsi);
        toUtf16 = toAnsi = reinterpret_cast<iconv_t>(-1);
    }
    // False when the page cannot be converted.
    bool Open(unsigned wanted) {
        if (wanted == page && toUtf16 != reinterpret_cast<iconv_t>(-1))
            return true;
        Close();
        page = wanted;
        const std::string name = CodePageName(wanted);
        toUtf16 = iconv_open("UTF-16LE", name.c_str());
        toAnsi = iconv_open(name.c_str(), "UTF-16LE");
        return toUtf16 != reinterpret_cast<iconv_t>(-1) && toAnsi != reinterpret_cast<iconv_t>(-1);
    }
};

Converters& ThreadConverters() {
    thread_local Converters converters;
    return converters;
}

// The converters of the machine's page, 1252 failing that.
Converters& MachineConverters() {
    Converters& converters = ThreadConverters();
    if (!converters.Open(AnsiCodePage()))
        converters.Open(kDefaultAnsiCodePage);
    return converters;
}

} // namespace

unsigned AnsiCodePage(std::string* unknown) {
    const std::string given = MachineValue("System", "CodePage");
    if (given.empty())
        return kDefaultAnsiCodePage;
    unsigned page = 0;
    const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), page);
    bool known = error == std::errc() && end == given.data() + given.size() && page != 0;
    if (known) {
        const std::string name = CodePageName(page);
        iconv_t probe = iconv_open("UTF-16LE", name.c_str());
        known = probe != reinterpret_cast<iconv_t>(-1);
        if (known)
            iconv_close(probe);
    }
    if (known)
        return page;
    if (unknown != nullptr)
        *unknown = given;
    return kDefaultAnsiCodePage;
}

std::u16string AnsiToUtf16(std::string_view text) {
    if (IsAscii(text))
        return std::u16string(text.begin(), text.end());
    iconv_t converter = MachineConverters().toUtf16;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // No page gives more UTF-16 units than bytes.
    std::u16string out(text.size(), u'\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* to = reinterpret_cast<char*>(out.data());
    std::size_t toLeft = out.size() * 2;
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG || toLeft < 2)
            break; // cannot happen: one unit per byte at most
        // A byte that is no character here (EILSEQ), or a character cut off
        // at the end (EINVAL): U+FFFD, and on after that byte.
        const char16_t replacement = 0xFFFD;
        std::memcpy(to, &replacement, 2);
        to += 2;
        toLeft -= 2;
        ++in;
        --inLeft;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out.size() - toLeft / 2);
    return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
    if (IsAscii(text))
        return std::string(text.begin(), text.end());
    iconv_t converter = MachineConverters().toAnsi;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // At most four bytes a unit (UTF-8 and the double-byte pages need fewer).
    std::string out(text.size() * 4, '\0');
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t inLeft = text.size() * 2;
    char* to = out.data();
    std::size_t toLeft = out.size();
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG || toLeft == 0)
            break;
        // A character the page lacks, or a lone surrogate: "?" for it.
        char16_t unit[2] = {};
        std::memcpy(unit, in, std::min<std::size_t>(inLeft, 4));
        const bool pair =
            inLeft >= 4 && unit[0] >= 0xD800 && unit[0] <= 0xDBFF && unit[1] >= 0xDC00 && unit[1] <= 0xDFFF;
        const std::size_t skip = pair ? 4 : 2;
        *to++ = '?';
        --toLeft;
        in += std::min(skip, inLeft);
        inLeft -= std::min(skip, inLeft);
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out.size() - toLeft);
    return out;
}

} // namespace Platform
