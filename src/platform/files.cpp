/*
 * Carries out Windows-style file, folder and search calls with POSIX calls on the host. Calls that
 * take a Windows path turn it into a host path with ResolvePath first, while calls that take a
 * handle recover the object behind it by a checked cast. Attributes that the host has no place for
 * are kept in an extended attribute, which the open, delete, copy, move and search code consults.
 * A search is a snapshot: FindFirstFile collects and sorts the results, FindNextFile walks them
 * and FindClose frees them. Failures mostly go to the thread's last error, but ShellDeleteFiles
 * returns its code instead.
 */
#include "platform/files.h"

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/text.h"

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

constexpr const char* kDosAttributeName = "user.DOSATTRIB";
// The only bits written to the extended attribute. The directory bit comes from stat and
// FILE_ATTRIBUTE_NORMAL stands for "none of these", so neither is stored.
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Owns its descriptor: the destructor closes it, so a descriptor must be given to one FileObject
// only and not closed elsewhere.
class FileObject final : public KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    int fd_;
};

// Holds the complete result list of a search; next_ is the index of the record FindNextFile hands
// out next.
class FindObject final : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAA> found_;
    std::size_t next_ = 0;
};

// Gives null both for an invalid handle and for a valid one of another kind, such as a search. The
// validity test must come first, because dynamic_cast may only be applied to a pointer to a live
// object.
FileObject* AsFile(HANDLE h) {
    if (!IsValidHandle(h))
        return nullptr;
    return dynamic_cast<FileObject*>(h);
}

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// Must run directly after the failing call, before anything else can change errno.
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
    // This stat overwrites errno, so callers test errno before they call here.
    struct stat st;
    if (::stat(host.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

FILETIME ToFileTime(const timespec& ts) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
    // One second after the 1970 epoch gives 116444736010000000. A time before 1970 has a negative
    // tv_sec, whose unsigned wrap-around cancels out in the sum: -1 gives 116444735990000000.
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
    // FILE_ATTRIBUTE_NORMAL appears only on its own: a plain file with nothing stored reports it,
    // a hidden file reports just the hidden bit.
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

// Looks at the stored attribute alone; the host's permission bits play no part. An attribute that
// cannot be read counts as not read-only.
bool IsReadOnly(const fs::path& host) {
    return (ReadDosAttributes(host) & FILE_ATTRIBUTE_READONLY) != 0;
}

// Returns false and leaves data untouched when stat fails, as for a link whose target is missing.
bool FillFindData(const fs::path& host, const std::string& name, WIN32_FIND_DATAA& data) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return false;
    data = WIN32_FIND_DATAA();
    data.dwFileAttributes = AttributesOf(host, st);
    data.ftCreationTime = ToFileTime(st.st_ctim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    // Folders report size 0. A file of 5 GiB, 0x140000000 bytes, is split into high 1 and low
    // 0x40000000.
    auto size = S_ISDIR(st.st_mode) ? 0ull : static_cast<std::uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    // Cuts the name if needed so that the terminating zero still fits.
    std::size_t length = std::min(name.size(), sizeof(data.cFileName) - 1);
    std::memcpy(data.cFileName, name.data(), length);
    data.cFileName[length] = '\0';
    return true;
}

// Every entry of a folder that matches the pattern; links leading out of the
// drive are left out.
// With linksToo, such links come as themselves (to be removed, never followed).
std::vector<std::pair<std::string, fs::path>> Matches(const ResolvedPath& folder, std::string_view pattern,
                                                      bool linksToo = false) {
    std::vector<std::pair<std::string, fs::path>> out;
    // A folder that cannot be opened gives an empty list, which the caller cannot tell from one
    // without matches.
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
        // Each name goes through ResolvePath again, so a search obeys the same limits as opening
        // the path directly. The separator is added only where it is lacking: "C:\" becomes
        // "C:\a.txt" and "C:\dir" becomes "C:\dir\a.txt".
        if (ResolvePath(folder.windows + (folder.windows.back() == '\\' ? "" : "\\") + name, child) !=
            ERROR_SUCCESS) {
            struct stat st;
            fs::path link = folder.host / name;
            // lstat examines the link itself, so its target is not touched. Other names that do
            // not resolve are dropped even with linksToo.
            if (linksToo && ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                out.emplace_back(name, link);
            continue;
        }
        out.emplace_back(name, child.host);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes results repeatable. The comparison is by bytes,
    // which puts "B" before "a".
    std::sort(out.begin(), out.end());
    return out;
}

// Copies from the current offsets up to the end of the input. On failure it sets no last error;
// the caller takes errno and must save it before closing anything.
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
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next round
        // sends the remaining 25536 from offset 40000.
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

// Deletes depth first and keeps going after a failure, returning the first error met. An entry
// that is already gone counts as success.
DWORD RemoveHostTree(const fs::path& host) {
    struct stat st;
    // lstat keeps a link from being taken for the folder it points to; the link is unlinked and
    // its target stays.
    if (::lstat(host.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(host.c_str());
        if (dir == nullptr)
            return ErrorFromErrno(errno);
        // The names are collected before anything is deleted, so the listing is not read while it
        // changes and no directory stream stays open during the recursion.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        DWORD first = ERROR_SUCCESS;
        for (const auto& name : names) {
            DWORD error = RemoveHostTree(host / name);
            if (first == ERROR_SUCCESS)
                first = error;
        }
        // If a child could not be removed, rmdir fails as well; the child's error is kept because
        // it is the cause.
        if (::rmdir(host.c_str()) != 0 && first == ERROR_SUCCESS)
            first = ErrorFromErrno(errno);
        return first;
    }
    if (::unlink(host.c_str()) != 0)
        return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

} // namespace

// Returns 0 when nothing is stored, when the value cannot be read or is too long for the buffer,
// and when it has another form. The result is not masked, so callers pick out the bits they need.
DWORD ReadDosAttributes(const fs::path& host) {
    char text[64];
    // One byte is held back for the terminator, since an extended attribute's value is returned by
    // length and need not end in zero.
    ssize_t n = ::getxattr(host.c_str(), kDosAttributeName, text, sizeof(text) - 1);
    // Covers the -1 of a failed call as well as a value with no digits after "0x".
    if (n <= 2)
        return 0;
    text[n] = '\0';
    // The text form "0x%x"; other (binary) forms are not ours to read.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return 0;
    return static_cast<DWORD>(std::strtoul(text + 2, nullptr, 16));
}

// On false, errno still holds the reason, which SetFileAttributes passes on. Bits outside
// kStoredAttributes are silently dropped.
bool WriteDosAttributes(const fs::path& host, DWORD attributes) {
    attributes &= kStoredAttributes;
    // With no bits left the attribute is removed rather than stored as zero, so passing
    // FILE_ATTRIBUTE_NORMAL clears all four. One that was already absent is no error.
    if (attributes == 0) {
        if (::removexattr(host.c_str(), kDosAttributeName) != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
        return true;
    }
    char text[32];
    int n = std::snprintf(text, sizeof(text), "0x%x", attributes);
    // Stores n bytes without the terminator: read-only plus archive is the four characters "0x21".
    // The flag 0 creates the attribute or replaces an existing one.
    if (::setxattr(host.c_str(), kDosAttributeName, text, static_cast<std::size_t>(n), 0) != 0)
        return errno == ENOTSUP; // a file system without extended attributes keeps none
    return true;
}

// Device names are tried before the path is resolved and never reach the file code. Failure is
// INVALID_HANDLE_VALUE, not null. The share mode is ignored.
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
    // Dispositions that empty the file count as writing even when only read access is asked for,
    // so they cannot clear a read-only file.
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
        // O_EXCL makes the test and the creation one step, so a file that appears after the stat
        // above still gives ERROR_FILE_EXISTS.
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
    // POSIX leaves O_TRUNC with O_RDONLY undefined, so read access with CREATE_ALWAYS, for
    // example, opens for reading and writing.
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else if (errno == ENOENT)
            SetLastError(MissingCode(host));
        else
            SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    // The requested attributes apply to a new file only; one that existed keeps its own, even when
    // CREATE_ALWAYS empties it.
    if (!exists) {
        DWORD stored = attributes & kStoredAttributes;
        if (stored != 0)
            WriteDosAttributes(host, stored);
    }
    // Success also sets the last error, which is how a caller learns whether OPEN_ALWAYS or
    // CREATE_ALWAYS found the file already there.
    SetLastError(exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return new FileObject(fd);
}

// The end of the file is a success with *read at 0, and a short read is a success too. The count
// is cleared first, so it is also 0 after a failure.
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

// Makes one write, repeated only when a signal interrupts it, so it can succeed with fewer bytes
// than asked; *written holds the true number.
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
    // The -1 marks an unknown method, which is refused before lseek is called.
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    if (whence < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    off_t result = ::lseek(f->fd_, static_cast<off_t>(distance), whence);
    // EINVAL arises when the new position would be negative, such as -200 from the end of a
    // 100-byte file.
    if (result < 0)
        return errno == EINVAL ? Fail(ERROR_INVALID_PARAMETER) : FailErrno();
    if (position != nullptr)
        *position = static_cast<std::int64_t>(result);
    return true;
}

// Asks the descriptor rather than a path, so it works after the file is renamed and does not move
// the file pointer.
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

// Sets the last error only on failure, so callers must test for INVALID_FILE_ATTRIBUTES before
// reading it.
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

// Replaces the whole stored set: a stored bit missing from attributes is cleared. A file system
// without extended attributes still reports success.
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

// Makes the last folder of the path only; if its parent is missing, mkdir's ENOENT becomes
// ERROR_PATH_NOT_FOUND.
bool CreateDirectory(std::string_view path) {
    ResolvedPath resolved;
    if (!Resolve(path, resolved))
        return false;
    if (resolved.isShareLevel)
        return Fail(ERROR_ACCESS_DENIED); // a server or share is not made from here
    if (resolved.isRoot)
        return Fail(ERROR_ALREADY_EXISTS);
    if (::mkdir(resolved.host.c_str(), 0755) != 0) {
        if (errno == ENOENT)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno();
    }
    return true;
}

// Removes an empty folder only, as rmdir refuses any other. Because of lstat, a link to a folder
// gives ERROR_DIRECTORY.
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
    // Links skip the test because reading the attribute follows the link and would report the
    // target's bits, while unlink removes just the link.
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
        // Two paths can lead to the same file. This must be caught before the open below, whose
        // O_TRUNC would empty the source before it is read.
        if (tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) {
            ::close(in);
            return Fail(ERROR_SHARING_VIOLATION);
        }
    }
    int out =
        ::open(target.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0),
               sst.st_mode & 07777);
    if (out < 0) {
        // The code is worked out before the source is closed, since close may change errno. The
        // source is already open, so ENOENT here can only concern the target's path.
        DWORD code = errno == EEXIST   ? ERROR_FILE_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : ErrorFromErrno(errno);
        ::close(in);
        return Fail(code);
    }
    bool ok = CopyContents(in, out);
    // Keeps the reason for a failed copy from being overwritten by the two closes.
    int savedErrno = errno;
    ::close(in);
    // Some file systems report a failed write only at close, so a copy counts as done only after
    // this succeeds.
    if (::close(out) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    // A partly written target is removed instead of being left to look like a full copy.
    if (!ok) {
        ::unlink(target.host.c_str());
        return Fail(ErrorFromErrno(savedErrno));
    }
    // Also clears attributes left from an overwritten target when the source has none. The result
    // is ignored, so the copy stands even if they cannot be stored.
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
        // The same device and inode mean both paths lead to one file, so the target does not count
        // as occupied and needs no replace flag.
        sameEntry = tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino;
        if (!sameEntry) {
            if (!replace)
                return Fail(ERROR_ALREADY_EXISTS);
            // An existing folder is never replaced, even with MOVEFILE_REPLACE_EXISTING.
            if (S_ISDIR(tst.st_mode) || IsReadOnly(target.host))
                return Fail(ERROR_ACCESS_DENIED);
        }
    }
    // RENAME_NOREPLACE makes the kernel refuse a target that appears after the lstat. It is
    // dropped for sameEntry, where the target is known to exist and the call would fail.
    unsigned int how = (replace || sameEntry) ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, source.host.c_str(), AT_FDCWD, target.host.c_str(), how) == 0)
        return true;
    // If this plain rename fails as well, its errno is the one the tests below see.
    if (errno == EINVAL && how != 0 && ::rename(source.host.c_str(), target.host.c_str()) == 0)
        return true; // file system without RENAME_NOREPLACE; the target was checked above
    if (errno == EEXIST)
        return Fail(ERROR_ALREADY_EXISTS);
    // EXDEV means the two paths lie on different file systems, where rename cannot work. Only
    // regular files are copied across, and the source is deleted only once CopyFile has succeeded,
    // which has set the last error otherwise.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sst.st_mode)) {
        if (!CopyFile(from, to, !replace))
            return false;
        return DeleteFile(from);
    }
    if (errno == ENOENT)
        return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno();
}

// "*.*" matches every name, even one without a dot such as "README". Likewise "read*.*" finds
// "readme", because the trailing ".*" is cut and "read*" is tried.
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
    // Owned by this function until it is returned, so each failing exit below must delete it.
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
        // The reported name comes from the resolved host path, not from the caller's spelling. A
        // root adds no record and ends as ERROR_FILE_NOT_FOUND below.
        if (!whole.isRoot && FillFindData(whole.host, whole.host.filename().string(), found))
            search->found_.push_back(found);
        else if (!whole.isRoot && MissingCode(whole.host) == ERROR_PATH_NOT_FOUND) {
            delete search;
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        // A pattern without a folder, such as "*.txt", searches the current one.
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
            // An entry that vanished since the listing, or whose link leads nowhere, is skipped
            // without failing the search.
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
    // Record 0 has just been handed out, so FindNextFile goes on with the second.
    search->next_ = 1;
    SetLastError(ERROR_SUCCESS);
    return search;
}

bool FindNextFile(HANDLE search, WIN32_FIND_DATAA* data) {
    auto* find = IsValidHandle(search) ? dynamic_cast<FindObject*>(search) : nullptr;
    if (find == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    // The normal end of a search. The handle stays valid and gives the same answer again until
    // FindClose.
    if (find->next_ >= find->found_.size())
        return Fail(ERROR_NO_MORE_FILES);
    if (data != nullptr)
        *data = find->found_[find->next_];
    ++find->next_;
    return true;
}

// Refuses handles of other kinds, such as open files. The object is gone afterwards, so the handle
// must not be used again.
bool FindClose(HANDLE search) {
    if (!IsValidHandle(search) || dynamic_cast<FindObject*>(search) == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    delete search;
    return true;
}

// Removes whatever matches, folders with all their contents included. No match gives
// ERROR_SUCCESS, so the result does not tell whether anything was deleted.
DWORD ShellDeleteFiles(std::string_view pattern) {
    std::string folderText, name;
    SplitLastComponent(pattern, folderText, name);
    if (folderText.empty())
        folderText.assign(1, '.');
    ResolvedPath folder;
    DWORD error = ResolvePath(folderText, folder);
    if (error != ERROR_SUCCESS)
        return error;
    DWORD first = ERROR_SUCCESS;
    // Passing true includes links that lead out of the drive, so they are removed as links. After
    // a failure the remaining matches are still tried, and the first error is returned.
    for (const auto& entry : Matches(folder, name, true)) {
        DWORD result = RemoveHostTree(entry.second);
        if (first == ERROR_SUCCESS)
            first = result;
    }
    return first;
}

} // namespace Platform
