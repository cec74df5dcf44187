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
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/drives.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"
#include "platform/messages/window.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace Rules {

namespace {

using Common::CScopedLock;
using Common::CStructException;

constexpr const char* kPoliciesArchive = "Policies.rls";
// The section the applier records what it applied under, and the value of the
// last-user key that names the hive of the record's HKCU lines.
constexpr const char* kRegistrySection = "POL_REG";
constexpr const char* kRecordSid = "SID";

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
    userLinesSkipped_ = 0;
    const EntryStores::Store& store = stores_.Slot(slot);
    auto isActive = [&store](const CAnsiString& text) {
        auto found = store.find(text);
        return found != store.end() && found->second.state == 1;
    };
    bool anyActive = false;
    for (const auto& [text, entry] : store)
        anyActive = anyActive || entry.state == 1;
    // Only what the record says was applied is ever undone: a withdrawn entry
    // of the stores may never have been applied (registry policies are applied
    // at a logon only), and its values are not the agent's to delete.
    RegistryRecord recorded;
    if (!ReadRegistryRecord(recorded)) {
        LogUnreadableSettings("the record of the registry policies applied");
        return 0;
    }
    if (!anyActive && recorded.texts.empty())
        return 0;

    const CAnsiString archive = BaseFolder().Combine(kPoliciesArchive);
    try {
        RulesFolder().CreateTree();
        Unzip(archive, RulesFolder(), CAnsiString());
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", archive.c_str());
        log_.LogException(error);
        // Whatever part of the archive came out is not used; the record stays,
        // so what it names is undone once the definitions are there.
        Platform::DeleteFile(PoliciesFile().str());
        return 0;
    }

    // Undone in the hive they were applied to: what no longer holds, and all
    // of it when the user's hive is another one now.
    const CAnsiString currentSid = userRootKey_.IsOpen() ? userRootSid_ : CAnsiString();
    const bool sameHive = !Platform::IsNtFamily() || recorded.sid == currentSid;
    Common::CRegistry recordedRoot;
    OpenRecordedRoot(recordedRoot, recorded.sid);
    for (const CAnsiString& text : recorded.texts)
        if (!sameHive || !isActive(text))
            ApplyRegistryPolicyText(text, false, recordedRoot);

    CAnsiString summary = "|";
    std::uint32_t count = 0;
    for (const auto& [text, entry] : store) {
        if (entry.state == 1) {
            summary += entry.value;
            summary += "|";
            ++count;
        }
    }
    // Recorded before they are applied: a process killed in between leaves
    // them to be undone, never applied without a record.
    if (WriteRegistryRecord(summary)) {
        for (const auto& [text, entry] : store)
            if (entry.state == 1)
                ApplyRegistryPolicyText(entry.value, true, userRootKey_);
    } else {
        log_.Printf(
            "WARNING: The registry policies are not applied: the record of what is applied can not be "
            "written.");
        count = 0;
    }
    BroadcastPolicyChange();

    if (!Platform::DeleteFile(PoliciesFile().str())) {
        Common::CSystemException error(Platform::GetLastError());
        error.AddContext("Deleting file %s.", kPoliciesArchive);
        error.AddContext("Applying policies. %s", archive.c_str());
        log_.LogException(error);
    }
    if (count != 0)
        StoreApplied(MakeEntry(1, section, currentUser_.name.str(), summary.str(), kScopeUser));
    return count;
}

bool CRules::RegistryPoliciesRecorded() {
    CScopedLock lock(lock_);
    RegistryRecord recorded;
    return ReadRegistryRecord(recorded) && !recorded.texts.empty();
}

bool CRules::ReadRegistryRecord(RegistryRecord& record) {
    record = RegistryRecord();
    if (!lastUserKey_.IsOpen())
        return true;
    const CAnsiString branch = EncodeName("USER");
    const CAnsiString section = EncodeName(kRegistrySection);
    if (branch.IsEmpty() || section.IsEmpty())
        return false;
    Common::CRegistry key;
    try {
        key.Open(lastUserKey_.Handle(), (branch + "\\" + section).str(), 0, Common::KEY_ALL_ACCESS);
    } catch (const CStructException& error) {
        if (error.Code() != Platform::ERROR_FILE_NOT_FOUND)
            return false;
    }
    if (key.IsOpen()) {
        std::vector<Platform::RegValueEntry> values;
        if (Platform::RegListValues(key.Handle(), &values) != Platform::ERROR_SUCCESS)
            return false;
        for (const Platform::RegValueEntry& value : values) {
            std::string sealed(value.data.c_str()); // a string value holds its terminator
            if (sealed.empty())
                continue;
            const CAnsiString texts = DecodeName(sealed);
            if (texts.IsEmpty()) {
                // A damaged datum names nothing; a failing cipher is no record.
                if (CipherWorks())
                    continue;
                return false;
            }
            Common::CMyList<CAnsiString> pieces;
            texts.Split("|", pieces);
            pieces.ForEach([&record](const CAnsiString& text) {
                for (const CAnsiString& known : record.texts)
                    if (known == text)
                        return;
                record.texts.push_back(text);
            });
        }
    }
    return ReadSealedValue(lastUserKey_, kRecordSid, record.sid) != SealedRead::Failed;
}

bool CRules::WriteRegistryRecord(const CAnsiString& summary) {
    if (!lastUserKey_.IsOpen())
        return false;
    const CAnsiString branch = EncodeName("USER");
    const CAnsiString section = EncodeName(kRegistrySection);
    const CAnsiString sidName = EncodeName(kRecordSid);
    const bool any = summary != "|";
    const CAnsiString userName =
        EncodeName(currentUser_.name.IsEmpty() ? CAnsiString("*") : currentUser_.name);
    const CAnsiString sealedSummary = EncodeName(summary);
    const bool withSid = any && userRootKey_.IsOpen() && !userRootSid_.IsEmpty();
    const CAnsiString sealedSid = withSid ? EncodeName(userRootSid_) : CAnsiString();
    if (branch.IsEmpty() || section.IsEmpty() || sidName.IsEmpty() || userName.IsEmpty() ||
        sealedSummary.IsEmpty() || (withSid && sealedSid.IsEmpty())) {
        LogUnreadableSettings("the record of the registry policies applied can not be written");
        return false;
    }
    try {
        Common::CRegistryTransaction transaction;
        Common::CRegistry key;
        key.Open(lastUserKey_.Handle(), (branch + "\\" + section).str(), 1, Common::KEY_ALL_ACCESS);
        key.DeleteTree();
        if (any)
            key.WriteString(userName.str(), sealedSummary);
        if (withSid)
            lastUserKey_.WriteString(sidName.str(), sealedSid);
        else
            lastUserKey_.DeleteValue(sidName.str());
        transaction.Commit();
        return true;
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", "Recording the registry policies applied.");
        log_.LogException(error);
        return false;
    }
}

void CRules::EmptyLastUserKeyButRegistryRecord() {
    const CAnsiString branch = EncodeName("USER");
    const CAnsiString section = EncodeName(kRegistrySection);
    const CAnsiString sidName = EncodeName(kRecordSid);
    // A cipher that fails cannot name the record: nothing is deleted then.
    if (branch.IsEmpty() || section.IsEmpty() || sidName.IsEmpty())
        return;
    const std::string recordPath = (branch + "\\" + section).str();
    try {
        Common::CRegistryTransaction transaction;
        std::vector<Platform::RegValueEntry> record;
        {
            Common::CRegistry key;
            try {
                key.Open(lastUserKey_.Handle(), recordPath, 0, Common::KEY_ALL_ACCESS);
            } catch (const CStructException& error) {
                if (error.Code() != Platform::ERROR_FILE_NOT_FOUND)
                    throw;
            }
            if (key.IsOpen()) {
                const DWORD listed = Platform::RegListValues(key.Handle(), &record);
                if (listed != Platform::ERROR_SUCCESS)
                    Common::RaiseSystemError(listed, "Registry", "Listing values.");
            }
        }
        Common::CRegistryValue sid;
        bool haveSid = false;
        try {
            lastUserKey_.ReadAny(sidName.str(), sid);
            haveSid = true;
        } catch (const CStructException& error) {
            if (error.Code() != Platform::ERROR_FILE_NOT_FOUND)
                throw;
        }
        lastUserKey_.DeleteTree();
        if (!record.empty()) {
            Common::CRegistry key;
            key.Open(lastUserKey_.Handle(), recordPath, 1, Common::KEY_ALL_ACCESS);
            for (const Platform::RegValueEntry& value : record)
                key.WriteRaw(value.name, value.type,
                             reinterpret_cast<const Platform::BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size()));
        }
        if (haveSid)
            lastUserKey_.WriteRaw(sidName.str(), sid.type, sid.data.get(), sid.size);
        transaction.Commit();
    } catch (const CStructException&) {
        // The last-user key stays as it was; the appliers record over it.
    }
}

void CRules::OpenRecordedRoot(Common::CRegistry& root, const CAnsiString& sid) {
    root.Close();
    try {
        if (!Platform::IsNtFamily())
            root.Open(Common::HKEY_CURRENT_USER, "", 1, Common::KEY_ALL_ACCESS);
        else if (!sid.IsEmpty() && SavedSettings::IsSidText(sid.str()))
            // A hive that is gone has nothing left to undo.
            root.Open(Common::HKEY_USERS, sid.str(), 0, Common::KEY_ALL_ACCESS);
    } catch (const CStructException&) {
        root.Close();
    }
}

void CRules::ApplyRegistryPolicyText(const CAnsiString& text, bool active, Common::CRegistry& userRoot) {
    CScopedLock lock(lock_);
    const PolicyText policy = SplitPolicyText(text);
    if (policy.number.IsEmpty())
        return;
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
            root = userRoot.Handle(); // null while no user's root is open
        else if (rootName == "HKU")
            root = Common::HKEY_USERS;
        if (root == nullptr) {
            // Skipped while nobody is logged on, as the definitions say; missed
            // when a user is.
            if (active && rootName == "HKCU" && !currentUser_.name.IsEmpty())
                ++userLinesSkipped_;
            continue;
        }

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
                    SetControlPanelApplets(active, userRoot);
                else
                    SetDisplayApplet(active, userRoot);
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
