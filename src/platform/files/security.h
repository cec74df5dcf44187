// The machine's ordinary users and what they may reach of the agent.
//
// The machine names its users' group in machine.ini: [Security] UsersGroup (a
// group of the host, e.g. "users"). The group owns nothing of the machine root:
// its members may reach the windows and pipes (the sockets' own modes decide),
// and no folder of the agent carries an access entry for them. Earlier versions
// gave the group read, write and search on the agent folder through a named
// entry in its POSIX access list and default list (inherited by everything made
// in it); RemoveUsersAccess takes such entries away.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// "No mapping between account names and security IDs was done": the group does
// not exist on this machine.
constexpr DWORD ERROR_NONE_MAPPED = 1332;

// machine.ini [Security] UsersGroup; empty when not set.
std::string UsersGroupName();

// Removes the users group's entries from the access list of the open file or
// folder (a descriptor opened with O_PATH will do) and, for a folder, from its
// default list (a default list left with nothing but the mode's entries goes).
// *changed (optional) tells whether an entry was there. 0 (also when no group is
// configured), 50 when the file system has no access lists, or the code of the
// failing call.
DWORD RemoveUsersAccess(int fd, bool* changed);

// RemoveUsersAccess for the group of that id, looked up by the caller (once
// for the many files of a walk).
DWORD RemoveGroupAccess(int fd, unsigned gid, bool* changed);

// True when the folder's access list or default list (a Windows path) carries
// an entry of the users group.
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

// The same for the process at the other end of a connected Unix socket, by its
// credentials; false when they cannot be read.
bool PeerIsMachineUser(int socket);

} // namespace Platform
