// CFileSystemDriver: the clients of the file-protection driver. Besides the
// rule entries they keep a flag word whose bit 0 is set while removable-media
// protection is on; while it is, every volume that arrives (other than CD-ROM
// and network drives) is blocked as a whole.
#pragma once

#include "common/strings.h"
#include "drivers/driver.h"
#include "platform/base/types.h"

#include <atomic>
#include <cstdint>

namespace Rules::Drivers {

class CFileSystemDriver : public CDriver {
public:
    // Bit 0 of the flag word: removable-media protection is on.
    static constexpr std::uint32_t kRemovableProtection = 0x1;

    virtual ~CFileSystemDriver() = default;

    // Adds one rule: the entry type (0 opening, 1 creation, 2 deletion, 3 setup,
    // 4 removable media), the patterns and the exclusions, items separated by
    // "|". Type 4 turns removable-media protection on. Failures are logged,
    // never thrown.
    virtual void AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                          const Common::CAnsiString& exclusions) = 0;

    // A volume arrived: the mask has bit 0 for A:, bit 1 for B:, ... While
    // removable-media protection is on, each arriving drive is logged with its
    // type and, unless it is a CD-ROM or a network drive, blocked whole with a
    // removable-media entry "X:\*" whose exclusion list is "0".
    void OnVolumeArrival(Platform::DWORD unitMask);

    std::uint32_t Flags() const { return flags_.load(); }
    bool IsRemovableProtected() const { return (flags_.load() & kRemovableProtection) != 0; }

protected:
    using CDriver::CDriver;

    // For the clients' AddEntry and Clear.
    void SetRemovableProtection() { flags_.fetch_or(kRemovableProtection); }
    void ClearFlags() { flags_.store(0); }

private:
    // Read from the device-arrival thread, written under the engine's lock.
    std::atomic<std::uint32_t> flags_{0};
};

} // namespace Rules::Drivers
