// The machine's component object model, just as much as the pipe library and its
// users need: interfaces with reference counts, texts as length-prefixed 16-bit
// strings, dispatch calls with integer and text arguments, connection points,
// per-thread initialisation, and objects created by ProgID from in-process
// libraries named in HKEY_CLASSES_ROOT:
//
//   HKCR\<ProgID>\CLSID                        (default) = "{clsid}"
//   HKCR\CLSID\{clsid}\InprocServer32          (default) = library, e.g. "IpcLib.dll"
//
// The library is loaded by the platform loader (platform/loader/library.h) and asked
// for the class through its export DllGetClassObject. A loaded library stays
// loaded until the process ends: its objects may still run threads of their own
// after the last CoUninitialize.
#pragma once

#include "platform/base/com_error.h"
#include "platform/base/types.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace Platform {

using ULONG = std::uint32_t;
using DISPID = std::int32_t;
using LCID = DWORD;
using VARTYPE = WORD;

// A text at interface boundaries: UTF-16 code units after a 32-bit byte count,
// zero-terminated; null is the empty text. Made and freed only by the functions
// below (any copy of them: the layout and the allocator are the same).
using BSTR = char16_t*;

struct GUID {
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};
};
using IID = GUID;
using CLSID = GUID;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(const GUID& guid);
// Reads that form (either case, braces required); false for anything else.
bool GuidFromString(std::string_view text, GUID* guid);

// Results beyond those of com_error.h.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}
constexpr bool Failed(HRESULT hr) {
    return hr < 0;
}

// Contexts of CoCreateInstance; all of them reach the in-process library.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_SERVER = 0x15;
constexpr DWORD CLSCTX_ALL = 0x17;

constexpr WORD DISPATCH_METHOD = 0x1;

// Values of dispatch arguments: a 32-bit integer or a text.
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
    VARIANT() : lVal(0) {}
};

// The arguments of a dispatch call, last argument first (rgvarg[0] is the last).
struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    unsigned cArgs = 0;
    unsigned cNamedArgs = 0;
};

struct EXCEPINFO;

// The interfaces. The object behind an interface pointer is freed by its own
// Release, never by delete through the interface.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(unsigned* count) = 0;
    virtual HRESULT GetTypeInfo(unsigned index, LCID locale, void** info) = 0;
    virtual HRESULT GetIDsOfNames(const IID& iid, char16_t** names, unsigned count, LCID locale,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, const IID& iid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, unsigned* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // Keeps a reference to the sink until Unadvise; *cookie names the advice.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(int lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IConnectionPointContainer{
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID GUID_NULL{};

// The export of an in-process library: the class factory of the class.
using DllGetClassObjectFunction = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);

// Texts. A BSTR holds any UTF-16 units, zeros included.
inline BSTR SysAllocStringLen(const char16_t* text, unsigned length) {
    auto* block = static_cast<char*>(std::malloc(sizeof(std::uint32_t) + (std::size_t{length} + 1) * 2));
    if (block == nullptr)
        return nullptr;
    const std::uint32_t bytes = length * 2;
    std::memcpy(block, &bytes, sizeof bytes);
    auto* units = reinterpret_cast<char16_t*>(block + sizeof bytes);
    if (text != nullptr)
        std::memcpy(units, text, std::size_t{length} * 2);
    else
        std::memset(units, 0, std::size_t{length} * 2);
    units[length] = u'\0';
    return units;
}
inline BSTR SysAllocString(const char16_t* text) {
    if (text == nullptr)
        return nullptr;
    return SysAllocStringLen(text, static_cast<unsigned>(std::char_traits<char16_t>::length(text)));
}
inline BSTR SysAllocString(std::u16string_view text) {
    return SysAllocStringLen(text.data(), static_cast<unsigned>(text.size()));
}
inline unsigned SysStringLen(BSTR text) {
    if (text == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof bytes, sizeof bytes);
    return bytes / 2;
}
inline void SysFreeString(BSTR text) {
    if (text != nullptr)
        std::free(reinterpret_cast<char*>(text) - sizeof(std::uint32_t));
}
inline std::u16string_view BstrView(BSTR text) {
    return {text != nullptr ? text : u"", SysStringLen(text)};
}

// The 8-bit texts of the system are in the machine's ANSI code page, and
// texts cross COM as UTF-16: these convert between the two at that boundary.
// The code page is machine.ini [System] CodePage, 1252 when it is missing;
// 65001 is UTF-8. A page the machine cannot convert counts as 1252, and
// `unknown` (when given) receives the value as written. A byte that is no
// character of the page becomes U+FFFD; a character the page lacks becomes
// "?". Text in 7-bit ASCII is the same in every page and passes unconverted.
inline constexpr unsigned kDefaultAnsiCodePage = 1252;
inline constexpr unsigned kUtf8CodePage = 65001;
unsigned AnsiCodePage(std::string* unknown = nullptr);
std::u16string AnsiToUtf16(std::string_view text);
std::string Utf16ToAnsi(std::u16string_view text);

inline void VariantInit(VARIANT* value) {
    value->vt = VT_EMPTY;
    value->lVal = 0;
}
inline HRESULT VariantClear(VARIANT* value) {
    if (value->vt == VT_BSTR)
        SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

// Initialises the component run time for the calling thread: S_OK the first
// time, S_FALSE when the thread already was; each success wants one
// CoUninitialize. The threading model argument is accepted and changes nothing:
// objects take their calls on any thread.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();

// The class id registered for the ProgID: CO_E_CLASSSTRING when the ProgID is
// not registered (or its CLSID is not one), E_INVALIDARG for a null one.
HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid);

// Creates an object of the class from its registered in-process library.
// CO_E_NOTINITIALIZED on a thread without CoInitialize, REGDB_E_CLASSNOTREG when
// the class has no library, CO_E_DLLNOTFOUND when the library does not load,
// CO_E_ERRORINDLL when it has no DllGetClassObject, CLASS_E_NOAGGREGATION with
// an outer object, or what the library answers.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);

// Puts an object into its running state. The objects of this machine's
// libraries run from their creation: S_OK for any object, E_INVALIDARG for null.
HRESULT OleRun(IUnknown* object);

// Registers a class of an in-process library under its ProgID (the two keys
// above, replacing older values). 0 or the registry's error code.
DWORD RegisterInprocServer(std::string_view progId, const CLSID& clsid, std::string_view library);

// An owned interface pointer: released once when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr)
            p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (p_ != nullptr)
            std::exchange(p_, nullptr)->Release();
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For the out argument of a call that hands over a reference.
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }

private:
    T* p_ = nullptr;
};

} // namespace Platform
