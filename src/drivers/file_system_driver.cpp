#include "drivers/file_system_driver.h"

#include "common/exception.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "policies/categories.h"

#include <exception>

namespace Rules::Drivers {

void CFileSystemDriver::OnVolumeArrival(Platform::DWORD unitMask) {
    if (!IsRemovableProtected())
        return;
    for (int bit = 0; bit < 32; ++bit) {
        // Mask 0x18 has bits 3 and 4 set, so D: and E: are handled and the other passes skip.
        if ((unitMask & (Platform::DWORD{1} << bit)) == 0)
            continue;
        // Bits above Z: name no drive; the platform knows no such root.
        const char letter = static_cast<char>('A' + bit);
        // The try sits inside the loop so that a failure on one drive is logged and the remaining
        // drives are still blocked.
        try {
            Log().Printf("New device detected %c", letter);
            const char root[] = {letter, ':', '\\', '\0'};
            const Platform::DWORD type = Platform::GetDriveType(root);
            Log().Printf("Device type %d", static_cast<int>(type));
            if (type == Platform::DRIVE_CDROM || type == Platform::DRIVE_REMOTE)
                continue;
            // Drive E: gives the pattern E:\*, which covers everything on the volume.
            const char pattern[] = {letter, ':', '\\', '*', '\0'};
            AddEntry(kFileTypeRemovable, pattern, "0");
        } catch (const Common::CStructException& error) {
            Log().LogException(error);
        } catch (const std::exception& error) {
            Log().Printf("New device %c: %s", letter, error.what());
        }
    }
}

} // namespace Rules::Drivers
