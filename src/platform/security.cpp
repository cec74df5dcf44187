#include "platform/security.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/profile.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Platform {

namespace {

constexpr acl_perm_t kRights[] = {ACL_READ, ACL_WRITE, ACL_EXECUTE};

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
    // A reference, because acl_create_entry and acl_calc_mask may move the list and store its new
    // address; the destructor must free that one.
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
    // A failed lookup and an unknown name both count as no such group, and gid is then left
    // untouched.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return false;
    gid = result->gr_gid;
    return true;
}

bool HasRights(acl_entry_t entry) {
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0)
        return false;
    for (acl_perm_t right : kRights)
        if (acl_get_perm(set, right) != 1)
            return false;
    return true;
}

// The list's entry with the tag (and, for a named group, the group); null when none.
acl_entry_t FindEntry(acl_t acl, acl_tag_t wanted, gid_t gid) {
    acl_entry_t entry = nullptr;
    // acl_get_entry returns 1 for an entry, 0 at the end and -1 on error, so an error ends the
    // search like the end of the list.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != wanted)
            continue;
        // The mask occurs at most once in a list, so gid matters only for ACL_GROUP.
        if (wanted != ACL_GROUP)
            return entry;
        // The qualifier is an allocated copy: it is compared first and then freed, whether or not
        // it matches.
        auto* qualifier = static_cast<gid_t*>(acl_get_qualifier(entry));
        bool match = qualifier != nullptr && *qualifier == gid;
        acl_free(qualifier);
        if (match)
            return entry;
    }
    return nullptr;
}

// The group's entry gives every right and the mask lets it through.
bool GroupHasRights(acl_t acl, gid_t gid) {
    acl_entry_t entry = FindEntry(acl, ACL_GROUP, gid);
    acl_entry_t mask = FindEntry(acl, ACL_MASK, gid);
    // The mask caps named groups: an entry rwx under a mask r-x yields only r-x, so both must hold
    // all three rights.
    return entry != nullptr && mask != nullptr && HasRights(entry) && HasRights(mask);
}

// Adds the group's entry (or widens it) and recomputes the mask. 0 or a code.
DWORD AddGroupRights(acl_t& acl, gid_t gid) {
    acl_entry_t entry = FindEntry(acl, ACL_GROUP, gid);
    if (entry == nullptr) {
        if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
            acl_set_qualifier(entry, &gid) != 0)
            return ErrorOfAclCall();
    }
    acl_permset_t set = nullptr;
    if (acl_get_permset(entry, &set) != 0)
        return ErrorOfAclCall();
    for (acl_perm_t right : kRights)
        if (acl_add_perm(set, right) != 0)
            return ErrorOfAclCall();
    // The new mask is the union of the named users', owning group's and named groups' rights. With
    // this entry at rwx it becomes rwx, which also lifts any cap the old mask put on other
    // entries.
    if (acl_set_permset(entry, set) != 0 || acl_calc_mask(&acl) != 0)
        return ErrorOfAclCall();
    if (acl_valid(acl) != 0)
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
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

// A folder without a default list yields an empty list rather than null, so emptiness is tested by
// asking for a first entry.
bool DefaultListIsEmpty(acl_t acl) {
    acl_entry_t entry = nullptr;
    return acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) != 1;
}

} // namespace

std::string UsersGroupName() {
    return MachineValue("Security", "UsersGroup");
}

DWORD GrantUsersFolderAccess(std::string_view folder) {
    gid_t gid = 0;
    if (!FindGroup(UsersGroupName(), gid))
        return ERROR_NONE_MAPPED;
    std::string host;
    DWORD error = HostFolder(folder, host);
    if (error != ERROR_SUCCESS)
        return error;

    // Both old lists stay unmodified: they decide what is missing, and the access list is needed
    // again for the rollback.
    Acl oldAccess(acl_get_file(host.c_str(), ACL_TYPE_ACCESS));
    Acl oldDefault(acl_get_file(host.c_str(), ACL_TYPE_DEFAULT));
    if (!oldAccess || !oldDefault)
        return ErrorOfAclCall();
    bool accessDone = GroupHasRights(oldAccess.Get(), gid);
    bool defaultDone = GroupHasRights(oldDefault.Get(), gid);
    if (accessDone && defaultDone)
        return ERROR_SUCCESS;

    Acl access(acl_dup(oldAccess.Get()));
    if (!access)
        return ErrorOfAclCall();
    // The access copy is widened before a default list may be made from it, so that one starts
    // with the group's entry and AddGroupRights finds it instead of adding a second.
    if (!accessDone && (error = AddGroupRights(access.Get(), gid)) != ERROR_SUCCESS)
        return error;
    // A folder without a default list gets one made from its access list, so that
    // what is created in it keeps the owner's, group's and others' rights as well.
    Acl inherited(DefaultListIsEmpty(oldDefault.Get()) ? acl_dup(access.Get()) : acl_dup(oldDefault.Get()));
    if (!inherited)
        return ErrorOfAclCall();
    if (!defaultDone && (error = AddGroupRights(inherited.Get(), gid)) != ERROR_SUCCESS)
        return error;

    // Nothing has been written up to here, so every earlier return leaves the folder as it was.
    if (!accessDone && acl_set_file(host.c_str(), ACL_TYPE_ACCESS, access.Get()) != 0)
        return ErrorOfAclCall();
    if (!defaultDone && acl_set_file(host.c_str(), ACL_TYPE_DEFAULT, inherited.Get()) != 0) {
        // The code is taken before the rollback, whose own call may overwrite errno.
        error = ErrorOfAclCall();
        if (!accessDone)
            acl_set_file(host.c_str(), ACL_TYPE_ACCESS, oldAccess.Get());
        return error;
    }
    return ERROR_SUCCESS;
}

bool UsersHaveFolderAccess(std::string_view folder) {
    gid_t gid = 0;
    std::string host;
    if (!FindGroup(UsersGroupName(), gid) || HostFolder(folder, host) != ERROR_SUCCESS)
        return false;
    Acl access(acl_get_file(host.c_str(), ACL_TYPE_ACCESS));
    Acl inherited(acl_get_file(host.c_str(), ACL_TYPE_DEFAULT));
    return access && inherited && GroupHasRights(access.Get(), gid) && GroupHasRights(inherited.Get(), gid);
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

bool IsMachineUser(unsigned uid, unsigned gid) {
    PeerCredentials peer;
    peer.uid = uid;
    peer.gid = gid;
    if (IsAgentUser(uid))
        return true;
    passwd entry;
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(result->pw_name, result->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(result->pw_name, result->pw_gid, groups.data(), &count) < 0)
                count = 0;
        }
        groups.resize(static_cast<std::size_t>(count));
        peer.groups.assign(groups.begin(), groups.end());
    }
    return IsMachineUser(peer);
}

bool PeerIsMachineUser(int socket) {
    PeerCredentials peer;
    return ReadPeerCredentials(socket, &peer) && IsMachineUser(peer);
}

} // namespace Platform
