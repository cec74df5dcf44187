#include "support/other_user.h"

#include "support/process.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

namespace {

std::optional<gid_t> GroupId(const char* name) {
    const group* entry = ::getgrnam(name);
    if (entry == nullptr)
        return std::nullopt;
    return entry->gr_gid;
}

} // namespace

std::optional<OtherUser> UsersGroupMember(uid_t uid) {
    const std::optional<gid_t> users = GroupId("users");
    if (::geteuid() != 0 || !users)
        return std::nullopt;
    return OtherUser{uid, *users, {}};
}

std::optional<OtherUser> Stranger(uid_t uid) {
    if (::geteuid() != 0)
        return std::nullopt;
    return OtherUser{uid, 65534, {}};
}

std::string WhyNoOtherUser() {
    if (::geteuid() != 0)
        return "only root can run a program as another user";
    if (!GroupId("users"))
        return "this host has no users group";
    if (Shell("setpriv --reuid=64123 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0)
        return "setpriv cannot become another user here";
    return {};
}

std::vector<std::string> AsUser(const OtherUser& user) {
    std::vector<std::string> prefix{"setpriv", "--reuid=" + std::to_string(user.uid),
                                    "--regid=" + std::to_string(user.gid)};
    if (user.groups.empty()) {
        prefix.push_back("--clear-groups");
    } else {
        std::string list;
        for (gid_t gid : user.groups)
            list += (list.empty() ? "" : ",") + std::to_string(gid);
        prefix.push_back("--groups=" + list);
    }
    return prefix;
}

bool BecomeUser(const OtherUser& user) {
    return ::setgroups(user.groups.size(), user.groups.data()) == 0 &&
           ::setresgid(user.gid, user.gid, user.gid) == 0 && ::setresuid(user.uid, user.uid, user.uid) == 0;
}

void LetOthersReach(const std::filesystem::path& path) {
    const std::filesystem::path top = std::filesystem::temp_directory_path();
    for (std::filesystem::path at = path; !at.empty() && at != top && at != at.root_path();
         at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            ::chmod(at.c_str(), (info.st_mode & 07777) | 0111);
    }
}

} // namespace TestSupport
