// The module's side of the pipe library: event sinks that own one library object
// each, made by ProgID and advised on its connection point, and that pass the
// library's events on to their owner. Every failing library call raises the COM
// error (Platform::ComError).
#pragma once

#include "common/strings.h"
#include "ipc/pipe_library.h"
#include "platform/loader/com.h"

#include <atomic>

namespace COM {

using Common::CAnsiString;
using Platform::DISPPARAMS;
using Platform::HRESULT;
using Platform::LONG;

// A sink over one library object of the interface. Starts with one reference,
// which its owner gives back with Release after Detach (the library may hold
// another for an event still running on its own thread).
template <class Library>
class CEventHandler : public Platform::IDispatch {
public:
    CEventHandler(const char16_t* progId, const Platform::IID& iid, const Platform::IID& events)
        : progId_(progId), iid_(iid), events_(events) {}
    virtual ~CEventHandler() { Detach(); }
    CEventHandler(const CEventHandler&) = delete;
    CEventHandler& operator=(const CEventHandler&) = delete;

    HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
    Platform::ULONG AddRef() override { return ++references_; }
    Platform::ULONG Release() override;
    HRESULT GetTypeInfoCount(unsigned*) override { return Platform::E_NOTIMPL; }
    HRESULT GetTypeInfo(unsigned, Platform::LCID, void**) override { return Platform::E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Platform::IID&, char16_t**, unsigned, Platform::LCID,
                          Platform::DISPID*) override {
        return Platform::E_NOTIMPL;
    }
    // Dispatch ids 1, 2 and 3 go to the handlers; others are E_NOTIMPL.
    HRESULT Invoke(Platform::DISPID member, const Platform::IID& iid, Platform::LCID locale,
                   Platform::WORD flags, DISPPARAMS* params, Platform::VARIANT* result,
                   Platform::EXCEPINFO* exception, unsigned* argumentError) override;

    // Creates the library object by ProgID, runs it and advises this sink.
    virtual void Create();
    // Unadvises and releases the connection point and the library object.
    void Detach();

    Library* Object() const { return object_.Get(); }

protected:
    virtual HRESULT OnEvent1(DISPPARAMS* params) = 0;
    virtual HRESULT OnEvent2(DISPPARAMS* params) = 0;
    virtual HRESULT OnEvent3(DISPPARAMS* params) = 0;

    // The raising form of the library's calls.
    Library& Checked() const;

private:
    const char16_t* progId_;
    const Platform::IID iid_;
    const Platform::IID events_;
    Platform::DWORD cookie_ = 0;
    Platform::ComPtr<Platform::IConnectionPoint> point_;
    std::atomic<Platform::ULONG> references_{1};
    Platform::ComPtr<Library> object_;
};

// The client pipe's sink ("IPC.Pipe").
class CPipeImpl : public CEventHandler<IPCLib::IPipe> {
public:
    CPipeImpl();

    void SetName(const CAnsiString& name);
    void Connect();
    void Send(const CAnsiString& text);
    void Close();
    // Non-zero while connected; 0 without an object or on failure.
    LONG IsConnected();
};

// The multi-client server's sink ("IPC.MultiPipeServer").
class CPipeServerManager : public CEventHandler<IPCLib::IMultiPipeServer> {
public:
    CPipeServerManager();

    void SetName(const CAnsiString& name);
    void SetOption(LONG value);
    void Start();
    void SendTo(LONG client, const CAnsiString& text);
    void SendAll(const CAnsiString& text);
    void CloseClient(LONG client);
    // Non-zero while a client is connected; 0 without an object or on failure.
    LONG HasClients();
    // The client's host user (IPipeClientIdentity); false when the library
    // cannot tell (no such client, or a library without the interface).
    bool ClientUser(LONG client, Platform::DWORD* uid);
    // Whether the client's process was in the host group; false when the
    // library cannot tell.
    bool ClientInGroup(LONG client, Platform::DWORD gid);
};

class CPipeSimple;
class CPipeMultiServer;

// What the owners of the two kinds hear.
class IPipeSimpleEvents {
public:
    virtual void OnPipeDisconnected(CPipeSimple* pipe) = 0;
    virtual void OnPipeMessage(CPipeSimple* pipe, const CAnsiString& text) = 0;

protected:
    ~IPipeSimpleEvents() = default;
};

class IPipeMultiServerEvents {
public:
    virtual void OnClientConnected(CPipeMultiServer* server, LONG client) = 0;
    virtual void OnClientDisconnected(CPipeMultiServer* server, LONG client) = 0;
    virtual void OnServerMessage(CPipeMultiServer* server, LONG client, const CAnsiString& text) = 0;

protected:
    ~IPipeMultiServerEvents() = default;
};

// A client pipe that tells its owner of its end and its messages (the library's
// connected event is not passed on).
class CPipeSimple : public CPipeImpl {
public:
    void SetOwner(IPipeSimpleEvents* owner) { owner_ = owner; }

protected:
    HRESULT OnEvent1(DISPPARAMS* params) override;
    HRESULT OnEvent2(DISPPARAMS* params) override;
    HRESULT OnEvent3(DISPPARAMS* params) override;

private:
    std::atomic<IPipeSimpleEvents*> owner_{nullptr};
};

// A server that tells its owner of its clients and their messages.
class CPipeMultiServer : public CPipeServerManager {
public:
    void SetOwner(IPipeMultiServerEvents* owner) { owner_ = owner; }

protected:
    HRESULT OnEvent1(DISPPARAMS* params) override;
    HRESULT OnEvent2(DISPPARAMS* params) override;
    HRESULT OnEvent3(DISPPARAMS* params) override;

private:
    std::atomic<IPipeMultiServerEvents*> owner_{nullptr};
};

} // namespace COM
