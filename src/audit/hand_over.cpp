#include "audit/hand_over.h"

#include <algorithm>
#include <cstring>

namespace Rules {

namespace {

constexpr std::size_t kProductOffset = 4;
constexpr std::size_t kFolderOffset = 8;
constexpr std::size_t kMaskOffset = kFolderOffset + kHandOverTextSize;

void PutText(HandOverBlock& block, std::size_t offset, const Common::CAnsiString& text) {
    std::memcpy(block.data() + offset, text.c_str(), std::min(text.Length(), kHandOverTextSize));
}

// The text of a field: up to its first zero byte, or all 260 bytes.
Common::CAnsiString TextAt(const std::uint8_t* data, std::size_t offset) {
    const char* start = reinterpret_cast<const char*>(data + offset);
    return Common::CAnsiString(std::string(start, strnlen(start, kHandOverTextSize)));
}

} // namespace

HandOverBlock PackHandOverNotice(const HandOverNotice& notice) {
    HandOverBlock block{};
    for (std::size_t i = 0; i < 4; ++i)
        block[kProductOffset + i] = static_cast<std::uint8_t>(notice.product >> (8 * i));
    PutText(block, kFolderOffset, notice.folder);
    PutText(block, kMaskOffset, notice.mask);
    return block;
}

bool ReadHandOverNotice(Platform::DWORD dataId, const void* data, std::size_t size, HandOverNotice& notice) {
    if (dataId != kHandOverDataId || size != kHandOverSize || data == nullptr)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    notice.product = 0;
    for (std::size_t i = 0; i < 4; ++i)
        notice.product |= static_cast<Platform::DWORD>(bytes[kProductOffset + i]) << (8 * i);
    notice.folder = TextAt(bytes, kFolderOffset);
    notice.mask = TextAt(bytes, kMaskOffset);
    return true;
}

} // namespace Rules
