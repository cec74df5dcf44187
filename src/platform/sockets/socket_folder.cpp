#include "platform/sockets/socket_folder.h"

#include "platform/base/errors.h"
#include "platform/files/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace Platform::SocketDetail {

namespace {

namespace fs = std::filesystem;

std::string FdPath(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

bool FillAddress(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Moves the new socket in under its name, refusing an existing one unless replace.
int MoveIn(int privateFd, int folderFd, const std::string& name, bool replace) {
    if (replace)
        return ::renameat(privateFd, "w", folderFd, name.c_str());
    if (::renameat2(privateFd, "w", folderFd, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    // A file system without the no-replace rename: a link fails as well on an
    // existing name.
    return ::linkat(privateFd, "w", folderFd, name.c_str(), 0);
}

} // namespace

namespace {

// Removes what another user put in the folder: files, sockets and links, and
// folders that are empty.
void RemoveForeignEntries(int folderFd) {
    const int listing = ::dup(folderFd);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (folder == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    std::vector<std::pair<std::string, bool>> foreign;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !IsAgentUser(info.st_uid))
            foreign.emplace_back(name, S_ISDIR(info.st_mode));
    }
    ::closedir(folder);
    for (const auto& [name, isFolder] : foreign)
        ::unlinkat(folderFd, name.c_str(), isFolder ? AT_REMOVEDIR : 0);
}

// Makes or repairs a Search or Private folder. 0 or a code.
DWORD EnsureOwnFolder(const fs::path& folder, FolderAccess access) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return ErrorFromErrno(errno);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR || errno == ELOOP ? ERROR_DIRECTORY : ErrorFromErrno(errno);
    struct stat info {};
    DWORD error = ERROR_SUCCESS;
    const uid_t self = ::geteuid();
    if (::fstat(fd, &info) != 0) {
        error = ErrorFromErrno(errno);
    } else if (self == 0 || info.st_uid == self) {
        unsigned users = 0;
        bool group = access == FolderAccess::Search && UsersGroupId(&users);
        const gid_t gid = group ? static_cast<gid_t>(users) : ::getegid();
        // Taken over first (a service may change owners but not the modes of
        // what is not its own), then closed while the group changes.
        if (info.st_uid != self && ::fchown(fd, self, static_cast<gid_t>(-1)) != 0)
            error = ErrorFromErrno(errno);
        else if ((info.st_mode & 07777) != (group ? 0710u : 0700u) && ::fchmod(fd, 0700) != 0)
            error = ErrorFromErrno(errno);
        // A process outside the users group cannot give it the folder: then
        // the folder stays its own alone.
        else if (info.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0)
            group = false;
        if (error == ERROR_SUCCESS && ::fchmod(fd, group ? 0710 : 0700) != 0)
            error = ErrorFromErrno(errno);
        if (error == ERROR_SUCCESS)
            RemoveForeignEntries(fd);
    }
    ::close(fd);
    return error;
}

} // namespace

DWORD EnsureSocketFolder(const fs::path& folder, FolderAccess access) {
    if (access != FolderAccess::Shared)
        return EnsureOwnFolder(folder, access);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    // Private until its mode is set.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return errno == EEXIST ? ERROR_SUCCESS : ErrorFromErrno(errno);
    unsigned gid = 0;
    if (UsersGroupId(&gid) && ::chown(folder.c_str(), static_cast<uid_t>(-1), gid) == 0)
        ::chmod(folder.c_str(), 01770);
    else
        ::chmod(folder.c_str(), 01777);
    return ERROR_SUCCESS;
}

DWORD ListenInFolder(const fs::path& folder, const std::string& name, bool replace, int* fd,
                     SocketMode mode) {
    *fd = -1;
    // Made in a private folder, given its mode and group there, and only then
    // moved in: no one reaches it before it is as it should be.
    std::string privatePath = (folder / ".new-XXXXXX").string();
    if (::mkdtemp(privatePath.data()) == nullptr)
        return ErrorFromErrno(errno);
    int privateFd = ::open(privatePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    DWORD error = ERROR_SUCCESS;
    sockaddr_un address;
    if (privateFd < 0 || folderFd < 0 || socket < 0) {
        error = ErrorFromErrno(errno);
    } else if (!FillAddress(address, FdPath(privateFd, "w"))) {
        error = ERROR_FILENAME_EXCED_RANGE;
    } else if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
               ::listen(socket, 128) != 0) {
        error = ErrorFromErrno(errno);
    } else {
        unsigned gid = 0;
        bool group = mode == SocketMode::Group && UsersGroupId(&gid) &&
                     ::fchownat(privateFd, "w", static_cast<uid_t>(-1), gid, 0) == 0;
        if (::fchmodat(privateFd, "w", group ? 0660 : 0600, 0) != 0)
            error = ErrorFromErrno(errno);
        else if (MoveIn(privateFd, folderFd, name, replace) != 0)
            error = errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
    }
    if (privateFd >= 0) {
        ::unlinkat(privateFd, "w", 0);
        ::close(privateFd);
    }
    ::rmdir(privatePath.c_str());
    if (folderFd >= 0)
        ::close(folderFd);
    if (error != ERROR_SUCCESS) {
        if (socket >= 0)
            ::close(socket);
        return error;
    }
    *fd = socket;
    return ERROR_SUCCESS;
}

int ConnectInFolder(const fs::path& folder, const std::string& name, int* error, PeerCheck allowed) {
    *error = ENOENT;
    if (name.empty())
        return -1;
    int folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return -1;
    sockaddr_un address;
    int fd = -1;
    if (!FillAddress(address, FdPath(folderFd, name))) {
        *error = ENAMETOOLONG;
    } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = errno;
        } else {
            int rc;
            do
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            while (rc != 0 && errno == EINTR);
            if (rc != 0 || !allowed(fd)) {
                *error = rc == 0 ? EACCES : errno;
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::close(folderFd);
    return fd;
}

bool RemoveStaleSocket(const fs::path& folder, const std::string& name) {
    int folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return false;
    bool removed = false;
    struct stat before {};
    sockaddr_un address;
    if (::fstatat(folderFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(before.st_mode) &&
        FillAddress(address, FdPath(folderFd, name))) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            int rc;
            do
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            while (rc != 0 && errno == EINTR);
            struct stat after {};
            if (rc != 0 && errno == ECONNREFUSED &&
                ::fstatat(folderFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                after.st_dev == before.st_dev && after.st_ino == before.st_ino)
                removed = ::unlinkat(folderFd, name.c_str(), 0) == 0;
            ::close(fd);
        }
    }
    ::close(folderFd);
    return removed;
}

namespace {

// Waits for the socket's events until the deadline; false when the time is up.
bool WaitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0)
        return false;
    pollfd p{fd, events, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    return true;
}

} // namespace

bool SendAll(int fd, const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!WaitUntil(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

int ReceiveAll(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return 0;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (!WaitUntil(fd, POLLIN, deadline)) {
                errno = ETIMEDOUT;
                return -1;
            }
        } else {
            return -1;
        }
    }
    return 1;
}

void ServeConnections(int listenFd, int stopFd, const std::function<void(int fd)>& handle) {
    while (true) {
        pollfd polls[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0 && errno != EINTR)
            break;
        if (polls[1].revents != 0)
            break;
        if ((polls[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        if (PeerIsMachineUser(fd))
            handle(fd);
        ::close(fd);
    }
}

} // namespace Platform::SocketDetail
