/*
 * Creates component objects from in-process libraries found through the registry. A ProgID leads
 * to a class id, the class id to a library name, and the library's DllGetClassObject to a factory
 * that makes the object; RegisterInprocServer writes the two keys this lookup reads. Threads share
 * one table of loaded libraries under a mutex, while the initialisation count belongs to each
 * thread and must be above zero before CoCreateInstance does any work.
 */
#include "platform/com.h"

#include "platform/errors.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace Platform {

namespace {

thread_local int initialisations = 0;

// The libraries loaded for classes, by canonical file name; never freed.
std::mutex librariesMutex;
// Allocated once and not destroyed at exit, so threads that outlive static destruction still find
// a valid map. Callers hold librariesMutex.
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
    // SetClassesDefault stores the terminating zero as part of the value. Left in place, it would
    // make a 38-character class id 39 long and GuidFromString would refuse it.
    while (!data.empty() && data.back() == '\0')
        data.pop_back();
    return data;
}

DWORD SetClassesDefault(const std::string& subkey, const std::string& value) {
    HKEY key = nullptr;
    DWORD error = RegCreateKey(HKEY_CLASSES_ROOT, subkey, KEY_ALL_ACCESS, &key);
    if (error != ERROR_SUCCESS)
        return error;
    // The length counts the terminating zero, as REG_SZ data does.
    error = RegSetValue(key, "", REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return error;
}

} // namespace

std::string GuidToString(const GUID& guid) {
    // 38 characters and the terminating zero fit.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// The result is built in a local and copied out last, so a refused text leaves *guid untouched.
bool GuidFromString(std::string_view text, GUID* guid) {
    // {8-4-4-4-12}: the positions of the dashes and the digits are fixed.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    std::string digits;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        // One comparison refuses both a missing dash and a dash in the wrong place.
        if (dash != (text[i] == '-'))
            return false;
        if (!dash) {
            if (Text::HexValue(text[i]) < 0)
                return false;
            digits += text[i];
        }
    }
    // Reads count hex digits from position at of the 32 collected ones: "0042" gives 4 * 16 + 2 =
    // 66.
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
    // Repeated calls count too, so the thread stays initialised until as many CoUninitialize calls
    // have been made.
    return initialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    // A surplus call is ignored. A count of -1 would make the next CoInitialize answer S_FALSE and
    // leave the thread at 0, still uninitialised.
    if (initialisations > 0)
        --initialisations;
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    std::string name;
    for (const char16_t* c = progId; *c != u'\0'; ++c) {
        // The name becomes one part of a key path: a backslash would reach into another key, and
        // units from 0x80 up don't fit the narrowing to char below.
        if (*c >= 0x80 || *c == u'\\')
            return CO_E_CLASSSTRING;
        name += static_cast<char>(*c);
    }
    if (name.empty())
        return CO_E_CLASSSTRING;
    // An unregistered ProgID yields an empty text, which fails the length check of GuidFromString.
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
        // Held across the load, so two threads asking for the same library don't both load it and
        // add it.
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
                // Nothing is cached on this path, so the module is given back and a later call
                // tries again.
                FreeLibrary(module);
                return CO_E_ERRORINDLL;
            }
            Libraries().emplace(key, getClassObject);
        } else {
            getClassObject = found->second;
        }
    }

    IClassFactory* factory = nullptr;
    // Called after the lock is released: the library may itself call CoCreateInstance, and
    // std::mutex can't be locked twice by one thread.
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (Failed(hr))
        return hr;
    if (factory == nullptr)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(nullptr, iid, object);
    // The factory was needed for this one object; the caller owns just the reference in *object.
    factory->Release();
    return hr;
}

HRESULT OleRun(IUnknown* object) {
    return object == nullptr ? E_INVALIDARG : S_OK;
}

// The ProgID key is written first, and stays written when the second key fails.
DWORD RegisterInprocServer(std::string_view progId, const CLSID& clsid, std::string_view library) {
    const std::string id = GuidToString(clsid);
    if (DWORD error = SetClassesDefault(std::string(progId) + "\\CLSID", id); error != ERROR_SUCCESS)
        return error;
    return SetClassesDefault("CLSID\\" + id + "\\InprocServer32", std::string(library));
}

} // namespace Platform
