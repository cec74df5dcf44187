#include "ipc/pipe_adapters.h"

namespace COM {

namespace {

using Platform::CheckResult;

// A text for a library call, freed when it goes.
class CBstr {
public:
    // The 8-bit text is in the machine's ANSI code page.
    explicit CBstr(const CAnsiString& text)
        : text_(Platform::SysAllocString(Platform::AnsiToUtf16(text.str()))) {
        if (text_ == nullptr)
            throw Platform::ComError(Platform::E_OUTOFMEMORY);
    }
    ~CBstr() { Platform::SysFreeString(text_); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    operator Platform::BSTR() const { return text_; } // NOLINT

private:
    Platform::BSTR text_;
};

// The arguments of an event, which come last first.
LONG ClientArgument(const DISPPARAMS* params) {
    if (params == nullptr || params->cArgs == 0)
        return -1;
    // With two arguments (client, text) the client is rgvarg[1] and the text rgvarg[0]; with the
    // client alone it is rgvarg[0]. Indexing from cArgs covers both. The -1 for a bad argument
    // matches no client, as the server counts from 1.
    const Platform::VARIANT& value = params->rgvarg[params->cArgs - 1];
    return value.vt == Platform::VT_I4 ? value.lVal : -1;
}

CAnsiString TextArgument(const DISPPARAMS* params) {
    if (params == nullptr || params->cArgs == 0)
        return {};
    const Platform::VARIANT& value = params->rgvarg[0];
    return value.vt == Platform::VT_BSTR
               ? CAnsiString(Platform::Utf16ToAnsi(Platform::BstrView(value.bstrVal)))
               : CAnsiString();
}

} // namespace

template <class Library>
HRESULT CEventHandler<Library>::QueryInterface(const Platform::IID& iid, void** object) {
    if (object == nullptr)
        return Platform::E_POINTER;
    // The events interface is answered with the IDispatch pointer because its calls arrive through
    // Invoke.
    if (iid == Platform::IID_IUnknown || iid == Platform::IID_IDispatch || iid == events_) {
        *object = static_cast<Platform::IDispatch*>(this);
        AddRef();
        return Platform::S_OK;
    }
    *object = nullptr;
    return Platform::E_NOINTERFACE;
}

template <class Library>
Platform::ULONG CEventHandler<Library>::Release() {
    // The count is kept in a local because no member may be read after the delete. The
    // destructor's own Detach runs when the derived handlers are already gone, so the owner must
    // detach before its last Release.
    const Platform::ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

template <class Library>
HRESULT CEventHandler<Library>::Invoke(Platform::DISPID member, const Platform::IID&, Platform::LCID,
                                       Platform::WORD, DISPPARAMS* params, Platform::VARIANT*,
                                       Platform::EXCEPINFO*, unsigned*) {
    switch (member) {
    case 1:
        return OnEvent1(params);
    case 2:
        return OnEvent2(params);
    case 3:
        return OnEvent3(params);
    default:
        return Platform::E_NOTIMPL;
    }
}

template <class Library>
void CEventHandler<Library>::Create() {
    Platform::CLSID clsid;
    CheckResult(Platform::CLSIDFromProgID(progId_, &clsid));
    Platform::ComPtr<Platform::IUnknown> unknown;
    CheckResult(Platform::CoCreateInstance(clsid, nullptr, Platform::CLSCTX_SERVER, Platform::IID_IUnknown,
                                           unknown.OutVoid()));
    CheckResult(Platform::OleRun(unknown.Get()));
    Platform::ComPtr<Library> object;
    CheckResult(unknown->QueryInterface(iid_, object.OutVoid()));
    Platform::ComPtr<Platform::IConnectionPointContainer> container;
    CheckResult(unknown->QueryInterface(Platform::IID_IConnectionPointContainer, container.OutVoid()));
    Platform::ComPtr<Platform::IConnectionPoint> point;
    CheckResult(container->FindConnectionPoint(events_, point.Out()));
    Platform::DWORD cookie = 0;
    CheckResult(point->Advise(this, &cookie));
    // Everything above worked on locals, so a failing step throws with the previous connection
    // untouched. Detach must precede the moves, or it would unadvise the connection just made; on
    // a first Create it finds nothing to drop.
    Detach();
    object_ = std::move(object);
    point_ = std::move(point);
    cookie_ = cookie;
}

template <class Library>
void CEventHandler<Library>::Detach() {
    if (point_) {
        // Unadvise needs the cookie from the matching Advise and comes before the object is
        // released, so events stop first. Clearing point_ makes a repeated Detach, such as the
        // destructor's, do nothing.
        point_->Unadvise(cookie_);
        cookie_ = 0;
        point_.Reset();
    }
    object_.Reset();
}

template <class Library>
Library& CEventHandler<Library>::Checked() const {
    // The case before Create and after Detach.
    if (!object_)
        throw Platform::ComError(Platform::E_POINTER);
    return *object_.Get();
}

// The template's members are defined in this source file, so other sources can link only to the
// instantiations listed here; a further library interface needs its own line.
template class CEventHandler<IPCLib::IPipe>;
template class CEventHandler<IPCLib::IMultiPipeServer>;

CPipeImpl::CPipeImpl() : CEventHandler(IPCLib::kPipeProgIdW, IPCLib::IID_IPipe, IPCLib::DIID__IPipeEvents) {}

void CPipeImpl::SetName(const CAnsiString& name) {
    CheckResult(Checked().SetName(CBstr(name)));
}
void CPipeImpl::Connect() {
    CheckResult(Checked().Connect());
}
void CPipeImpl::Send(const CAnsiString& text) {
    CheckResult(Checked().Send(CBstr(text)));
}
void CPipeImpl::Close() {
    CheckResult(Checked().Close());
}

LONG CPipeImpl::IsConnected() {
    LONG connected = 0;
    // A query, unlike the commands, never raises the COM error: a detached pipe simply counts as
    // not connected.
    if (Object() == nullptr || Platform::Failed(Object()->IsConnected(&connected)))
        return 0;
    return connected;
}

CPipeServerManager::CPipeServerManager()
    : CEventHandler(IPCLib::kMultiPipeServerProgIdW, IPCLib::IID_IMultiPipeServer,
                    IPCLib::DIID__IMultiPipeServerEvents) {}

void CPipeServerManager::SetName(const CAnsiString& name) {
    CheckResult(Checked().SetName(CBstr(name)));
}
void CPipeServerManager::SetOption(LONG value) {
    CheckResult(Checked().SetOption(value));
}
void CPipeServerManager::Start() {
    CheckResult(Checked().Start());
}
void CPipeServerManager::SendTo(LONG client, const CAnsiString& text) {
    CheckResult(Checked().SendTo(client, CBstr(text)));
}
void CPipeServerManager::SendAll(const CAnsiString& text) {
    // An exception here doesn't mean that nobody got the text: the library tries every client and
    // then returns the first failure.
    CheckResult(Checked().SendAll(CBstr(text)));
}
void CPipeServerManager::CloseClient(LONG client) {
    CheckResult(Checked().CloseClient(client));
}

LONG CPipeServerManager::HasClients() {
    LONG has = 0;
    if (Object() == nullptr || Platform::Failed(Object()->HasClients(&has)))
        return 0;
    return has;
}

bool CPipeServerManager::ClientUser(LONG client, Platform::DWORD* uid) {
    Platform::ComPtr<IPCLib::IPipeClientIdentity> identity;
    return Object() != nullptr &&
           Platform::Succeeded(
               Object()->QueryInterface(IPCLib::IID_IPipeClientIdentity, identity.OutVoid())) &&
           Platform::Succeeded(identity->GetClientUser(client, uid));
}

bool CPipeServerManager::ClientInGroup(LONG client, Platform::DWORD gid) {
    Platform::ComPtr<IPCLib::IPipeClientIdentity> identity;
    LONG member = 0;
    return Object() != nullptr &&
           Platform::Succeeded(
               Object()->QueryInterface(IPCLib::IID_IPipeClientIdentity, identity.OutVoid())) &&
           Platform::Succeeded(identity->IsClientInGroup(client, gid, &member)) && member != 0;
}

HRESULT CPipeSimple::OnEvent1(DISPPARAMS*) {
    return Platform::S_OK;
}

HRESULT CPipeSimple::OnEvent2(DISPPARAMS*) {
    // The pointer is loaded once, so the test and the call use the same value even if SetOwner
    // changes it on another thread. That doesn't keep the owner alive; it must outlast a running
    // event.
    if (IPipeSimpleEvents* owner = owner_.load())
        owner->OnPipeDisconnected(this);
    return Platform::S_OK;
}

HRESULT CPipeSimple::OnEvent3(DISPPARAMS* params) {
    if (IPipeSimpleEvents* owner = owner_.load())
        owner->OnPipeMessage(this, TextArgument(params));
    return Platform::S_OK;
}

HRESULT CPipeMultiServer::OnEvent1(DISPPARAMS* params) {
    if (IPipeMultiServerEvents* owner = owner_.load())
        owner->OnClientConnected(this, ClientArgument(params));
    return Platform::S_OK;
}

HRESULT CPipeMultiServer::OnEvent2(DISPPARAMS* params) {
    if (IPipeMultiServerEvents* owner = owner_.load())
        owner->OnClientDisconnected(this, ClientArgument(params));
    return Platform::S_OK;
}

HRESULT CPipeMultiServer::OnEvent3(DISPPARAMS* params) {
    if (IPipeMultiServerEvents* owner = owner_.load())
        owner->OnServerMessage(this, ClientArgument(params), TextArgument(params));
    return Platform::S_OK;
}

} // namespace COM
