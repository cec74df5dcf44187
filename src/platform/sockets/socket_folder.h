// Unix sockets that the processes of one machine root reach by name in a folder
// of the root (pipes/, windows/, services/, the simulated drivers' folders):
// each socket is made out of sight and only moved in once its mode and group
// are set, and both ends check the other's credentials. Not for use outside
// src/platform and the simulated drivers.
#pragma once

#include "platform/base/types.h"
#include "platform/files/security.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace Platform::SocketDetail {

// The longest socket name: a socket is reached as /proc/self/fd/<folder>/<name>,
// which must fit a Unix socket address (108 bytes).
constexpr std::size_t kMaxSocketName = 80;

// Who may add sockets to a folder and reach them.
enum class FolderAccess {
    // Sticky and writable for the users group (for everyone without one): every
    // user of the root adds his sockets and removes only his own (the
    // simulated drivers' folders, which stand for devices every user reaches).
    Shared,
    // The agent's own (pipes/, windows/): owned by the process's user, mode
    // 0710 with the users group (search only, to reach a socket that lets the
    // group in), 0700 without one.
    Search,
    // Only the process's user (services/): 0700.
    Private,
};

// Makes the folder when missing. A Search or Private folder that this process
// may repair (it runs as root, or owns the folder) is given its owner, group
// and mode whatever they were, and every entry in it that belongs to another
// user (neither root nor this process's user) is removed; a folder that root
// owns is left as it is for another user's process. 0 or a code (267 when it
// is not a folder, a link included).
DWORD EnsureSocketFolder(const std::filesystem::path& folder, FolderAccess access = FolderAccess::Shared);

// The mode of a new socket: 0660 with the users group (0600 without one), or
// 0600 whatever the group.
enum class SocketMode { Group, Owner };

// Makes a listening socket (non-blocking, close-on-exec) named name in the
// folder, which must exist: made in a private folder, given its mode (and
// group), then moved in. With replace an existing file of the name is
// replaced; without, 183 when one exists. 0 with *fd set, or a code.
DWORD ListenInFolder(const std::filesystem::path& folder, const std::string& name, bool replace, int* fd,
                     SocketMode mode = SocketMode::Group);

// Who a connection's other end must be: PeerIsMachineUser or PeerIsAgentUser
// (platform/files/security.h).
using PeerCheck = bool (*)(int socket);

// Connects (non-blocking, close-on-exec) to the socket of the name in the folder
// and checks the process that listens on it. The socket, or -1 with *error set
// to the errno of the failure: ENOENT none of the name, ECONNREFUSED nobody
// listens on it (its process has gone), EAGAIN its queue is full, EACCES the
// socket's mode keeps this process out or its listener fails the check.
int ConnectInFolder(const std::filesystem::path& folder, const std::string& name, int* error,
                    PeerCheck allowed = PeerIsMachineUser);

// Removes the socket of the name when nobody listens on it any more (its process
// has gone), and only that one: a socket that a new listener has put there
// meanwhile stays. True when it was removed.
bool RemoveStaleSocket(const std::filesystem::path& folder, const std::string& name);

// Accepts the connections of the listening socket until stopFd turns readable:
// each connection of a peer that is one of the root's users (PeerIsMachineUser)
// is handed to `handle`, non-blocking, and closed afterwards; others are closed
// unheard.
void ServeConnections(int listenFd, int stopFd, const std::function<void(int fd)>& handle);

// Sends all of the bytes, waiting for room until the deadline; false when the
// time ran out or the socket failed.
bool SendAll(int fd, const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

// Receives exactly size bytes, waiting until the deadline: 1 done, 0 the other
// end closed first, -1 failure or time-out (errno ETIMEDOUT).
int ReceiveAll(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

} // namespace Platform::SocketDetail
