// Unix sockets that the processes of one machine root reach by name in a folder
// of the root (windows/, services/): the folder is shared by the root's users,
// each socket is made out of sight and only moved in once its mode and group
// are set, and both ends check that the other is one of the root's users. Not
// for use outside src/platform.
#pragma once

#include "platform/types.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace Platform::SocketDetail {

// The longest socket name: a socket is reached as /proc/self/fd/<folder>/<name>,
// which must fit a Unix socket address (108 bytes).
constexpr std::size_t kMaxSocketName = 80;

// Makes the folder when missing: sticky and writable for the users group (for
// everyone without one), so every user of the root can add his sockets and
// remove only his own. 0 or a code (267 when it is not a folder).
DWORD EnsureSocketFolder(const std::filesystem::path& folder);

// Makes a listening socket (non-blocking, close-on-exec) named name in the
// folder, which must exist: made in a private folder, given mode 0660 and the
// users group (0600 without one), then moved in. With replace an existing file
// of the name is replaced; without, 183 when one exists. 0 with *fd set, or a code.
DWORD ListenInFolder(const std::filesystem::path& folder, const std::string& name, bool replace, int* fd);

// Connects (non-blocking, close-on-exec) to the socket of the name in the folder
// and checks that its owner is one of the root's users. The socket, or -1 with
// *error set to the errno of the failure: ENOENT none of the name, ECONNREFUSED
// nobody listens on it (its process has gone), EAGAIN its queue is full, EACCES
// a listener that is not one of the root's users.
int ConnectInFolder(const std::filesystem::path& folder, const std::string& name, int* error);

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
