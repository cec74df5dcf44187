#include "platform/files/security.h"

#include "platform/base/errors.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Platform {

namespace {

// One access list, freed on scope exit.
class Acl {
public:
    Acl() = default;
    explicit Acl(acl_t acl) : acl_(acl) {}
    ~Acl() { Reset(nullptr); }
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;

    void Reset(acl_t acl) {
        if (acl_ != nullptr)
            acl_free(acl_);
        acl_ = acl;
    }
    acl_t& Get() { return acl_; }
    explicit operator bool() const { return acl_ != nullptr; }

private:
    acl_t acl_ = nullptr;
};

DWORD ErrorOfAclCall() {
    int err = errno;
    if (err == ENOTSUP || err == EOPNOTSUPP)
        return ERROR_NOT_SUPPORTED;
    return ErrorFromErrno(err);
}

bool FindGroup(const std::string& name, gid_t& gid) {
    if (name.empty())
        return false;
    group entry;
    group* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return false;
    gid = result->gr_gid;
    return true;
}

// The list's entry with the tag (and, for a named group, the group); null when none.
acl_entry_t FindEntry(acl_t acl, acl_tag_t wanted, gid_t gid) {
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted)
            continue;
        if (wanted != ACL_GROUP)
            return entry;
        auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
        bool match = qualifier != nullptr && *qualifier == gid;
        acl_free(qualifier);
        if (match)
            return entry;
    }
    return nullptr;
}

// Deletes every entry of the group from the list and recomputes the mask; true
// when one was there.
bool DeleteGroupEntries(acl_t& acl, gid_t gid, DWORD& error) {
    bool any = false;
    while (acl_entry_t entry = FindEntry(acl, ACL_GROUP, gid)) {
        if (acl_delete_entry(acl, entry) != 0) {
            error = ErrorOfAclCall();
            return any;
        }
        any = true;
    }
    if (any && acl_calc_mask(&acl) != 0)
        error = ErrorOfAclCall();
    return any;
}

// Whether the list holds nothing but the owner, group and others entries (and a mask).
bool OnlyBaseEntries(acl_t acl) {
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) == 0 && (tag == ACL_USER || tag == ACL_GROUP))
            return false;
    }
    return true;
}

// The host path of an existing folder. 0 or a code.
DWORD HostFolder(std::string_view folder, std::string& host) {
    ResolvedPath resolved;
    DWORD error = ResolvePath(folder, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    struct stat info {};
    if (::stat(resolved.host.c_str(), &info) != 0)
        return ERROR_PATH_NOT_FOUND;
    if (!S_ISDIR(info.st_mode))
        return ERROR_DIRECTORY;
    host = resolved.host.string();
    return ERROR_SUCCESS;
}

} // namespace

std::string UsersGroupName() {
    return MachineValue("Security", "UsersGroup");
}

DWORD RemoveUsersAccess(int fd, bool* changed) {
    if (unsigned gid = 0; UsersGroupId(&gid))
        return RemoveGroupAccess(fd, gid, changed);
    if (changed != nullptr)
        *changed = false;
    return ERROR_SUCCESS; // no group: no entry of it to remove
}

DWORD RemoveGroupAccess(int fd, unsigned gid, bool* changed) {
    if (changed != nullptr)
        *changed = false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return ErrorFromErrno(errno);
    // The lists are reached through the descriptor's own name (which also serves a
    // descriptor opened with O_PATH), never through a path a link could change.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    DWORD error = ERROR_SUCCESS;
    bool any = false;
    Acl access(acl_get_file(self.c_str(), ACL_TYPE_ACCESS));
    if (!access)
        return ErrorOfAclCall();
    if (DeleteGroupEntries(access.Get(), gid, error)) {
        if (error == ERROR_SUCCESS && acl_set_file(self.c_str(), ACL_TYPE_ACCESS, access.Get()) != 0)
            error = ErrorOfAclCall();
        any = error == ERROR_SUCCESS;
    }
    if (error == ERROR_SUCCESS && S_ISDIR(info.st_mode)) {
        Acl inherited(acl_get_file(self.c_str(), ACL_TYPE_DEFAULT));
        if (!inherited)
            return ErrorOfAclCall();
        if (DeleteGroupEntries(inherited.Get(), gid, error) && error == ERROR_SUCCESS) {
            int rc = OnlyBaseEntries(inherited.Get())
                         ? acl_delete_def_file(self.c_str())
                         : acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, inherited.Get());
            if (rc != 0)
                error = ErrorOfAclCall();
            else
                any = true;
        }
    }
    if (changed != nullptr)
        *changed = any;
    return error;
}

bool UsersHaveFolderAccess(std::string_view folder) {
    gid_t gid = 0;
    std::string host;
    if (!FindGroup(UsersGroupName(), gid) || HostFolder(folder, host) != ERROR_SUCCESS)
        return false;
    Acl access(acl_get_file(host.c_str(), ACL_TYPE_ACCESS));
    Acl inherited(acl_get_file(host.c_str(), ACL_TYPE_DEFAULT));
    return (access && FindEntry(access.Get(), ACL_GROUP, gid) != nullptr) ||
           (inherited && FindEntry(inherited.Get(), ACL_GROUP, gid) != nullptr);
}

bool UsersGroupId(unsigned* gid) {
    gid_t found = 0;
    if (gid == nullptr || !FindGroup(UsersGroupName(), found))
        return false;
    *gid = found;
    return true;
}

std::string ConsoleGroupName() {
    return MachineValue("Security", "ConsoleGroup");
}

bool ConsoleGroupId(unsigned* gid) {
    gid_t found = 0;
    if (gid == nullptr || !FindGroup(ConsoleGroupName(), found))
        return false;
    *gid = found;
    return true;
}

bool PeerCredentials::InGroup(unsigned group) const {
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool ReadPeerCredentials(int socket, PeerCredentials* out) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    std::vector<gid_t> groups(16);
    for (int attempt = 0;; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        // Told how much room the list needs.
        if (errno != ERANGE || attempt == 2)
            return false;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    out->uid = peer.uid;
    out->gid = peer.gid;
    out->groups.assign(groups.begin(), groups.end());
    return true;
}

bool IsAgentUser(unsigned uid) {
    return uid == 0 || uid == ::geteuid();
}

bool PeerIsAgentUser(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           IsAgentUser(peer.uid);
}

bool IsMachineUser(const PeerCredentials& peer) {
    if (IsAgentUser(peer.uid))
        return true;
    unsigned group = 0;
    if (UsersGroupId(&group) && peer.InGroup(group))
        return true;
    return ConsoleGroupId(&group) && peer.InGroup(group);
}

bool PeerIsMachineUser(int socket) {
    PeerCredentials peer;
    return ReadPeerCredentials(socket, &peer) && IsMachineUser(peer);
}

} // namespace Platform
