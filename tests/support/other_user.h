// Another user of the machine, for the tests that attack the agent as one would:
// a uid of its own (no account needed), in the users group or not, reached
// through setpriv for a program, or by dropping to it in a forked child.
// Only root can become another user: tests skip without it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;             // primary group
    std::vector<gid_t> groups; // supplementary groups
};

// A uid no account of this machine uses, whose primary group is the host's
// "users" group; nothing when the process is not root or there is no such group.
std::optional<OtherUser> UsersGroupMember(uid_t uid = 64123);
// The same uid in no group of ours (primary group nogroup's id, 65534).
std::optional<OtherUser> Stranger(uid_t uid = 64124);

// Why an attack test cannot run here, or empty when it can: root, and setpriv
// able to become another user.
std::string WhyNoOtherUser();

// The setpriv prefix that runs a program as the user.
std::vector<std::string> AsUser(const OtherUser& user);

// Drops the calling process (a forked child) to the user for good: groups,
// then gid, then uid. False when a step failed.
bool BecomeUser(const OtherUser& user);

// Lets every user search the folders from the temporary folder down to the
// path (a test root is made 0700), so another uid can reach what the agent
// offers there; the agent's own modes below decide the rest.
void LetOthersReach(const std::filesystem::path& path);

} // namespace TestSupport
