// The desktop restrictions that go beyond one registry value: the display
// applet and every control-panel applet kept from loading (the logged-on
// user's "don't load" key on the NT family, CONTROL.INI on the 9x family), and
// drives of one type hidden from the shell through the NoDrives mask.

#include "common/directory.h"
#include "common/exception.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "platform/base/errors.h"
#include "platform/machine/drives.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/process/process.h"

#include <cstring>
#include <string>
#include <vector>

namespace Rules {

namespace {

constexpr const char* kDontLoadKey = "Control Panel\\don't load";
constexpr const char* kDontLoadSection = "don't load";
constexpr const char* kDisplayApplet = "Desk.cpl";
constexpr const char* kNoDrives = "NoDrives";

// CONTROL.INI as the system's search path finds it; empty (with the warning
// logged) when there is none.
CAnsiString FindControlIni(Common::CLogFile& log) {
    std::string found;
    if (Platform::SearchPath(nullptr, "CONTROL.INI", nullptr, found))
        return CAnsiString(found);
    Common::CSystemException error(Platform::GetLastError());
    error.AddContext("WARNING: %s file not found.", "Control.ini");
    log.LogException(error);
    return CAnsiString();
}

// One applet kept from loading (on) or allowed again (off) in the open
// "don't load" key, or in CONTROL.INI when no key is given.
void SetApplet(Common::CRegistry* key, const CAnsiString& controlIni, const CAnsiString& applet, bool on) {
    if (key != nullptr) {
        if (on)
            key->WriteString(applet.str(), "No");
        else
            key->DeleteValue(applet.str());
    } else if (on) {
        Common::WriteIniValue(controlIni, kDontLoadSection, applet, "no");
    } else {
        Common::DeleteIniKey(controlIni, kDontLoadSection, applet);
    }
}

} // namespace

void CRules::SetDisplayApplet(bool on) {
    Common::CScopedLock lock(lock_);
    SetDisplayApplet(on, userRootKey_);
}

void CRules::SetControlPanelApplets(bool on) {
    Common::CScopedLock lock(lock_);
    SetControlPanelApplets(on, userRootKey_);
}

void CRules::SetDisplayApplet(bool on, Common::CRegistry& userRoot) {
    Common::CScopedLock lock(lock_);
    try {
        if (Platform::IsNtFamily()) {
            if (!userRoot.IsOpen())
                return;
            Common::CRegistry key;
            key.Open(userRoot.Handle(), kDontLoadKey, 1, Common::KEY_ALL_ACCESS);
            SetApplet(&key, CAnsiString(), kDisplayApplet, on);
        } else {
            const CAnsiString controlIni = FindControlIni(log_);
            if (!controlIni.IsEmpty())
                SetApplet(nullptr, controlIni, kDisplayApplet, on);
        }
    } catch (Common::CStructException& error) {
        error.AddContext("Display applet.");
        log_.LogException(error);
    }
}

void CRules::SetControlPanelApplets(bool on, Common::CRegistry& userRoot) {
    Common::CScopedLock lock(lock_);
    Common::CRegistry key;
    CAnsiString controlIni;
    if (Platform::IsNtFamily()) {
        if (userRoot.IsOpen()) {
            try {
                key.Open(userRoot.Handle(), kDontLoadKey, 1, Common::KEY_ALL_ACCESS);
            } catch (Common::CStructException& error) {
                error.AddContext("Control panel applets.");
                log_.LogException(error);
            }
        }
    } else {
        controlIni = FindControlIni(log_);
    }
    if (!key.IsOpen() && controlIni.IsEmpty())
        return;

    // The names are copied out of the process-wide search list at once.
    std::vector<CAnsiString> applets;
    Common::CDirectory system(Common::CDirectory::SystemFolder);
    system.FindFiles(CAnsiString("*.CPL"));
    Common::FileSearchList().ForEach(
        [&](const Platform::WIN32_FIND_DATAA& file) { applets.emplace_back(file.cFileName); });
    for (const CAnsiString& applet : applets) {
        try {
            SetApplet(key.IsOpen() ? &key : nullptr, controlIni, applet, on);
        } catch (Common::CStructException& error) {
            error.AddContext("Control panel applets.");
            log_.LogException(error);
        }
    }
}

void CRules::SetDriveHiding(Common::CRegistry& key, DWORD driveType, bool on) {
    Common::CScopedLock lock(lock_);
    // A to Y: the shell's mask has no use for Z.
    DWORD mask = 0;
    for (char letter = 'A'; letter <= 'Y'; ++letter) {
        const char root[] = {letter, ':', '\\', '\0'};
        if (Platform::GetDriveType(root) == driveType)
            mask |= DWORD{1} << (letter - 'A');
    }
    if (!key.IsOpen())
        return;
    try {
        DWORD hidden = on ? mask : 0;
        Common::CRegistryValue old;
        bool readable = false;
        try {
            readable = key.ReadAny(kNoDrives, old) == 4;
        } catch (const Common::CStructException&) {
        }
        if (readable) {
            DWORD bits = 0;
            std::memcpy(&bits, old.data.get(), sizeof bits);
            hidden = on ? (bits | mask) : (bits & ~mask);
        }
        key.WriteBinary4(kNoDrives, hidden);
    } catch (Common::CStructException& error) {
        error.AddContext("Hiding drives.");
        log_.LogException(error);
    }
}

} // namespace Rules
