// Access to the agent's folders for the ordinary users of the machine.
//
// The machine names its users' group in machine.ini: [Security] UsersGroup (a
// group of the host, e.g. "users"). Granting that group access to a folder adds
// a named-group entry with read, write and search to the folder's POSIX access
// list and to its default list, so that files and folders created in it later
// inherit the entry (files get read and write only: their creation mode masks
// the search bit).
#pragma once

#include "platform/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// "No mapping between account names and security IDs was done": the group does
// not exist on this machine.
constexpr DWORD ERROR_NONE_MAPPED = 1332;

// machine.ini [Security] UsersGroup; empty when not set.
std::string UsersGroupName();

// Gives the users group read and write access to the folder (a Windows path),
// inherited by what is created in it. An entry that is already there is kept and
// only widened when it lacks a right. Returns 0 when the folder carries the entry
// afterwards, or: 1332 no group configured or no such group on the host, 50 the
// file system has no access lists, 3 no such folder, 267 not a folder, or the
// code of the failing call. Nothing is changed on failure.
DWORD GrantUsersFolderAccess(std::string_view folder);

// True when both the folder's access list and its default list give the users
// group read, write and search.
bool UsersHaveFolderAccess(std::string_view folder);

// The host group id of the users group; false when none is configured or the
// host has no such group.
bool UsersGroupId(unsigned* gid);

// machine.ini [Security] ConsoleGroup: the host group whose members may send the
// console connector's control actions; empty when not set (nobody beyond root
// and the agent's own user).
std::string ConsoleGroupName();
// Its host group id; false when none is configured or the host has no such group.
bool ConsoleGroupId(unsigned* gid);

// Who the process at the other end of a connected Unix socket is: its user and
// primary group (SO_PEERCRED) and its supplementary groups (SO_PEERGROUPS), as
// they were when it connected. A uid without an account works as well.
struct PeerCredentials {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;

    // The primary group or one of the supplementary groups.
    bool InGroup(unsigned group) const;
};

// False when the credentials cannot be read.
bool ReadPeerCredentials(int socket, PeerCredentials* out);

// Root or the user this process runs as: the agent's own.
bool IsAgentUser(unsigned uid);
// The same for the process at the other end of a connected Unix socket.
bool PeerIsAgentUser(int socket);

// Whether a process of those credentials may reach the pipes that admit the
// machine's users: the agent's own user, a member of the users group, or a
// member of the console group. Fails closed for a group named that the host
// does not have.
bool IsMachineUser(const PeerCredentials& peer);

// Whether a process of that user (with that primary group, and the groups of
// its account) may reach them; the form for a uid without a socket.
bool IsMachineUser(unsigned uid, unsigned gid);

// The same for the process at the other end of a connected Unix socket, by its
// credentials; false when they cannot be read.
bool PeerIsMachineUser(int socket);

} // namespace Platform
