// Dunzip32.dll: extracts the members of a zip archive, one per call, into a
// destination folder. See dunzip_record.h for the command record.
//
// Every member is written as a regular file or a folder below the destination and
// nowhere else:
//  - a name that is absolute ("/x", "\x", "C:x"), holds a ".." component or names
//    a Windows device (CON, NUL, COM1, ...), and a member whose Unix mode is a
//    symbolic link, device, pipe or socket, is refused with StructureError (3);
//  - a member larger than the per-member limit, an archive whose members add up to
//    more than the total limit, a member whose inflated size passes the ratio limit
//    against its compressed size, or one that inflates to more than its header
//    declares, is refused with DiskFull (50). The sizes are checked from the
//    headers first and again on every block while inflating.
// "\" separates folders as "/" does. Missing folders are created; an existing name
// is matched without regard to case, as the system's paths are. No symbolic link in
// the destination is ever followed: folders are opened relative to their parent
// with O_NOFOLLOW, and a file is written to a temporary name beside its final name
// and renamed over it only when complete, so a refused or failed member leaves
// nothing behind.
//
// The limits can be lowered (never raised) through the environment:
// MORVIK_DUNZIP_MAX_ENTRY and MORVIK_DUNZIP_MAX_TOTAL (bytes), MORVIK_DUNZIP_MAX_RATIO.
#include "dunzip/dunzip_record.h"

#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Dunzip;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t DefaultMaxEntry = 256 * MiB;
constexpr std::uint64_t DefaultMaxTotal = 1024 * MiB;
constexpr std::uint64_t DefaultMaxRatio = 200;
// Below this size a member may compress as well as it likes: small, repetitive
// text files legitimately reach ratios in the hundreds.
constexpr std::uint64_t RatioFloor = 4 * MiB;

struct Limits {
    std::uint64_t maxEntry = DefaultMaxEntry;
    std::uint64_t maxTotal = DefaultMaxTotal;
    std::uint64_t maxRatio = DefaultMaxRatio;

    static std::uint64_t Lowered(const char* variable, std::uint64_t limit) {
        const char* text = std::getenv(variable);
        if (text == nullptr || *text == '\0')
            return limit;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0' || value == 0)
            return limit;
        return value < limit ? value : limit;
    }

    static Limits Current() {
        Limits limits;
        limits.maxEntry = Lowered("MORVIK_DUNZIP_MAX_ENTRY", DefaultMaxEntry);
        limits.maxTotal = Lowered("MORVIK_DUNZIP_MAX_TOTAL", DefaultMaxTotal);
        limits.maxRatio = Lowered("MORVIK_DUNZIP_MAX_RATIO", DefaultMaxRatio);
        return limits;
    }

    bool RatioExceeded(std::uint64_t inflated, std::uint64_t compressed) const {
        if (inflated <= RatioFloor)
            return false;
        return compressed == 0 || inflated / compressed >= maxRatio;
    }
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class Archive {
public:
    Archive() = default;
    ~Archive() {
        if (zip_ != nullptr)
            zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    int Open(const char* path);
    zip_t* Get() const { return zip_; }

private:
    zip_t* zip_ = nullptr;
};

int FromZipError(int code) {
    switch (code) {
    case ZIP_ER_OK:
        return Success;
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
        return FileNotFound;
    case ZIP_ER_EOF:
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
        return UnexpectedEnd;
    case ZIP_ER_MEMORY:
        return OutOfMemory;
    case ZIP_ER_CRC:
        return CrcError;
    case ZIP_ER_COMPNOTSUPP:
        return UnknownMethod;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return Encrypted;
    case ZIP_ER_MULTIDISK:
        return VolumeItem;
    default:
        return StructureError;
    }
}

// An archive cut short has lost its central directory, so the zip library only
// sees "not a zip archive"; one that still starts with a member header was cut.
bool StartsLikeZip(const char* path) {
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    unsigned char head[4] = {};
    return fd.Valid() && ::read(fd.Get(), head, sizeof head) == sizeof head &&
           std::memcmp(head, "PK\x03\x04", 4) == 0;
}

int Archive::Open(const char* path) {
    if (*path == '\0')
        return FileNotFound;
    struct stat info {};
    if (::stat(path, &info) != 0)
        return errno == ENOMEM ? OutOfMemory : FileNotFound;
    if (!S_ISREG(info.st_mode))
        return FileNotFound;
    // An empty file would open as an empty archive; it is not one.
    if (info.st_size == 0)
        return UnexpectedEnd;
    int error = 0;
    zip_ = zip_open(path, ZIP_RDONLY, &error);
    if (zip_ != nullptr)
        return Success;
    if (error == ZIP_ER_NOZIP)
        return StartsLikeZip(path) ? UnexpectedEnd : StructureError;
    return FromZipError(error);
}

// The sum of the declared sizes of all members, refused beyond the total limit.
int CheckTotal(zip_t* zip, std::int64_t count, const Limits& limits) {
    std::uint64_t total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return FromZipError(zip_error_code_zip(zip_get_error(zip)));
        if ((st.valid & ZIP_STAT_SIZE) == 0)
            return StructureError;
        if (st.size > limits.maxTotal - total)
            return DiskFull;
        total += st.size;
    }
    return Success;
}

bool IsWindowsDevice(const std::string& component) {
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* name : names)
        if (strcasecmp(base.c_str(), name) == 0)
            return true;
    if (base.size() == 4 &&
        (strncasecmp(base.c_str(), "COM", 3) == 0 || strncasecmp(base.c_str(), "LPT", 3) == 0))
        return base[3] >= '1' && base[3] <= '9';
    return false;
}

// Splits a member name into the components of its relative path. False for a name
// that could land outside the destination or on a device.
bool SplitName(const char* raw, std::vector<std::string>& components, bool& isFolder) {
    std::string name(raw);
    for (char& c : name)
        if (c == '\\')
            c = '/';
    if (name.empty() || name[0] == '/')
        return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    isFolder = name.back() == '/';
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == ".." || IsWindowsDevice(component))
            return false;
        components.push_back(std::move(component));
    }
    return true;
}

enum class Kind { File, Folder, Other };

Kind KindOf(zip_t* zip, zip_uint64_t index, bool folderByName) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0)
        return folderByName ? Kind::Folder : Kind::File;
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
        switch ((attributes >> 16) & S_IFMT) {
        case 0:
        case S_IFREG:
            break;
        case S_IFDIR:
            return Kind::Folder;
        default:
            return Kind::Other;
        }
    } else if (attributes & 0x10) { // the DOS folder attribute
        return Kind::Folder;
    }
    return folderByName ? Kind::Folder : Kind::File;
}

// The name under which a component exists in the folder, matched without regard to
// case when there is no exact match; the component itself when it does not exist.
std::string ExistingName(int folder, const std::string& component) {
    struct stat info {};
    if (::fstatat(folder, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return component;
    int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return component;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return component;
    }
    std::string found = component;
    while (const dirent* entry = ::readdir(listing)) {
        if (strcasecmp(entry->d_name, component.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

int FromWriteErrno(int error) {
    if (error == ENOSPC || error == EDQUOT)
        return DiskFull;
    if (error == ENOMEM)
        return OutOfMemory;
    return CreateOutputError;
}

// Opens the destination, creating it when missing.
int OpenDestination(const char* path, FileDescriptor& fd) {
    if (*path == '\0')
        return OpenOutputError;
    fd = FileDescriptor(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid())
        return Success;
    if (errno != ENOENT)
        return OpenOutputError;
    std::string partial(path);
    for (std::size_t slash = partial.find('/', 1);; slash = partial.find('/', slash + 1)) {
        std::string level = partial.substr(0, slash);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return FromWriteErrno(errno);
        if (slash == std::string::npos)
            break;
    }
    fd = FileDescriptor(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Valid() ? Success : OpenOutputError;
}

// Descends one folder level below `folder`, creating it when missing; never through
// a symbolic link.
int EnterFolder(FileDescriptor& folder, const std::string& component) {
    std::string name = ExistingName(folder.Get(), component);
    if (::mkdirat(folder.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return FromWriteErrno(errno);
    FileDescriptor child(
        ::openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.Valid())
        return CreateOutputError;
    folder = std::move(child);
    return Success;
}

// A temporary file beside the member's final name, removed unless committed.
class TemporaryFile {
public:
    explicit TemporaryFile(int folder) : folder_(folder) {}
    ~TemporaryFile() {
        fd_.Reset();
        if (!name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int Create() {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name =
                ".dunzip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
            int fd =
                ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                fd_ = FileDescriptor(fd);
                name_ = name;
                return Success;
            }
            if (errno != EEXIST)
                return FromWriteErrno(errno);
        }
        return CreateOutputError;
    }

    int Write(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t written = ::write(fd_.Get(), data, size);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return FromWriteErrno(errno);
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return Success;
    }

    int Commit(const std::string& finalName) {
        if (::fsync(fd_.Get()) != 0)
            return FromWriteErrno(errno);
        fd_.Reset();
        if (::renameat(folder_, name_.c_str(), folder_, finalName.c_str()) != 0)
            return FromWriteErrno(errno);
        name_.clear();
        return Success;
    }

private:
    int folder_;
    FileDescriptor fd_;
    std::string name_;
};

class ZipFile {
public:
    explicit ZipFile(zip_file_t* file) : file_(file) {}
    ~ZipFile() {
        if (file_ != nullptr)
            zip_fclose(file_);
    }
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    zip_file_t* Get() const { return file_; }

private:
    zip_file_t* file_;
};

int ExtractFile(zip_t* zip, zip_uint64_t index, const zip_stat_t& st, int folder,
                const std::string& component, const Limits& limits) {
    ZipFile file(zip_fopen_index(zip, index, 0));
    if (file.Get() == nullptr)
        return FromZipError(zip_error_code_zip(zip_get_error(zip)));

    std::string finalName = ExistingName(folder, component);
    TemporaryFile output(folder);
    if (int result = output.Create(); result != Success)
        return result;

    std::vector<char> buffer(64 * 1024);
    std::uint64_t inflated = 0;
    for (;;) {
        zip_int64_t got = zip_fread(file.Get(), buffer.data(), buffer.size());
        if (got < 0)
            return FromZipError(zip_error_code_zip(zip_file_get_error(file.Get())));
        if (got == 0)
            break;
        inflated += static_cast<std::uint64_t>(got);
        if (inflated > st.size || inflated > limits.maxEntry || limits.RatioExceeded(inflated, st.comp_size))
            return DiskFull;
        if (int result = output.Write(buffer.data(), static_cast<std::size_t>(got)); result != Success)
            return result;
    }
    if (inflated != st.size)
        return UnexpectedEnd;
    return output.Commit(finalName);
}

int Count(unsigned char* record) {
    Archive archive;
    if (int result = archive.Open(GetAddress(record, ZipPathOffset)); result != Success)
        return result;
    std::int64_t count = zip_get_num_entries(archive.Get(), 0);
    if (count < 0 || count > INT32_MAX)
        return StructureError;
    if (int result = CheckTotal(archive.Get(), count, Limits::Current()); result != Success)
        return result;
    PutField(record, CountOffset, static_cast<std::uint64_t>(count), 4);
    return Success;
}

int Extract(const unsigned char* record) {
    Limits limits = Limits::Current();
    Archive archive;
    if (int result = archive.Open(GetAddress(record, ZipPathOffset)); result != Success)
        return result;
    zip_t* zip = archive.Get();
    std::int64_t count = zip_get_num_entries(zip, 0);
    std::int32_t index = GetIndex(record);
    if (index < 0 || index >= count)
        return IndexOutOfBounds;
    if (int result = CheckTotal(zip, count, limits); result != Success)
        return result;

    auto position = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    if (zip_stat_index(zip, position, 0, &st) != 0)
        return FromZipError(zip_error_code_zip(zip_get_error(zip)));
    if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        (st.valid & ZIP_STAT_COMP_SIZE) == 0)
        return StructureError;

    std::vector<std::string> components;
    bool folderByName = false;
    if (!SplitName(st.name, components, folderByName))
        return StructureError;
    Kind kind = KindOf(zip, position, folderByName);
    if (kind == Kind::Other)
        return StructureError;
    if (kind == Kind::File) {
        if (components.empty())
            return StructureError;
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return Encrypted;
        if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
            return UnknownMethod;
        if (st.size > limits.maxEntry || limits.RatioExceeded(st.size, st.comp_size))
            return DiskFull;
    }

    FileDescriptor folder;
    if (int result = OpenDestination(GetAddress(record, DestinationOffset), folder); result != Success)
        return result;
    std::size_t folders = kind == Kind::Folder ? components.size() : components.size() - 1;
    for (std::size_t i = 0; i < folders; ++i)
        if (int result = EnterFolder(folder, components[i]); result != Success)
            return result;
    if (kind == Kind::Folder)
        return Success;
    return ExtractFile(zip, position, st, folder.Get(), components.back(), limits);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int dunzip(void* command) {
    auto* record = static_cast<unsigned char*>(command);
    if (record == nullptr || GetField(record, SizeOffset, 4) != RecordSize ||
        GetAddress(record, ZipPathOffset) == nullptr || GetAddress(record, DestinationOffset) == nullptr)
        return BadCommand;
    try {
        switch (GetField(record, CommandOffset, 4)) {
        case CommandCount:
            return Count(record);
        case CommandExtract:
            return Extract(record);
        default:
            return BadCommand;
        }
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    } catch (...) {
        return StructureError;
    }
}
