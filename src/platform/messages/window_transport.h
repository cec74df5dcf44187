// The transport of window messages between processes (window_transport.cpp):
// the sockets in the machine root's windows/ folder, the listener thread, the
// framing of requests and answers, and the top-level windows of the other
// processes. It knows nothing of this process's queues and windows: window.cpp
// calls down into it and hands it, once, the LocalWindows it reaches up
// through. Not for use outside src/platform.
#pragma once

#include "platform/messages/window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::WindowDetail {

// The window numbers: the process in the high half, the window's number in
// the process in the low half.
inline HWND MakeHandle(DWORD pid, std::uint32_t serial) {
    return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(pid) << 32) | serial);
}
inline DWORD HandlePid(HWND window) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(window) >> 32);
}
inline std::uint32_t HandleSerial(HWND window) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window) & 0xFFFFFFFFu);
}

// The data a message's lParam points at, for the messages whose parameters the
// system defines. kind 0: none, the numbers are all.
enum PayloadKind : std::uint32_t { kNoPayload = 0, kCopyData = 1, kDeviceRecord = 2, kText = 3 };

struct Payload {
    std::uint32_t kind = kNoPayload;
    std::uint64_t copyData = 0; // COPYDATASTRUCT::dwData
    std::string bytes;
};

// The payload of a message as its sender passes it; a kind other than
// kNoPayload for a message that carries data (so it may not be posted).
Payload TakePayload(UINT message, WPARAM wParam, LPARAM lParam);

// A message sent from another process to a window of this one. lParam is 0
// for a message whose data did not come along; payload holds the data that did.
struct IncomingSend {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    Payload payload;
    // Answers the sender; called once, and only when the message was taken.
    // delivered is false when the window or its thread went before the
    // message was handled.
    std::function<void(LRESULT result, bool delivered)> complete;
};

// Results of handing a message from another process to a window of this one.
enum class Handoff { Queued, NoWindow, Hung };

// The connections of other processes to the windows of one thread.
class ConnectionSet;

// What the transport reaches of this process's windows and queues: handed to
// it once (SetLocalWindows) before the first window or queue exists, never
// destroyed. Windows are named by their number in this process.
class LocalWindows {
public:
    virtual ~LocalWindows() = default;

    // --- Requests arriving on the windows' sockets ---
    // The connections of the window's thread, to give an accepted connection
    // to; null when the window is gone or going.
    virtual std::shared_ptr<ConnectionSet> ConnectionsOf(std::uint32_t serial) = 0;
    // The class, title and thread of a window; false when there is none.
    virtual bool Describe(std::uint32_t serial, std::string& className, std::string& title,
                          DWORD& threadId) = 0;
    // Posts a message to a window; false when there is none.
    virtual bool Post(std::uint32_t serial, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A message sent to a window: with here (on the window's own thread) it is
    // handled at once, else queued for the window's thread; with abortIfHung
    // refused when that thread is hung. Queued: complete is or will be called.
    virtual Handoff Send(std::uint32_t serial, IncomingSend message, bool here, bool abortIfHung) = 0;
    // The connections of the threads that are hung, which the listener serves.
    virtual std::vector<std::shared_ptr<ConnectionSet>> HungConnections() = 0;

    // --- The calling thread while it waits for another process ---
    // Its signals of incoming messages (-1 when it has no queue): sent ones
    // and replies, and its windows' connections.
    virtual void CallerDescriptors(int& sent, int& connections) = 0;
    // Delivers what waits for it there.
    virtual void ServeCaller() = 0;
    // Marks it as waiting (so not hung) for the time of a wait.
    virtual void CallerWaiting(bool waiting) = 0;
};

// Hands the transport the windows of this process; once, before any window.
// Until then the transport sees no window and no caller's queue.
void SetLocalWindows(LocalWindows& windows);

// --- The connections to the windows of one thread ----------------------------------

// Null with the last error when it cannot be made.
std::shared_ptr<ConnectionSet> MakeConnectionSet();
// Readable while a request may wait on one of them.
int ConnectionsDescriptor(const ConnectionSet& set);
// Reads and handles the requests waiting. On the windows' own thread (owner)
// a sent message is handled at once; otherwise (the listener, for a hung
// thread) a send with SMTO_ABORTIFHUNG is answered as hung and others are
// queued for the thread.
void ServeConnections(const std::shared_ptr<ConnectionSet>& set, bool owner);

// --- The windows/ folder --------------------------------------------------------

// Makes the window's socket in windows/ and starts listening on it. 0 or a code.
DWORD OpenWindowSocket(std::uint32_t serial, const std::string& className, const std::string& title);
// Stops listening and removes the socket.
void CloseWindowSocket(std::uint32_t serial);
// Held across fork, so that a child never starts with the lock taken.
void LockSocketsForFork();
void UnlockSocketsAfterFork();
// Forgets what a parent process had (in a child made by fork), without touching
// the parent's sockets.
void ForgetInheritedSockets();

// A top-level window of another process as its socket name tells it.
struct RemoteWindow {
    HWND handle = nullptr;
    std::string socketName;
    std::string className; // decoded; empty when hashed
    std::string title;
    bool classHashed = false;
    bool titleHashed = false;
};

// The top-level windows of the other processes of the machine root; sockets of
// processes that have gone are removed on the way.
std::vector<RemoteWindow> ListRemoteWindows();
// Whether a name field of a socket matches the wanted text (null matches any).
bool FieldMatches(const std::string& field, bool hashed, const char* wanted);

// --- Messages to windows of other processes ----------------------------------------

enum class RemoteStatus { Done, Hung, NoWindow, TimedOut };

// Sends (or, with post, posts) a message to a window of another process and
// waits up to timeoutMs for its answer, serving the calling thread meanwhile.
RemoteStatus RemoteSend(HWND window, bool post, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        DWORD timeoutMs, LRESULT& result);
// Sends to many windows of other processes at once; the status of each.
std::vector<RemoteStatus> RemoteSendAll(const std::vector<HWND>& windows, bool post, UINT message,
                                        WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs);
// Asks a window of another process for its class, title and thread.
bool RemoteDescribe(HWND window, std::string& className, std::string& title, DWORD& threadId);

} // namespace Platform::WindowDetail
