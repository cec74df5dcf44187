// The command record that Dunzip32.dll's `dunzip` takes by address: 142 bytes,
// little-endian fields. On this 64-bit platform the two path addresses take 64
// bits each (offsets 8-15 and 24-31); in the 32-bit layout the upper halves are
// zero, so every other field keeps its place. The caller fills the record with
// FillRecord, calls `dunzip` once with the count command and index -1, reads the
// member count, then calls it once per member with the extract command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Dunzip {

constexpr std::size_t RecordSize = 142;

constexpr std::size_t SizeOffset = 0;         // 32 bits: RecordSize
constexpr std::size_t CommandOffset = 4;      // 32 bits: CommandCount or CommandExtract
constexpr std::size_t ZipPathOffset = 8;      // 64 bits: address of the zip file's path
constexpr std::size_t IndexOffset = 20;       // 32 bits: member index, -1 with CommandCount
constexpr std::size_t DestinationOffset = 24; // 64 bits: address of the destination folder's path
constexpr std::size_t CountOffset = 76;       // 32 bits: the member count, written by CommandCount
// Fixed fields: 1 in the 32-bit fields at 36, 40 and 52 and the 16-bit field at 108.
constexpr std::size_t FixedOffsets32[] = {36, 40, 52};
constexpr std::size_t FixedOffset16 = 108;

constexpr std::uint32_t CommandCount = 1;
constexpr std::uint32_t CommandExtract = 8;

// The return codes of `dunzip`.
enum Result : int {
    Success = 0,
    UnexpectedEnd = 2,
    StructureError = 3,
    OutOfMemory = 4,
    FileNotFound = 9,
    NothingToDo = 11,
    IndexOutOfBounds = 25,
    CreateOutputError = 28,
    OpenOutputError = 29,
    CrcError = 39,
    Encrypted = 41,
    UnknownMethod = 42,
    VolumeItem = 46,
    BadCommand = 47,
    DiskFull = 50,
};

inline void PutField(unsigned char* record, std::size_t offset, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        record[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t GetField(const unsigned char* record, std::size_t offset, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(record[offset + i]) << (8 * i);
    return value;
}

inline void PutAddress(unsigned char* record, std::size_t offset, const char* text) {
    PutField(record, offset, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text)), 8);
}

inline const char* GetAddress(const unsigned char* record, std::size_t offset) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(GetField(record, offset, 8)));
}

inline void SetCommand(unsigned char* record, std::uint32_t command) {
    PutField(record, CommandOffset, command, 4);
}

inline void SetIndex(unsigned char* record, std::int32_t index) {
    PutField(record, IndexOffset, static_cast<std::uint32_t>(index), 4);
}

inline std::int32_t GetIndex(const unsigned char* record) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetField(record, IndexOffset, 4)));
}

inline std::uint32_t GetCount(const unsigned char* record) {
    return static_cast<std::uint32_t>(GetField(record, CountOffset, 4));
}

// Zeroes the record and fills every field; the two texts must outlive the calls.
inline void FillRecord(unsigned char* record, std::uint32_t command, std::int32_t index, const char* zipPath,
                       const char* destination) {
    std::memset(record, 0, RecordSize);
    PutField(record, SizeOffset, RecordSize, 4);
    SetCommand(record, command);
    PutAddress(record, ZipPathOffset, zipPath);
    SetIndex(record, index);
    PutAddress(record, DestinationOffset, destination);
    for (std::size_t offset : FixedOffsets32)
        PutField(record, offset, 1, 4);
    PutField(record, FixedOffset16, 1, 2);
}

} // namespace Dunzip
