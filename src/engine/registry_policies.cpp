// Registry policies (POL_REG): an entry names a policy by number, "N" or
// "N-V"; what the number sets comes from the policy definitions that ship with
// the agent as the archive Policies.rls in its data folder. Each line of the
// definition's section [N] is one registry setting,
//   operation|root|key|value name|type|default data
// written when the entry is active and undone when it is withdrawn. A few
// numbers act on the desktop too (engine/desktop_policies.cpp). This applier
// is the only one that acts on withdrawn entries: that is how it undoes what
// it set.

#include "agent/archive.h"
#include "agent/layout.h"
#include "common/exception.h"
#include "common/ini.h"
#include "engine/rules.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/window.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace Rules {

namespace {

using Common::CScopedLock;
using Common::CStructException;

constexpr const char* kPoliciesArchive = "Policies.rls";

// The policy numbers that do more than write their line's value.
enum SpecialPolicy : DWORD {
    kHideControlPanel = 8080, // the line's number, and every control-panel applet hidden
    kHideDisplay = 8081,      // the line's number, and the display applet hidden
    kYesNo = 8091,            // "no" while active, "yes" once withdrawn
    kWithBackup = 8119,       // the number the value held before is kept beside it and restored
    kHideRemovable = 8128,    // removable drives set in NoDrives of the line's key
    kHideCdRom = 8129,        // CD-ROM drives, the same way
    kBinaryAlways = 8133,     // 4 binary bytes, written whether active or withdrawn
};

enum class ValueType { Number, String, Binary, None };

ValueType TypeOf(const CAnsiString& name) {
    if (name == "REG_DATO_DWORD")
        return ValueType::Number;
    if (name == "REG_STRING")
        return ValueType::String;
    if (name == "REG_BINARY")
        return ValueType::Binary;
    return ValueType::None;
}

// The leading decimal digits as a number, 0 without any; a number beyond 32
// bits counts as the largest.
DWORD NumberOf(const CAnsiString& text) {
    std::uint64_t number = 0;
    for (char c : text.str()) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0)
            break;
        number = std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(c - '0'), 0xFFFFFFFFu);
    }
    return static_cast<DWORD>(number);
}

// An entry's policy number and its value: "N" (no value: the definition's
// default data) or "N-V". Any other use of "-" names no policy (a value can
// hold no "-").
struct PolicyText {
    CAnsiString number;
    CAnsiString value;
};

PolicyText SplitPolicyText(const CAnsiString& text) {
    if (text.str().find('-') == std::string::npos)
        return {text, CAnsiString()};
    Common::CMyList<CAnsiString> pieces;
    if (text.Split("-", pieces) != 2)
        return {};
    return {*pieces.GetAt(0), *pieces.GetAt(1)};
}

// Tells every top-level window of the machine that the policy settings
// changed; a window that does not answer in time is left behind.
void BroadcastPolicyChange() {
    constexpr Platform::UINT kTimeoutMs = 5000;
    static const char kSection[] = "Policy";
    Platform::DWORD_PTR result = 0;
    Platform::SendMessageTimeout(Platform::HWND_BROADCAST, Platform::WM_WININICHANGE, 0,
                                 reinterpret_cast<Platform::LPARAM>(kSection), Platform::SMTO_ABORTIFHUNG,
                                 kTimeoutMs, &result);
}

} // namespace

std::uint32_t CRules::ApplyRegistryPolicies(std::size_t slot, const char* section) {
    CScopedLock lock(lock_);
    const EntryStores::Store& store = stores_.Slot(slot);
    if (store.empty())
        return 0;

    const CAnsiString archive = BaseFolder().Combine(kPoliciesArchive);
    try {
        RulesFolder().CreateTree();
        Unzip(archive, RulesFolder(), CAnsiString());
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", archive.c_str());
        log_.LogException(error);
        // Whatever part of the archive came out is not used.
        Platform::DeleteFile(PoliciesFile().str());
        return 0;
    }

    CAnsiString summary = "|";
    std::uint32_t count = 0;
    for (const auto& [text, entry] : store) {
        if (entry.state == 1) {
            summary += entry.value;
            summary += "|";
            ++count;
        }
        ApplyRegistryPolicy(entry);
    }
    BroadcastPolicyChange();

    if (!Platform::DeleteFile(PoliciesFile().str())) {
        Common::CSystemException error(Platform::GetLastError());
        error.AddContext("Deleting file %s.", kPoliciesArchive);
        error.AddContext("Applying policies. %s", archive.c_str());
        log_.LogException(error);
    }
    if (count != 0)
        RecordApplied(MakeEntry(1, section, currentUser_.name.str(), summary.str(), kScopeUser));
    return count;
}

void CRules::ApplyRegistryPolicy(const PolicyEntry& entry) {
    CScopedLock lock(lock_);
    const PolicyText policy = SplitPolicyText(entry.value);
    if (policy.number.IsEmpty())
        return;
    const bool active = entry.state == 1;
    const DWORD number = NumberOf(policy.number);

    Common::CMyList<Common::CIniSectionData> lines;
    Common::ReadIniSection(PoliciesFile(), policy.number, lines);
    for (std::size_t i = 0; i < lines.Count(); ++i) {
        const Common::CIniSectionData line = *lines.GetAt(i);
        auto logFailure = [&](CStructException& error) {
            error.AddContext("Applying reg policy %s %s.", policy.number.c_str(), line.key.c_str());
            log_.LogException(error);
        };

        // operation|root|key|value name|type|default data, none of them empty.
        Common::CMyList<CAnsiString> fields;
        if (line.value.Split("|", fields) != 6)
            continue;
        const CAnsiString& rootName = *fields.GetAt(1);
        const CAnsiString& subkey = *fields.GetAt(2);
        const CAnsiString& name = *fields.GetAt(3);
        const ValueType type = TypeOf(*fields.GetAt(4));
        const CAnsiString data = policy.value.IsEmpty() ? *fields.GetAt(5) : policy.value;

        Common::HKEY root = nullptr;
        if (rootName == "HKLM")
            root = Common::HKEY_LOCAL_MACHINE;
        else if (rootName == "HKCU")
            root = userRootKey_.Handle(); // null while no user's root is open
        else if (rootName == "HKU")
            root = Common::HKEY_USERS;
        if (root == nullptr)
            continue;

        try {
            Common::CRegistry key;
            key.Open(root, subkey.str(), 1, Common::KEY_ALL_ACCESS);
            switch (number) {
            case kHideControlPanel:
            case kHideDisplay:
                // The desktop restriction follows whether or not the line's
                // own value could be written.
                try {
                    if (active)
                        key.WriteDword(name.str(), NumberOf(data));
                    else
                        key.DeleteValue(name.str());
                } catch (CStructException& error) {
                    logFailure(error);
                }
                if (number == kHideControlPanel)
                    SetControlPanelApplets(active);
                else
                    SetDisplayApplet(active);
                break;
            case kYesNo:
                key.WriteString(name.str(), active ? "no" : "yes");
                break;
            case kWithBackup:
                ApplyWithBackup(key, name, NumberOf(data), active);
                break;
            case kHideRemovable:
            case kHideCdRom:
                SetDriveHiding(key,
                               number == kHideRemovable ? Platform::DRIVE_REMOVABLE : Platform::DRIVE_CDROM,
                               active);
                break;
            case kBinaryAlways:
                key.WriteBinary4(name.str(), NumberOf(data));
                break;
            default:
                if (!active)
                    key.DeleteValue(name.str());
                else if (type == ValueType::String)
                    key.WriteString(name.str(), data);
                else if (type == ValueType::Number)
                    key.WriteDword(name.str(), NumberOf(data));
                break;
            }
        } catch (CStructException& error) {
            logFailure(error);
        }
    }
}

void CRules::ApplyWithBackup(Common::CRegistry& key, const CAnsiString& name, DWORD number, bool active) {
    const CAnsiString backup = name + "bak";
    auto read = [&key](const CAnsiString& value, DWORD& into) {
        try {
            into = key.ReadDword(value.str());
            return true;
        } catch (const CStructException&) {
            return false;
        }
    };
    DWORD saved = 0;
    if (active) {
        // A backup that is there already holds the number from before the
        // policy was first applied: taking the current number again would
        // back up the policy's own, and a withdrawal would restore that.
        if (!read(backup, saved)) {
            DWORD before = 0;
            read(name, before);
            try {
                key.WriteDword(backup.str(), before);
            } catch (const CStructException&) {
            }
        }
        key.WriteDword(name.str(), number);
    } else if (read(backup, saved)) {
        // Without a backup there is nothing to restore: the policy was
        // withdrawn already, or never applied here.
        try {
            key.DeleteValue(backup.str());
        } catch (const CStructException&) {
        }
        key.WriteDword(name.str(), saved);
    }
}

} // namespace Rules
