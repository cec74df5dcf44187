#include "platform/files/files.h"

#include "platform/base/atomic_file.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/files/devices.h"
#include "platform/machine/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Platform {

namespace fs = std::filesystem;

namespace {

class FileObject final : public KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    int fd_;
};

class FindObject final : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAA> found_;
    std::size_t next_ = 0;
};

FileObject* AsFile(HANDLE h) {
    if (!IsValidHandle(h))
        return nullptr;
    return dynamic_cast<FileObject*>(h);
}

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

bool FailErrno() {
    SetLastErrorFromErrno();
    return false;
}

// Resolves a path for an operation, setting the last error on failure.
bool Resolve(std::string_view path, ResolvedPath& resolved) {
    DWORD error = ResolvePath(path, resolved);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    return true;
}

// A missing folder on the way is "path not found", a missing last name "file not found".
DWORD MissingCode(const fs::path& host) {
    struct stat st;
    if (::stat(host.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

FILETIME ToFileTime(const timespec& ts) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
    std::uint64_t value = kEpochDelta + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                          static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

DWORD AttributesOf(const fs::path& host, const struct stat& st) {
    DWORD attributes = ReadDosAttributes(host) & kStoredAttributes;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

bool IsReadOnly(const fs::path& host) {
    return (ReadDosAttributes(host) & FILE_ATTRIBUTE_READONLY) != 0;
}

bool FillFindData(const fs::path& host, const std::string& name, WIN32_FIND_DATAA& data) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return false;
    data = WIN32_FIND_DATAA();
    data.dwFileAttributes = AttributesOf(host, st);
    data.ftCreationTime = ToFileTime(st.st_ctim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    auto size = S_ISDIR(st.st_mode) ? 0ull : static_cast<std::uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    std::size_t length = std::min(name.size(), sizeof(data.cFileName) - 1);
    std::memcpy(data.cFileName, name.data(), length);
    data.cFileName[length] = '\0';
    return true;
}

// Every entry of a folder that matches the pattern; links leading out of the
// drive are left out.
std::vector<std::pair<std::string, fs::path>> Matches(const ResolvedPath& folder, std::string_view pattern) {
    std::vector<std::pair<std::string, fs::path>> out;
    DIR* dir = ::opendir(folder.host.c_str());
    if (dir == nullptr)
        return out;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !MatchesSearchPattern(name, pattern))
            continue;
        if (name.size() >= MAX_PATH)
            continue;
        ResolvedPath child;
        if (ResolvePath(folder.windows + (folder.windows.back() == '\\' ? "" : "\\") + name, child) !=
            ERROR_SUCCESS)
            continue;
        out.emplace_back(name, child.host);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool CopyContents(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// A folder the agent may delete in: a real folder (not a link), on the device
// of the folder it was reached from, owned by the agent's user or root.
bool IsOwnFolder(const struct stat& st, dev_t parentDevice) {
    return S_ISDIR(st.st_mode) && st.st_dev == parentDevice && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// The deepest folder level a delete goes down; deeper levels are left alone.
constexpr int kMaxDeleteDepth = 128;

DWORD RemoveEntryAt(int folder, const char* name, dev_t device, int depth);

// Deletes everything in the open folder, descriptor-relative: no name is ever
// looked up outside it, and a link is removed as itself.
DWORD EmptyFolderAt(int folder, dev_t device, int depth) {
    int listing = ::dup(folder);
    if (listing < 0)
        return ErrorFromErrno(errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return ErrorFromErrno(errno);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    DWORD first = ERROR_SUCCESS;
    for (const auto& name : names) {
        DWORD error = RemoveEntryAt(folder, name.c_str(), device, depth);
        if (first == ERROR_SUCCESS)
            first = error;
    }
    return first;
}

DWORD RemoveEntryAt(int folder, const char* name, dev_t device, int depth) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            return ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }
    if (depth >= kMaxDeleteDepth)
        return ERROR_FILENAME_EXCED_RANGE;
    int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // Swapped for a link or a file since it was looked at: removed as itself.
            if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
                return ErrorFromErrno(errno);
            return ERROR_SUCCESS;
        }
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    struct stat opened;
    if (::fstat(child, &opened) != 0 || !IsOwnFolder(opened, device)) {
        ::close(child);
        return ERROR_ACCESS_DENIED; // another user's folder, or another file system: left alone
    }
    DWORD first = EmptyFolderAt(child, device, depth + 1);
    ::close(child);
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && first == ERROR_SUCCESS && errno != ENOENT)
        first = ErrorFromErrno(errno);
    return first;
}

// Opens the host folder for a delete below it: from the drive's (or share's)
// folder down, each level without following links and checked as the agent's
// own. 0 with the descriptor, or 5 for a level that fails the check (a link,
// another user's folder, another device), or the code of the failing call.
DWORD OpenOwnFolder(const ResolvedPath& resolved, int& fd) {
    fd = ::open(resolved.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    fs::path below = resolved.host.lexically_relative(resolved.base);
    for (const fs::path& level : below) {
        const std::string name = level.string();
        if (name.empty() || name == ".")
            continue;
        struct stat parent;
        int next =
            name == ".." ? -1 : ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DWORD error = ERROR_SUCCESS;
        if (name == "..")
            error = ERROR_ACCESS_DENIED;
        else if (next < 0)
            error = errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                    : errno == ENOENT                  ? ERROR_PATH_NOT_FOUND
                                                       : ErrorFromErrno(errno);
        struct stat st;
        if (error == ERROR_SUCCESS &&
            (::fstat(fd, &parent) != 0 || ::fstat(next, &st) != 0 || !IsOwnFolder(st, parent.st_dev)))
            error = ERROR_ACCESS_DENIED;
        ::close(fd);
        fd = next;
        if (error != ERROR_SUCCESS) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            return error;
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

HANDLE CreateFile(std::string_view path, DWORD access, DWORD /*share*/, DWORD disposition, DWORD attributes) {
    if (std::optional<std::string> device = DevicePathName(path))
        return OpenDevice(*device, access, disposition, attributes);
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return INVALID_HANDLE_VALUE;
    if (resolved.isRoot) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const fs::path& host = resolved.host;
    struct stat st;
    bool exists = ::stat(host.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool writing =
        (access & GENERIC_WRITE) != 0 || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (exists && writing && IsReadOnly(host)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    // A file opened for writing or made is never reached through a link: one
    // planted in its place would have the agent write where the link points.
    if (writing || (flags & O_CREAT))
        flags |= O_NOFOLLOW;
    int fd = ::open(host.c_str(), flags, kNewFileMode);
    if (fd < 0) {
        if (errno == ELOOP)
            SetLastError(ERROR_ACCESS_DENIED);
        else if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else if (errno == ENOENT)
            SetLastError(MissingCode(host));
        else
            SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    if (!exists) {
        DWORD stored = attributes & kStoredAttributes;
        if (stored != 0)
            WriteDosAttributes(host, stored);
    }
    SetLastError(exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return new FileObject(fd);
}

bool ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read) {
    if (read != nullptr)
        *read = 0;
    FileObject* f = AsFile(file);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    ssize_t n;
    do {
        n = ::read(f->fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    if (read != nullptr)
        *read = static_cast<DWORD>(n);
    return true;
}

bool WriteFile(HANDLE file, const void* data, DWORD count, DWORD* written) {
    if (written != nullptr)
        *written = 0;
    FileObject* f = AsFile(file);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    ssize_t n;
    do {
        n = ::write(f->fd_, data, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EBADF)
            return Fail(ERROR_ACCESS_DENIED); // opened for reading only
        return FailErrno();
    }
    if (written != nullptr)
        *written = static_cast<DWORD>(n);
    return true;
}

bool SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* position, DWORD method) {
    FileObject* f = AsFile(file);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    if (whence < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    off_t result = ::lseek(f->fd_, static_cast<off_t>(distance), whence);
    if (result < 0)
        return errno == EINVAL ? Fail(ERROR_INVALID_PARAMETER) : FailErrno();
    if (position != nullptr)
        *position = static_cast<std::int64_t>(result);
    return true;
}

bool GetFileSizeEx(HANDLE file, std::int64_t* size) {
    FileObject* f = AsFile(file);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(f->fd_, &st) != 0)
        return FailErrno();
    if (size != nullptr)
        *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

bool FlushFileBuffers(HANDLE file) {
    FileObject* f = AsFile(file);
    if (f == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (::fsync(f->fd_) != 0)
        return FailErrno();
    return true;
}

DWORD GetFileAttributes(std::string_view path) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::stat(resolved.host.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? MissingCode(resolved.host) : ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(resolved.host, st);
}

bool SetFileAttributes(std::string_view path, DWORD attributes) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return false;
    struct stat st;
    if (::stat(resolved.host.c_str(), &st) != 0)
        return Fail(errno == ENOENT ? MissingCode(resolved.host) : ErrorFromErrno(errno));
    if (!WriteDosAttributes(resolved.host, attributes))
        return FailErrno();
    return true;
}

bool CreateDirectory(std::string_view path) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return false;
    if (resolved.isShareLevel)
        return Fail(ERROR_ACCESS_DENIED); // a server or share is not made from here
    if (resolved.isRoot)
        return Fail(ERROR_ALREADY_EXISTS);
    if (::mkdir(resolved.host.c_str(), kNewFolderMode) != 0) {
        if (errno == ENOENT)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno();
    }
    return true;
}

bool RemoveDirectory(std::string_view path) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return false;
    if (resolved.isRoot)
        return Fail(ERROR_ACCESS_DENIED);
    struct stat st;
    if (::lstat(resolved.host.c_str(), &st) != 0)
        return Fail(errno == ENOENT ? MissingCode(resolved.host) : ErrorFromErrno(errno));
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (::rmdir(resolved.host.c_str()) != 0)
        return FailErrno();
    return true;
}

bool DeleteFile(std::string_view path) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return false;
    struct stat st;
    if (::lstat(resolved.host.c_str(), &st) != 0)
        return Fail(errno == ENOENT ? MissingCode(resolved.host) : ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (!S_ISLNK(st.st_mode) && IsReadOnly(resolved.host))
        return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(resolved.host.c_str()) != 0)
        return FailErrno();
    return true;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    ResolvedPath source, target;
    if (!Resolve(from, source) || !Resolve(to, target))
        return false;
    int in = ::open(source.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail(errno == ENOENT ? MissingCode(source.host) : ErrorFromErrno(errno));
    struct stat sst;
    ::fstat(in, &sst);
    if (S_ISDIR(sst.st_mode)) {
        ::close(in);
        return Fail(ERROR_ACCESS_DENIED);
    }
    struct stat tst;
    if (::stat(target.host.c_str(), &tst) == 0) {
        if (failIfExists || S_ISDIR(tst.st_mode) || IsReadOnly(target.host)) {
            ::close(in);
            return Fail(failIfExists ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
        }
        if (tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) {
            ::close(in);
            return Fail(ERROR_SHARING_VIOLATION);
        }
    }
    // The copy is the agent's own: owner-only, whatever the source allowed others.
    int out = ::open(target.host.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | (failIfExists ? O_EXCL : 0),
                     kNewFileMode);
    if (out >= 0 && ::fchmod(out, kNewFileMode) != 0) {
        // The creation mode stands.
    }
    if (out < 0) {
        DWORD code = errno == ELOOP    ? ERROR_ACCESS_DENIED
                     : errno == EEXIST ? ERROR_FILE_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : ErrorFromErrno(errno);
        ::close(in);
        return Fail(code);
    }
    bool ok = CopyContents(in, out);
    int savedErrno = errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(target.host.c_str());
        return Fail(ErrorFromErrno(savedErrno));
    }
    WriteDosAttributes(target.host, ReadDosAttributes(source.host));
    return true;
}

bool MoveFileEx(std::string_view from, std::string_view to, DWORD flags) {
    ResolvedPath source, target;
    if (!Resolve(from, source) || !Resolve(to, target))
        return false;
    if (source.isRoot || target.isRoot)
        return Fail(ERROR_ACCESS_DENIED);
    struct stat sst, tst;
    if (::lstat(source.host.c_str(), &sst) != 0)
        return Fail(errno == ENOENT ? MissingCode(source.host) : ErrorFromErrno(errno));
    bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    bool sameEntry = false;
    if (::lstat(target.host.c_str(), &tst) == 0) {
        sameEntry = tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino;
        if (!sameEntry) {
            if (!replace)
                return Fail(ERROR_ALREADY_EXISTS);
            if (S_ISDIR(tst.st_mode) || IsReadOnly(target.host))
                return Fail(ERROR_ACCESS_DENIED);
        }
    }
    unsigned int how = (replace || sameEntry) ? 0 : RENAME_NOREPLACE;
    auto moved = [&] {
        if ((flags & MOVEFILE_WRITE_THROUGH) != 0)
            SyncFolder(target.host.parent_path());
        return true;
    };
    if (::renameat2(AT_FDCWD, source.host.c_str(), AT_FDCWD, target.host.c_str(), how) == 0)
        return moved();
    if (errno == EINVAL && how != 0 && ::rename(source.host.c_str(), target.host.c_str()) == 0)
        return moved(); // file system without RENAME_NOREPLACE; the target was checked above
    if (errno == EEXIST)
        return Fail(ERROR_ALREADY_EXISTS);
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sst.st_mode)) {
        if (!CopyFile(from, to, !replace))
            return false;
        return DeleteFile(from);
    }
    if (errno == ENOENT)
        return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno();
}

bool MatchesSearchPattern(std::string_view name, std::string_view pattern) {
    if (pattern == "*.*" || pattern == "*")
        return true;
    if (Text::WildcardMatch(name, pattern))
        return true;
    // "name.*" also finds "name" without an extension, as a search does on Windows.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        return Text::WildcardMatch(name, pattern.substr(0, pattern.size() - 2));
    return false;
}

HANDLE FindFirstFile(std::string_view pattern, WIN32_FIND_DATAA* data) {
    std::string folderText, name;
    SplitLastComponent(pattern, folderText, name);
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* search = new FindObject();
    if (!Text::HasWildcards(name)) {
        // One name: looked up directly, in the case the folder stores it.
        ResolvedPath whole;
        DWORD error = ResolvePath(pattern, whole);
        WIN32_FIND_DATAA found;
        if (error != ERROR_SUCCESS) {
            delete search;
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        if (!whole.isRoot && FillFindData(whole.host, whole.host.filename().string(), found))
            search->found_.push_back(found);
        else if (!whole.isRoot && MissingCode(whole.host) == ERROR_PATH_NOT_FOUND) {
            delete search;
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        if (folderText.empty())
            folderText.assign(1, '.');
        ResolvedPath folder, whole;
        DWORD error = ResolvePath(folderText, folder);
        if (error == ERROR_SUCCESS)
            error = ResolvePath(pattern, whole, true); // checks the pattern's characters
        struct stat st;
        if (error == ERROR_SUCCESS && (::stat(folder.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            error = ERROR_PATH_NOT_FOUND;
        if (error != ERROR_SUCCESS) {
            delete search;
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        for (const auto& [entryName, host] : Matches(folder, name)) {
            WIN32_FIND_DATAA found;
            if (FillFindData(host, entryName, found))
                search->found_.push_back(found);
        }
    }
    if (search->found_.empty()) {
        delete search;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (data != nullptr)
        *data = search->found_[0];
    search->next_ = 1;
    SetLastError(ERROR_SUCCESS);
    return search;
}

bool FindNextFile(HANDLE search, WIN32_FIND_DATAA* data) {
    auto* find = IsValidHandle(search) ? dynamic_cast<FindObject*>(search) : nullptr;
    if (find == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (find->next_ >= find->found_.size())
        return Fail(ERROR_NO_MORE_FILES);
    if (data != nullptr)
        *data = find->found_[find->next_];
    ++find->next_;
    return true;
}

bool FindClose(HANDLE search) {
    if (!IsValidHandle(search) || dynamic_cast<FindObject*>(search) == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    delete search;
    return true;
}

DWORD AppendToHostFile(const fs::path& host, std::string_view bytes) {
    int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd < 0)
        return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
    DWORD error = ERROR_SUCCESS;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return error;
}

void RestrictFileCreationMask() {
    ::umask(077);
}

DWORD ShellDeleteFiles(std::string_view pattern) {
    std::string folderText, name;
    SplitLastComponent(pattern, folderText, name);
    if (folderText.empty())
        folderText.assign(1, '.');
    ResolvedPath folder;
    DWORD error = ResolvePath(folderText, folder);
    if (error != ERROR_SUCCESS)
        return error;
    int fd = -1;
    if ((error = OpenOwnFolder(folder, fd)) != ERROR_SUCCESS)
        return error;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = ErrorFromErrno(errno);
        ::close(fd);
        return error;
    }
    std::vector<std::string> names;
    int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        error = ErrorFromErrno(errno);
        if (listing >= 0)
            ::close(listing);
        ::close(fd);
        return error;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != ".." && MatchesSearchPattern(entryName, name))
            names.push_back(entryName);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    DWORD first = ERROR_SUCCESS;
    for (const auto& entryName : names) {
        DWORD result = RemoveEntryAt(fd, entryName.c_str(), st.st_dev, 0);
        if (first == ERROR_SUCCESS)
            first = result;
    }
    ::close(fd);
    return first;
}

} // namespace Platform
