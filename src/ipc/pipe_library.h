// The pipe library (IpcLib.dll, components/ipclib) as its users see it: a client
// pipe ("IPC.Pipe") and a multi-client server ("IPC.MultiPipeServer"), both
// dual interfaces created by ProgID, with their events through connection
// points. Texts are BSTRs; received texts come as they were sent.
//
// Events (dispatch calls on the advised sink, arguments as listed):
//   _IPipeEvents             1 connected, 2 disconnected, 3 message (text)
//   _IMultiPipeServerEvents  1 client connected (client), 2 client disconnected
//                            (client), 3 message (client, text)
// They arrive on the library's own threads, in order per object; Unadvise
// returns once no event of that sink is running (on an event thread of the
// object itself it returns at once).
#pragma once

#include "platform/loader/com.h"

namespace IPCLib {

using Platform::BSTR;
using Platform::HRESULT;
using Platform::LONG;

class IPipe : public Platform::IDispatch {
public:
    // Ends the connection (nothing to end is no failure).
    virtual HRESULT Close() = 0;
    // Delivers the text to the server; fails when not connected or not delivered.
    virtual HRESULT Send(BSTR text) = 0;
    // Non-zero while connected.
    virtual HRESULT IsConnected(LONG* connected) = 0;
    // The server's pipe name, for the next Connect.
    virtual HRESULT SetName(BSTR name) = 0;
    // Connects to the server (nothing when already connected).
    virtual HRESULT Connect() = 0;

protected:
    ~IPipe() = default;
};

class IMultiPipeServer : public Platform::IDispatch {
public:
    virtual HRESULT CloseClient(LONG client) = 0;
    virtual HRESULT SendTo(LONG client, BSTR text) = 0;
    // To every client; the first failure is the result after all were tried.
    virtual HRESULT SendAll(BSTR text) = 0;
    virtual HRESULT SetName(BSTR name) = 0;
    // Listens on the pipe: clients are numbered from 1 in the order they come.
    virtual HRESULT Start() = 0;
    // Who may connect, set before Start: 0 root, the server's user and the
    // members of the machine's users group and console group (the socket
    // 0660 with the users group); 1 only the server's user (the socket 0600).
    // A peer refused is dropped before any event.
    virtual HRESULT SetOption(LONG value) = 0;
    // Non-zero while a client is connected.
    virtual HRESULT HasClients(LONG* has) = 0;

protected:
    ~IMultiPipeServer() = default;
};

// Our own addition to the server, reached by QueryInterface from its
// IMultiPipeServer: who a client is, by the credentials (user, primary and
// supplementary groups) its connection carried when the server accepted it.
class IPipeClientIdentity : public Platform::IUnknown {
public:
    // The client's host user; E_INVALIDARG for no such client.
    virtual HRESULT GetClientUser(LONG client, Platform::DWORD* uid) = 0;
    // Non-zero when the client's process was in the host group; E_INVALIDARG
    // for no such client.
    virtual HRESULT IsClientInGroup(LONG client, Platform::DWORD gid, LONG* member) = 0;

protected:
    ~IPipeClientIdentity() = default;
};

inline constexpr char kLibraryName[] = "IpcLib.dll";
inline constexpr char kPipeProgId[] = "IPC.Pipe";
inline constexpr char kMultiPipeServerProgId[] = "IPC.MultiPipeServer";
inline constexpr char16_t kPipeProgIdW[] = u"IPC.Pipe";
inline constexpr char16_t kMultiPipeServerProgIdW[] = u"IPC.MultiPipeServer";

inline constexpr Platform::CLSID CLSID_Pipe{
    0xC92318B8, 0xE5A7, 0x40BD, {0xA5, 0x38, 0x3E, 0x37, 0x4D, 0xEF, 0xAE, 0xC5}};
inline constexpr Platform::CLSID CLSID_MultiPipeServer{
    0x861AC3EA, 0xA2A6, 0x4967, {0xB1, 0xDC, 0x3E, 0x48, 0x1D, 0xD5, 0x60, 0x84}};
inline constexpr Platform::IID IID_IPipe{
    0x53751A84, 0x02E5, 0x479B, {0xB4, 0x0C, 0x75, 0xC7, 0x41, 0x39, 0x87, 0x87}};
inline constexpr Platform::IID IID_IMultiPipeServer{
    0x25512CBA, 0x7132, 0x43B7, {0x8D, 0x1A, 0x92, 0x84, 0x3F, 0x27, 0x94, 0x35}};
inline constexpr Platform::IID IID_IPipeClientIdentity{
    0x3F0B6C2D, 0x9A41, 0x4E57, {0x8C, 0x1E, 0x27, 0xD4, 0x5B, 0x90, 0x6A, 0x13}};
inline constexpr Platform::IID DIID__IPipeEvents{
    0x637DA09E, 0x2A7C, 0x4F79, {0xBE, 0xBA, 0x59, 0x7B, 0x96, 0x1C, 0x9F, 0x66}};
inline constexpr Platform::IID DIID__IMultiPipeServerEvents{
    0xA8133A65, 0x8BB7, 0x486E, {0x91, 0x58, 0x82, 0x8B, 0xE4, 0xD1, 0x0A, 0x40}};

// Registers both classes in HKEY_CLASSES_ROOT (rulesctl init does it for a new
// root). 0 or the registry's error code.
inline Platform::DWORD RegisterPipeLibrary() {
    if (Platform::DWORD error = Platform::RegisterInprocServer(kPipeProgId, CLSID_Pipe, kLibraryName))
        return error;
    return Platform::RegisterInprocServer(kMultiPipeServerProgId, CLSID_MultiPipeServer, kLibraryName);
}

} // namespace IPCLib
