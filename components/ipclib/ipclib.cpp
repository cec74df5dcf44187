// The pipe library, IpcLib.dll: the classes "IPC.Pipe" and
// "IPC.MultiPipeServer" behind the export DllGetClassObject. The pipes are the
// machine's (platform/sockets/pipes.h); each object keeps its connections and event
// threads in a Hub (hub.h). A text travels as its UTF-16 units, little-endian.
#include "ipc/pipe_library.h"
#include "ipclib/hub.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace IpcLib {

namespace {

using namespace Platform;
using IPCLib::IMultiPipeServer;
using IPCLib::IPipe;

// A pipe name as the machine's pipes take it (UTF-8).
std::string NameOf(BSTR name) {
    std::string out;
    const std::u16string_view text = BstrView(name);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Joins a surrogate pair into one code point, and ++i skips its second half: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is passed on as it
        // stands.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        Text::AppendUtf8(cp, out);
    }
    return out;
}

// The connection point of an object; its references are the object's.
class ConnectionPoint final : public IConnectionPoint {
public:
    // Stores the owner without taking a reference. The point is a member of its owner, so a
    // counted reference would keep the object alive forever.
    ConnectionPoint(IUnknown* owner, Sinks& sinks) : owner_(owner), sinks_(sinks) {}

    // Knows just its own two interfaces; a request for the owner's interfaces fails here. The
    // AddRef counts on the owner, so a held connection point keeps the whole object alive.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
            *object = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override {
        if (iid == nullptr)
            return E_POINTER;
        *iid = sinks_.EventIid();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return sinks_.Advise(sink, cookie); }
    HRESULT Unadvise(DWORD cookie) override { return sinks_.Unadvise(cookie); }

private:
    IUnknown* owner_;
    Sinks& sinks_;
};

// What both classes share: references, the dispatch part of a dual interface
// (no type information: callers use the vtable), and the connection point.
template <class Interface>
class PipeObject : public Interface, public IConnectionPointContainer {
public:
    // Passing this to point_ is fine during construction because the constructor merely stores it.
    PipeObject(const IID& iid, Hub::Kind kind, const IID& eventIid)
        : iid_(iid), hub_(std::make_shared<Hub>(kind, eventIid)),
          point_(static_cast<Interface*>(this), hub_->EventSinks()) {}
    // When the last Release comes from a sink, this runs on a hub thread: Shutdown detaches the
    // workers and the hub outlives the object. On another thread it blocks until a running
    // delivery has returned.
    virtual ~PipeObject() { Hub::Shutdown(hub_); }

    // Both bases derive from IUnknown, so the casts choose which one is handed out. IUnknown goes
    // through Interface each time, which keeps the pointer that callers compare for identity the
    // same.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_)
            *object = static_cast<Interface*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    // The count is kept in a local because the members are gone after the delete. Taking it from
    // the atomic decrement itself means that one caller alone sees zero.
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT GetTypeInfoCount(unsigned* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(unsigned, LCID, void**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, char16_t**, unsigned, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, unsigned*) override {
        return E_NOTIMPL;
    }

    // The object has one connection point, for the event interface given to the constructor. The
    // pointer returned is to a member, and its AddRef counts on the object, so the caller releases
    // it like any other.
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        if (point == nullptr)
            return E_POINTER;
        if (!(iid == hub_->EventSinks().EventIid())) {
            *point = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *point = &point_;
        point_.AddRef();
        return S_OK;
    }

protected:
    const IID iid_;
    // Starts at one for the creator; CreateInstance gives that reference up once it has queried
    // the interface.
    std::atomic<ULONG> references_{1};
    // Must stay declared before point_, which is initialised with a reference to this hub's sinks;
    // members are built in declaration order.
    std::shared_ptr<Hub> hub_;
    ConnectionPoint point_;
    std::mutex nameMutex_;
    std::string name_;

    // Stores the name for a later Connect or Start; a connection or listening pipe that already
    // exists is not affected.
    HRESULT SetNameOf(BSTR name) {
        std::lock_guard lock(nameMutex_);
        name_ = NameOf(name);
        return S_OK;
    }
    std::string Name() {
        std::lock_guard lock(nameMutex_);
        return name_;
    }
};

// The client end, which works on the hub's current connection. Before the first Connect that
// number is 0, which no connection has since numbering starts at 1, so Send reports
// ERROR_PIPE_NOT_CONNECTED and IsConnected gives 0.
class Pipe final : public PipeObject<IPipe> {
public:
    Pipe() : PipeObject(IPCLib::IID_IPipe, Hub::Kind::Client, IPCLib::DIID__IPipeEvents) {}

    HRESULT Close() override {
        // The result is dropped, so closing without an open connection also succeeds.
        hub_->Close(hub_->Current());
        return S_OK;
    }
    HRESULT Send(BSTR text) override {
        const DWORD error = hub_->Send(hub_->Current(), BstrView(text));
        return error == ERROR_SUCCESS ? S_OK : HResultFromWin32(error);
    }
    HRESULT IsConnected(LONG* connected) override {
        if (connected == nullptr)
            return E_POINTER;
        *connected = hub_->IsOpen(hub_->Current()) ? 1 : 0;
        return S_OK;
    }
    HRESULT SetName(BSTR name) override { return SetNameOf(name); }
    HRESULT Connect() override {
        // Makes the check and the connect one step, so two simultaneous callers do not open two
        // connections. While a connection is open the call succeeds without looking at the name,
        // even if SetName has changed it; after Close a new one is made.
        std::lock_guard lock(connectMutex_);
        if (hub_->IsOpen(hub_->Current()))
            return S_OK;
        const DWORD error = hub_->Connect(Name());
        return error == ERROR_SUCCESS ? S_OK : HResultFromWin32(error);
    }

private:
    std::mutex connectMutex_;
};

class MultiPipeServer final : public PipeObject<IMultiPipeServer>, public IPCLib::IPipeClientIdentity {
public:
    MultiPipeServer()
        : PipeObject(IPCLib::IID_IMultiPipeServer, Hub::Kind::Server, IPCLib::DIID__IMultiPipeServerEvents) {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object != nullptr && iid == IPCLib::IID_IPipeClientIdentity) {
            *object = static_cast<IPCLib::IPipeClientIdentity*>(this);
            AddRef();
            return S_OK;
        }
        return PipeObject::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return PipeObject::AddRef(); }
    ULONG Release() override { return PipeObject::Release(); }

    HRESULT GetClientUser(LONG client, DWORD* uid) override {
        if (uid == nullptr)
            return E_POINTER;
        PeerCredentials peer;
        if (!hub_->ClientCredentials(client, &peer))
            return E_INVALIDARG;
        *uid = peer.uid;
        return S_OK;
    }
    HRESULT IsClientInGroup(LONG client, DWORD gid, LONG* member) override {
        if (member == nullptr)
            return E_POINTER;
        PeerCredentials peer;
        if (!hub_->ClientCredentials(client, &peer))
            return E_INVALIDARG;
        *member = peer.InGroup(gid) ? 1 : 0;
        return S_OK;
    }

    // Fails for an unknown number and also for a client that is already closing.
    HRESULT CloseClient(LONG client) override { return hub_->Close(client) ? S_OK : E_INVALIDARG; }
    HRESULT SendTo(LONG client, BSTR text) override {
        const DWORD error = hub_->Send(client, BstrView(text));
        return error == ERROR_SUCCESS ? S_OK : HResultFromWin32(error);
    }
    // Goes on after a failure and returns the first one: if client 2 of 1, 2 and 3 does not take
    // the text, client 3 is still sent it and the caller gets client 2's error. Clients are served
    // in turn, so one that does not read delays those after it by up to the send timeout.
    HRESULT SendAll(BSTR text) override {
        HRESULT result = S_OK;
        for (LONG client : hub_->OpenConnections()) {
            const DWORD error = hub_->Send(client, BstrView(text));
            // A client that went meanwhile is no failure.
            if (error != ERROR_SUCCESS && error != ERROR_PIPE_NOT_CONNECTED && Succeeded(result))
                result = HResultFromWin32(error);
        }
        return result;
    }
    HRESULT SetName(BSTR name) override { return SetNameOf(name); }
    // An empty name is refused before the hub is asked. Starting again while listening returns
    // S_OK and keeps the first pipe, whatever name has been set since.
    HRESULT Start() override {
        const std::string name = Name();
        if (name.empty())
            return HResultFromWin32(ERROR_INVALID_NAME);
        const DWORD error = hub_->Listen(name);
        return error == ERROR_SUCCESS ? S_OK : HResultFromWin32(error);
    }
    // The hub consults the setting as it accepts a connection, so clients already connected stay.
    // Values other than 0 and 1 leave it unchanged.
    HRESULT SetOption(LONG value) override {
        if (value != 0 && value != 1)
            return E_INVALIDARG;
        hub_->SetPeers(value == 1 ? PipePeers::ServerUser : PipePeers::MachineUsers);
        return S_OK;
    }
    // Clients that are closing are not counted, even if their disconnected event has not been
    // delivered yet.
    HRESULT HasClients(LONG* has) override {
        if (has == nullptr)
            return E_POINTER;
        *has = hub_->OpenConnections().empty() ? 0 : 1;
        return S_OK;
    }
};

template <class Object>
class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            // No AddRef is needed here, since the factories are static objects whose counts are
            // constants.
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factories live as long as the library.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        // A new object holds one reference. A successful QueryInterface makes it two and the
        // Release below leaves one for the caller; a failed one adds none, so the same Release
        // deletes the object.
        auto* created = new (std::nothrow) Object;
        if (created == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }
    HRESULT LockServer(int) override { return S_OK; }
};

Factory<Pipe> pipeFactory;
Factory<MultiPipeServer> serverFactory;

} // namespace

} // namespace IpcLib

// Hands out the factory for a known class. The out pointer is cleared first, so it is null when
// the class is unknown; an interface the factory lacks gives E_NOINTERFACE.
extern "C" __attribute__((visibility("default"))) Platform::HRESULT
DllGetClassObject(const Platform::CLSID& clsid, const Platform::IID& iid, void** object) {
    if (object == nullptr)
        return Platform::E_POINTER;
    *object = nullptr;
    Platform::IClassFactory* factory = nullptr;
    if (clsid == IPCLib::CLSID_Pipe)
        factory = &IpcLib::pipeFactory;
    else if (clsid == IPCLib::CLSID_MultiPipeServer)
        factory = &IpcLib::serverFactory;
    else
        return Platform::CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(iid, object);
}
