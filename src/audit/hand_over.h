// The notice with which a module tells the agent core that it left files in a
// folder for it to collect: a WM_COPYDATA whose record has dwData 7 and a data
// block of 528 bytes, all zero but for
//   offset   4, 4 bytes: the sending module's product id, little-endian
//   offset   8, 260 bytes: the folder (8-bit text, zero-filled, cut at 260)
//   offset 268, 260 bytes: the mask of the files, e.g. "*.arl"
#pragma once

#include "common/strings.h"
#include "platform/base/types.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Rules {

constexpr Platform::DWORD kHandOverDataId = 7;
constexpr std::size_t kHandOverSize = 528;
constexpr std::size_t kHandOverTextSize = 260;

using HandOverBlock = std::array<std::uint8_t, kHandOverSize>;

struct HandOverNotice {
    Platform::DWORD product = 0;
    Common::CAnsiString folder;
    Common::CAnsiString mask;
};

// The data block of the notice.
HandOverBlock PackHandOverNotice(const HandOverNotice& notice);

// Reads a received block; false when it is not a hand-over notice (another
// dwData or size).
bool ReadHandOverNotice(Platform::DWORD dataId, const void* data, std::size_t size, HandOverNotice& notice);

} // namespace Rules
