#include "platform/base/atomic_file.h"

#include "platform/base/dos_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Platform {

namespace {

DWORD WriteWhole(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

constexpr std::string_view kTemporarySuffix = ".XXXXXX";

// ".name.XXXXXX" beside the file: hidden, and never a name the system uses.
std::string TemporaryPrefix(const std::filesystem::path& host) {
    std::string prefix(1, '.');
    prefix += host.filename().string();
    return prefix;
}

// The old file's mode (never writable by others) and DOS attributes onto the
// new one, which stays the writer's own; owner-only (0600) for a new file. An
// old file that is a link is not looked through.
void TakeOverAttributes(int fd, const std::filesystem::path& target) {
    struct stat old;
    if (::lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        ::fchmod(fd, kNewFileMode);
        return;
    }
    ::fchmod(fd, old.st_mode & 07755 & ~S_ISUID & ~S_ISGID);
    char attributes[64];
    ssize_t n = ::lgetxattr(target.c_str(), kDosAttributeName, attributes, sizeof(attributes));
    if (n > 0)
        ::fsetxattr(fd, kDosAttributeName, attributes, static_cast<std::size_t>(n), 0);
}

} // namespace

DWORD ReplaceFileAtomically(const std::filesystem::path& host, std::string_view bytes,
                            std::optional<mode_t> mode) {
    const std::filesystem::path folder = host.has_parent_path() ? host.parent_path() : ".";
    std::string temporary = (folder / (TemporaryPrefix(host) + std::string(kTemporarySuffix))).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    if (mode)
        ::fchmod(fd, *mode);
    else
        TakeOverAttributes(fd, host);
    DWORD error = WriteWhole(fd, bytes);
    if (error == ERROR_SUCCESS && ::fsync(fd) != 0)
        error = ErrorFromErrno(errno);
    if (::close(fd) != 0 && error == ERROR_SUCCESS)
        error = ErrorFromErrno(errno);
    if (error == ERROR_SUCCESS && ::rename(temporary.c_str(), host.c_str()) != 0)
        error = ErrorFromErrno(errno);
    if (error != ERROR_SUCCESS) {
        ::unlink(temporary.c_str());
        return error;
    }
    SyncFolder(folder);
    return ERROR_SUCCESS;
}

void SyncFolder(const std::filesystem::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void RemoveStaleTemporaries(const std::filesystem::path& host) {
    const std::string prefix = TemporaryPrefix(host) + ".";
    const std::size_t length = TemporaryPrefix(host).size() + kTemporarySuffix.size();
    std::error_code ec;
    const std::filesystem::path folder = host.has_parent_path() ? host.parent_path() : ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == length && name.compare(0, prefix.size(), prefix) == 0)
            std::filesystem::remove(entry.path(), ec);
    }
}

} // namespace Platform
