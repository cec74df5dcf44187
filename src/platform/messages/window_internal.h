// What the two halves of the window machinery share: window.cpp keeps the
// queues, classes and windows of this process; window_socket.cpp carries
// messages between processes. Not for use outside src/platform.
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

// The payload of a message as its sender passes it; false for a message that
// carries data (so it may not be posted).
Payload TakePayload(UINT message, WPARAM wParam, LPARAM lParam);

// A message sent to a window, waiting for the window's thread.
struct SentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // The data lParam points at, owned here so the message outlives its sender.
    std::vector<std::uint64_t> storage;
    COPYDATASTRUCT copy;
    // Told the result once: delivered is false when the window or its thread
    // went before the message was handled.
    std::function<void(LRESULT result, bool delivered)> complete;

    // Takes a copy of the payload and points lParam at it.
    void Attach(const Payload& payload);
};

// Results of handing a message from another process to a window of this one.
enum class Handoff { Queued, NoWindow, Hung };

// Puts a message for one of this process's windows (by number) into its
// thread's queue; with abortIfHung, refuses when that thread is hung.
Handoff SubmitSent(std::uint32_t serial, bool abortIfHung, std::shared_ptr<SentMessage> message);
// Posts a message to one of this process's windows; false when there is none.
bool PostLocal(std::uint32_t serial, UINT message, WPARAM wParam, LPARAM lParam);
// The class, title and thread of one of this process's windows.
bool DescribeLocal(std::uint32_t serial, std::string& className, std::string& title, DWORD& threadId);

// Delivers a message from another process on the calling thread, which owns its window.
void DeliverHere(SentMessage& message);
// Gives a connection accepted on a window's socket to the window's thread;
// false when the window has gone.
bool AdoptForWindow(std::uint32_t serial, int fd);
// Serves the connections of the threads that are hung (see ServeConnections).
void ServeHungQueues();

// The calling thread's signals of incoming messages (-1 when it has no queue):
// sent ones and replies, and its windows' connections; and the delivery of
// what is waiting there. For the waits of a sender.
void IncomingDescriptors(int& sent, int& connections);
void DeliverIncoming();
void SetWaiting(bool waiting);

// The connections to the windows of one thread (window_socket.cpp).
class ConnectionSet;
// Null with the last error when it cannot be made.
std::shared_ptr<ConnectionSet> MakeConnectionSet();
// Readable while a request may wait on one of them.
int ConnectionsDescriptor(const ConnectionSet& set);
bool AdoptConnection(ConnectionSet& set, int fd, std::uint32_t serial);
// Reads and handles the requests waiting. On the windows' own thread (owner)
// a sent message is handled at once; otherwise (the listener, for a hung
// thread) a send with SMTO_ABORTIFHUNG is answered as hung and others are
// queued for the thread.
void ServeConnections(const std::shared_ptr<ConnectionSet>& set, bool owner);

// --- The windows/ folder (window_socket.cpp) ------------------------------------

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

enum class RemoteStatus { Done, Hung, NoWindow, TimedOut };

// Sends (or, with post, posts) a message to a window of another process and
// waits up to timeoutMs for its answer.
RemoteStatus RemoteSend(HWND window, bool post, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                        DWORD timeoutMs, LRESULT& result);
// Sends to many windows of other processes at once; the status of each.
std::vector<RemoteStatus> RemoteSendAll(const std::vector<HWND>& windows, bool post, UINT message,
                                        WPARAM wParam, LPARAM lParam, UINT flags, DWORD timeoutMs);
// Asks a window of another process for its class, title and thread.
bool RemoteDescribe(HWND window, std::string& className, std::string& title, DWORD& threadId);

} // namespace Platform::WindowDetail
