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
// nothing behind. Nothing is synced: an extraction is a step towards a commit
// point of the caller's (the engine's registry transaction), not one itself.
//
// An extraction opens its archive once: the count call opens it and adds up the
// member sizes, and the extract calls that follow reuse it for as long as the file
// at that path is the same file (device, inode, size and modification time), so
// each member costs the same whatever the archive's size. The last member, an
// error, another archive or a replaced file closes it.
//
// The limits can be lowered (never raised) through the environment:
// MORVIK_DUNZIP_MAX_ENTRY and MORVIK_DUNZIP_MAX_TOTAL (bytes), MORVIK_DUNZIP_MAX_RATIO.
#include "dunzip/dunzip_record.h"
#include "platform/base/text.h"

#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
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
    // Hands the descriptor over to a new owner.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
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

bool IsWindowsDevice(const std::string& component) {
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    using Platform::Text::EqualsNoCase;
    for (const char* name : names)
        if (EqualsNoCase(base, name))
            return true;
    std::string_view prefix = std::string_view(base).substr(0, 3);
    if (base.size() == 4 && (EqualsNoCase(prefix, "COM") || EqualsNoCase(prefix, "LPT")))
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

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return text;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names of the destination folders that one extraction writes to, each folder
// listed once and indexed by its lower-case names, so that finding an existing
// name without regard to case is one look-up rather than a pass over the folder
// for every member. A folder's index is trusted while the folder's modification
// and change times are the ones seen when it was listed or when this extraction
// last added a name; any other change to the folder makes it listed again.
class FolderNames {
public:
    // The name under which a component exists in the folder, matched without regard
    // to case when there is no exact match; the component itself when it does not exist.
    std::string Existing(int folder, const std::string& component) {
        struct stat info {};
        if (::fstatat(folder, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return component;
        Index* index = Current(folder);
        if (index == nullptr)
            return component;
        auto found = index->names.find(AsciiLower(component));
        return found != index->names.end() ? found->second : component;
    }

    // Records a name that this extraction has just made in the folder.
    void Added(int folder, const std::string& name) {
        struct stat info {};
        if (::fstat(folder, &info) != 0)
            return;
        auto it = indexes_.find({info.st_dev, info.st_ino});
        if (it == indexes_.end())
            return;
        it->second.names.emplace(AsciiLower(name), name);
        it->second.modified = info.st_mtim;
        it->second.changed = info.st_ctim;
    }

private:
    struct Index {
        timespec modified{};
        timespec changed{};
        std::unordered_map<std::string, std::string> names; // lower-case name -> name
    };

    // The folder's index, listed anew when missing or out of date; null when the
    // folder cannot be listed.
    Index* Current(int folder) {
        struct stat info {};
        if (::fstat(folder, &info) != 0)
            return nullptr;
        Index& index = indexes_[{info.st_dev, info.st_ino}];
        if (!index.names.empty() && SameTime(index.modified, info.st_mtim) &&
            SameTime(index.changed, info.st_ctim))
            return &index;
        index.names.clear();
        int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (copy < 0)
            return nullptr;
        DIR* listing = ::fdopendir(copy);
        if (listing == nullptr) {
            ::close(copy);
            return nullptr;
        }
        while (const dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                index.names.emplace(AsciiLower(name), std::move(name)); // the first listed wins
        }
        ::closedir(listing);
        index.modified = info.st_mtim;
        index.changed = info.st_ctim;
        return &index;
    }

    std::map<std::pair<dev_t, ino_t>, Index> indexes_;
};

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
int EnterFolder(FileDescriptor& folder, const std::string& component, FolderNames& names) {
    std::string name = names.Existing(folder.Get(), component);
    if (::mkdirat(folder.Get(), name.c_str(), 0755) == 0)
        names.Added(folder.Get(), name);
    else if (errno != EEXIST)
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
                ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

    // Not synced: what is extracted is read once and removed, and the caller's
    // commit point is elsewhere (a sync per member would cost more than the
    // rest of the extraction together).
    int Commit(const std::string& finalName) {
        // A write error that the file system reports only now (a full disk)
        // still fails the member.
        if (::close(fd_.Release()) != 0)
            return FromWriteErrno(errno);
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

// The identity of an archive file: a file replaced or rewritten under the same
// path differs in at least one of these.
struct Identity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static Identity Of(const char* path, const struct stat& info) {
        return Identity{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               SameTime(modified, other.modified) && path == other.path;
    }
};

// An archive held open across the calls of one extraction: opened and its member
// sizes added up once, then one member per call.
class OpenArchive {
public:
    OpenArchive() = default;
    ~OpenArchive() {
        if (zip != nullptr)
            zip_discard(zip);
    }
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    int Open(const char* path);

    Identity identity;
    zip_t* zip = nullptr;
    std::int64_t count = 0;
    std::uint64_t total = 0; // the declared sizes of all members, at most UINT64_MAX
    FolderNames folders;
    std::mutex mutex; // one call at a time works on the archive

private:
    int AddUpSizes();
};

// An archive cut short has lost its central directory, so the zip library only
// sees "not a zip archive"; one that still starts with a member header was cut.
bool StartsLikeZip(int fd) {
    unsigned char head[4] = {};
    return ::pread(fd, head, sizeof head, 0) == sizeof head && std::memcmp(head, "PK\x03\x04", 4) == 0;
}

int OpenArchive::Open(const char* path) {
    if (*path == '\0')
        return FileNotFound;
    // The archive is read through the descriptor whose identity is recorded, so a
    // file replaced at the same moment is never taken for the one examined.
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return errno == ENOMEM ? OutOfMemory : FileNotFound;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileNotFound;
    // An empty file would open as an empty archive; it is not one.
    if (info.st_size == 0)
        return UnexpectedEnd;
    identity = Identity::Of(path, info);
    int error = 0;
    zip = zip_fdopen(fd.Get(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        if (error == ZIP_ER_NOZIP)
            return StartsLikeZip(fd.Get()) ? UnexpectedEnd : StructureError;
        return FromZipError(error);
    }
    fd.Release(); // closed with the archive
    count = zip_get_num_entries(zip, 0);
    if (count < 0 || count > INT32_MAX)
        return StructureError;
    return AddUpSizes();
}

int OpenArchive::AddUpSizes() {
    total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return FromZipError(zip_error_code_zip(zip_get_error(zip)));
        if ((st.valid & ZIP_STAT_SIZE) == 0)
            return StructureError;
        total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
    }
    return Success;
}

// The archive of the extraction under way, kept open from the count call to its
// last member. Each call names its archive by path; the held one serves it only
// while the file at that path is still the same file. A different archive, a
// replaced file, an error or the last member closes it.
class ArchiveCache {
public:
    int Acquire(const char* path, std::shared_ptr<OpenArchive>& result) {
        struct stat info {};
        bool exists = *path != '\0' && ::stat(path, &info) == 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_ != nullptr && exists && held_->identity == Identity::Of(path, info)) {
                result = held_;
                return Success;
            }
            held_.reset();
        }
        auto archive = std::make_shared<OpenArchive>();
        if (int error = archive->Open(path); error != Success)
            return error;
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = archive;
        result = std::move(archive);
        return Success;
    }

    // Stops holding the archive; it closes when its last call lets go of it.
    void Release(const std::shared_ptr<OpenArchive>& archive) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_ == archive)
            held_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<OpenArchive> held_;
};

ArchiveCache& Archives() {
    static ArchiveCache cache; // closed when the library is unloaded
    return cache;
}

int ExtractFile(OpenArchive& archive, zip_uint64_t index, const zip_stat_t& st, int folder,
                const std::string& component, const Limits& limits) {
    zip_t* zip = archive.zip;
    ZipFile file(zip_fopen_index(zip, index, 0));
    if (file.Get() == nullptr)
        return FromZipError(zip_error_code_zip(zip_get_error(zip)));

    std::string finalName = archive.folders.Existing(folder, component);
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
    if (int result = output.Commit(finalName); result != Success)
        return result;
    archive.folders.Added(folder, finalName);
    return Success;
}

int ExtractMember(OpenArchive& archive, const unsigned char* record, const Limits& limits) {
    zip_t* zip = archive.zip;
    std::int32_t index = GetIndex(record);
    if (index < 0 || index >= archive.count)
        return IndexOutOfBounds;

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
        if (int result = EnterFolder(folder, components[i], archive.folders); result != Success)
            return result;
    if (kind == Kind::Folder)
        return Success;
    return ExtractFile(archive, position, st, folder.Get(), components.back(), limits);
}

int Count(unsigned char* record) {
    std::shared_ptr<OpenArchive> archive;
    if (int result = Archives().Acquire(GetAddress(record, ZipPathOffset), archive); result != Success)
        return result;
    // The limit is read on every call, so one lowered during an extraction holds at once.
    if (archive->total > Limits::Current().maxTotal) {
        Archives().Release(archive);
        return DiskFull;
    }
    PutField(record, CountOffset, static_cast<std::uint64_t>(archive->count), 4);
    if (archive->count == 0)
        Archives().Release(archive);
    return Success;
}

int Extract(const unsigned char* record) {
    Limits limits = Limits::Current();
    std::shared_ptr<OpenArchive> archive;
    if (int result = Archives().Acquire(GetAddress(record, ZipPathOffset), archive); result != Success)
        return result;
    std::lock_guard<std::mutex> lock(archive->mutex);
    int result = archive->total > limits.maxTotal ? DiskFull : ExtractMember(*archive, record, limits);
    if (result != Success || GetIndex(record) == archive->count - 1)
        Archives().Release(archive);
    return result;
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
