#include "platform/loader/version_resource.h"

#include "platform/base/errors.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kEntryHeaderSize = 8;
constexpr std::uint64_t kMaxSectionCount = 1u << 20;
constexpr std::uint64_t kMaxNameTableSize = 1u << 24;

std::uint16_t Read16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Read32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Padded(std::uint64_t length) {
    return (length + 3) & ~std::uint64_t{3};
}

// The file closes itself on every way out.
class File {
public:
    explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool ReadAt(int fd, void* buffer, std::uint64_t length, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        length -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool InFile(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
    return offset <= fileSize && length <= fileSize - offset;
}

// Walks the entries of a block of `size` bytes; `visit` returns true to stop.
// False when an entry does not fit.
template <class Visit>
bool WalkEntries(const unsigned char* block, std::uint64_t size, Visit visit) {
    std::uint16_t count = Read16(block + 6);
    std::uint64_t position = kHeaderSize;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (position + kEntryHeaderSize > size)
            return false;
        const unsigned char* entry = block + position;
        std::uint64_t keyLength = Read16(entry);
        std::uint64_t valueLength = Read32(entry + 4);
        std::uint64_t body = Padded(keyLength) + Padded(valueLength);
        if (body > size - position - kEntryHeaderSize)
            return false;
        const char* key = reinterpret_cast<const char*>(entry + kEntryHeaderSize);
        const unsigned char* value = entry + kEntryHeaderSize + Padded(keyLength);
        if (visit(std::string_view(key, keyLength), value, valueLength))
            return true;
        position += kEntryHeaderSize + body;
    }
    return true;
}

// The size a block declares, or 0 when it is damaged (checked against the
// bytes available).
std::uint32_t CheckBlock(const unsigned char* block, std::uint64_t available) {
    if (available < kHeaderSize || std::memcmp(block, "MVVB", 4) != 0 || Read16(block + 4) != 1)
        return 0;
    std::uint32_t size = Read32(block + 8);
    if (size < kHeaderSize || size > available || size > kMaxVersionBlockSize)
        return 0;
    return WalkEntries(block, size,
                       [](std::string_view, const unsigned char*, std::uint64_t) { return false; })
               ? size
               : 0;
}

// Finds the version section: its offset and size in the file. Returns 0 or the error code.
DWORD LocateSection(int fd, std::uint64_t& offset, std::uint64_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return ErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode))
        return ERROR_BAD_EXE_FORMAT;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);

    Elf64_Ehdr header{};
    if (fileSize < sizeof(header) || !ReadAt(fd, &header, sizeof(header), 0))
        return ERROR_BAD_EXE_FORMAT;
    const bool nativeLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != (nativeLittle ? ELFDATA2LSB : ELFDATA2MSB))
        return ERROR_BAD_EXE_FORMAT;
    if (header.e_shoff == 0)
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (header.e_shentsize < sizeof(Elf64_Shdr))
        return ERROR_BAD_EXE_FORMAT;

    // Section 0 holds the real count and name-table index when they do not fit the header.
    Elf64_Shdr first{};
    if (!InFile(header.e_shoff, sizeof(first), fileSize) ||
        !ReadAt(fd, &first, sizeof(first), header.e_shoff))
        return ERROR_BAD_EXE_FORMAT;
    std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    std::uint64_t namesIndex = header.e_shstrndx == SHN_XINDEX ? first.sh_link : header.e_shstrndx;
    if (count == 0 || count > kMaxSectionCount || namesIndex >= count ||
        !InFile(header.e_shoff, count * header.e_shentsize, fileSize))
        return ERROR_BAD_EXE_FORMAT;

    std::vector<unsigned char> table(count * header.e_shentsize);
    if (!ReadAt(fd, table.data(), table.size(), header.e_shoff))
        return ERROR_BAD_EXE_FORMAT;
    auto section = [&](std::uint64_t index) {
        Elf64_Shdr shdr;
        std::memcpy(&shdr, table.data() + index * header.e_shentsize, sizeof(shdr));
        return shdr;
    };

    Elf64_Shdr namesHeader = section(namesIndex);
    if (namesHeader.sh_type == SHT_NOBITS || namesHeader.sh_size > kMaxNameTableSize ||
        !InFile(namesHeader.sh_offset, namesHeader.sh_size, fileSize))
        return ERROR_BAD_EXE_FORMAT;
    std::vector<char> names(namesHeader.sh_size + 1, '\0');
    if (!ReadAt(fd, names.data(), namesHeader.sh_size, namesHeader.sh_offset))
        return ERROR_BAD_EXE_FORMAT;

    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr shdr = section(i);
        if (shdr.sh_name >= namesHeader.sh_size ||
            std::strcmp(&names[shdr.sh_name], kVersionSectionName) != 0)
            continue;
        if (shdr.sh_type == SHT_NOBITS || !InFile(shdr.sh_offset, shdr.sh_size, fileSize))
            return ERROR_BAD_EXE_FORMAT;
        if (shdr.sh_size < kHeaderSize)
            return ERROR_INVALID_DATA;
        offset = shdr.sh_offset;
        // Only the first block counts; more than the limit is never read.
        size = shdr.sh_size < kMaxVersionBlockSize ? shdr.sh_size : kMaxVersionBlockSize;
        return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

// Reads and checks the block of the file at the path. Returns 0 or the error code.
DWORD ReadBlock(const char* path, std::vector<unsigned char>& block, std::uint32_t& blockSize) {
    if (path == nullptr || *path == '\0')
        return ERROR_INVALID_PARAMETER;
    File file(path);
    if (file.fd() < 0)
        return ErrorFromErrno(errno);
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    if (DWORD error = LocateSection(file.fd(), offset, size); error != ERROR_SUCCESS)
        return error;
    block.resize(size);
    if (!ReadAt(file.fd(), block.data(), size, offset))
        return ERROR_BAD_EXE_FORMAT;
    blockSize = CheckBlock(block.data(), size);
    return blockSize == 0 ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

DWORD GetFileVersionInfoSize(const char* path) {
    std::vector<unsigned char> block;
    std::uint32_t size = 0;
    if (DWORD error = ReadBlock(path, block, size); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return size;
}

bool GetFileVersionInfo(const char* path, DWORD size, void* buffer) {
    std::vector<unsigned char> block;
    std::uint32_t blockSize = 0;
    if (DWORD error = ReadBlock(path, block, blockSize); error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    if (buffer == nullptr || size < blockSize) {
        SetLastError(buffer == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, block.data(), blockSize);
    return true;
}

bool VerQueryValue(const void* block, const char* subBlock, const void** value, DWORD* length) {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (std::memcmp(bytes, "MVVB", 4) != 0)
        return false;
    std::uint32_t size = Read32(bytes + 8);
    bool found = false;
    std::string_view wanted(subBlock);
    WalkEntries(bytes, size, [&](std::string_view key, const unsigned char* data, std::uint64_t dataLength) {
        if (!EqualNoCase(key, wanted))
            return false;
        *value = data;
        *length = static_cast<DWORD>(dataLength);
        found = true;
        return true;
    });
    return found;
}

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return std::string();
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace Platform
