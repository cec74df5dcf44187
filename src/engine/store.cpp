// The applied-settings store: the saved settings in the registry, read back
// into the entry stores and enforced for the machine and for the logged-on
// user, and withdrawn again when the user or the rules file changes.

#include "agent/layout.h"
#include "common/exception.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"
#include "platform/machine/os_version.h"
#include "platform/machine/registry.h"

#include <functional>
#include <string>
#include <vector>

namespace Rules {

using Common::CRegistry;
using Common::CScopedLock;
using Common::CStructException;

namespace {

using Platform::HKEY;
using SavedSettings::IsSidText;
using SavedSettings::kEarlierLayoutMark;
using SavedSettings::kLayoutMark;
using SavedSettings::kNoVersion;
using SavedSettings::kRulesKeyPath;

// One key of a store read for the re-ciphering, names and texts already in
// their new ciphered form.
struct RecipheredKey {
    std::string name; // of the key below its parent
    std::vector<Platform::RegValueEntry> values;
    std::vector<RecipheredKey> subkeys;
};

// Reads a key's tree into memory with every name and text translated, then
// writes it below another key. Each key and value is visited once. A failing
// registry call or translation raises.
class Recipher {
public:
    // Raises for a failed registry call, so that the transaction rolls back.
    static void Check(DWORD code) {
        if (code != Platform::ERROR_SUCCESS)
            Common::RaiseSystemError(code, "Registry", "Re-ciphering the saved settings.");
    }

    // Puts the new form of a ciphered text into `out`; false when the cipher fails.
    using Translate = std::function<bool(const std::string& sealed, std::string& out)>;
    explicit Recipher(Translate translate) : translate_(std::move(translate)) {}

    void Read(HKEY key, RecipheredKey& into) {
        Check(Platform::RegListValues(key, &into.values));
        for (Platform::RegValueEntry& value : into.values) {
            Rename(value.name);
            if (value.type == Common::REG_SZ) {
                // The text up to its first zero byte, written back as CRegistry
                // writes a text: "" as one zero byte.
                std::string text = value.data.substr(0, value.data.find('\0'));
                Rename(text);
                value.data = text.empty() ? std::string(1, '\0') : text;
            }
        }
        std::vector<std::string> names;
        Check(Platform::RegListSubkeys(key, &names));
        into.subkeys.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            HKEY child = nullptr;
            Check(Platform::RegOpenKey(key, names[i], Common::KEY_ALL_ACCESS, &child));
            try {
                Read(child, into.subkeys[i]);
            } catch (...) {
                Platform::RegCloseKey(child);
                throw;
            }
            Platform::RegCloseKey(child);
            into.subkeys[i].name = names[i];
            Rename(into.subkeys[i].name);
        }
    }

    static void Write(HKEY key, const RecipheredKey& from) {
        for (const Platform::RegValueEntry& value : from.values)
            Check(Platform::RegSetValue(key, value.name, value.type,
                                        reinterpret_cast<const Platform::BYTE*>(value.data.data()),
                                        static_cast<DWORD>(value.data.size())));
        for (const RecipheredKey& subkey : from.subkeys) {
            HKEY child = nullptr;
            Check(Platform::RegCreateKey(key, subkey.name, Common::KEY_ALL_ACCESS, &child));
            try {
                Write(child, subkey);
            } catch (...) {
                Platform::RegCloseKey(child);
                throw;
            }
            Platform::RegCloseKey(child);
        }
    }

private:
    void Rename(std::string& text) {
        std::string renamed;
        if (!translate_(text, renamed))
            Common::RaiseSystemError(Platform::ERROR_INVALID_DATA, "Registry", "Ciphering a name.");
        text = std::move(renamed);
    }

    Translate translate_;
};

} // namespace

bool CRules::MigrateEarlierLayout() {
    const CipherFunction earlier = EarlierDecryptExport();
    if (earlier == nullptr) {
        LogUnreadableSettings("the settings cipher has no reader of the earlier layout");
        return false;
    }
    log_.Write("Re-ciphering the saved settings of the earlier layout.");
    Recipher recipher([&](const std::string& sealed, std::string& out) {
        // A text that the earlier cipher cannot read (not a ciphered form, or
        // damaged) is kept as it is: it was no readable value before either.
        const CAnsiString plain =
            sealed.empty() ? CAnsiString() : RunCipher(earlier, sealed, sealed.size() / 2 + 1);
        if (plain.IsEmpty()) {
            out = sealed;
            return true;
        }
        const CAnsiString again = EncodeName(plain);
        out = again.str();
        return !again.IsEmpty();
    });
    std::size_t users = 0;
    try {
        Common::CRegistryTransaction transaction;
        RecipheredKey machine;
        recipher.Read(machineKey_.Handle(), machine);
        // The mark is written last, in its new form.
        std::erase_if(machine.values,
                      [](const Platform::RegValueEntry& value) { return value.name.empty(); });
        machineKey_.DeleteTree();
        Recipher::Write(machineKey_.Handle(), machine);
        // Each user's rules key holds his applied version, ciphered the same way.
        std::vector<std::string> sids;
        Recipher::Check(Platform::RegListSubkeys(Platform::HKEY_USERS, &sids));
        auto recipherUserKey = [&](HKEY root, const std::string& subkey) {
            CRegistry key;
            try {
                key.Open(root, subkey.empty() ? std::string(kRulesKeyPath) : subkey + "\\" + kRulesKeyPath, 0,
                         Common::KEY_ALL_ACCESS);
            } catch (const CStructException& error) {
                if (error.Code() == Platform::ERROR_FILE_NOT_FOUND)
                    return;
                throw;
            }
            RecipheredKey user;
            recipher.Read(key.Handle(), user);
            key.DeleteTree();
            Recipher::Write(key.Handle(), user);
            ++users;
        };
        for (const std::string& sid : sids)
            recipherUserKey(Platform::HKEY_USERS, sid);
        if (!Platform::IsNtFamily())
            recipherUserKey(Platform::HKEY_CURRENT_USER, "");
        machineKey_.WriteString("", kLayoutMark);
        transaction.Commit();
    } catch (CStructException& error) {
        error.AddContext("Updating version.");
        log_.LogException(error);
        LogUnreadableSettings("the settings of the earlier layout can not be re-ciphered");
        return false;
    }
    log_.Printf("Saved settings re-ciphered (the machine's and %zu users').", users);
    return true;
}

void CRules::UpdateLayoutMark() {
    CAnsiString mark;
    try {
        machineKey_.Open(Platform::HKEY_LOCAL_MACHINE, kRulesKeyPath, 0, Common::KEY_ALL_ACCESS);
        mark = machineKey_.ReadString("");
    } catch (CStructException& error) {
        // Only a key or a mark that is not there is no mark: a store that
        // cannot be read now (no descriptors left, a locked database) is
        // not a store of another layout, and stays as it is.
        if (error.Code() != Platform::ERROR_FILE_NOT_FOUND) {
            error.AddContext("Updating version.");
            log_.LogException(error);
            LogUnreadableSettings("the layout mark can not be read");
            return;
        }
    }
    if (mark == kLayoutMark)
        return;
    // The earlier layout differs only in its cipher: its settings are kept.
    if (mark == kEarlierLayoutMark && machineKey_.IsOpen()) {
        earlierLayoutLeft_ = !MigrateEarlierLayout();
        return;
    }
    if (machineKey_.IsOpen()) {
        try {
            machineKey_.DeleteTree();
        } catch (CStructException& error) {
            error.AddContext("Updating version.");
            log_.LogException(error);
        }
    }
    try {
        machineKey_.Open(Platform::HKEY_LOCAL_MACHINE, kRulesKeyPath, 1, Common::KEY_ALL_ACCESS);
        machineKey_.WriteString("", kLayoutMark);
    } catch (CStructException& error) {
        error.AddContext("Updating version.");
        log_.LogException(error);
    }
}

// An empty value becomes "0.0.0", so callers test for "nothing applied" with one comparison
// against kNoVersion.
CAnsiString CRules::ReadVersion(CRegistry& key) {
    CAnsiString version = ReadEncodedValue(key, "VERSION");
    return version.IsEmpty() ? CAnsiString(kNoVersion) : version;
}

bool CRules::ReadVersion(CRegistry& key, CAnsiString& version) {
    version = kNoVersion;
    if (earlierLayoutLeft_)
        return false;
    if (!key.IsOpen())
        return true;
    CAnsiString stored;
    switch (ReadSealedValue(key, "VERSION", stored)) {
    case SealedRead::Found:
        if (!stored.IsEmpty())
            version = stored;
        return true;
    case SealedRead::Absent:
        return true;
    case SealedRead::Failed:
        break;
    }
    return false;
}

void CRules::WriteVersion(CRegistry& key) {
    // An empty version would read back as none: the settings would be taken
    // for deleted at the next logon.
    if (appliedVersion_.IsEmpty() || appliedVersion_ == kNoVersion)
        return;
    WriteEncodedValue(key, "VERSION", appliedVersion_);
}

bool CRules::UserPoliciesHold() {
    if (userLinesSkipped_ == 0)
        return true;
    log_.Printf("WARNING: %u registry policy lines of the user were not applied: policy status 0.",
                userLinesSkipped_);
    return false;
}

void CRules::LogUnreadableSettings(const char* what) {
    if (unreadableLogged_)
        return;
    unreadableLogged_ = true;
    log_.Printf("WARNING: The saved settings can not be read (%s): nothing is changed in them.", what);
}

// When the key can't be opened or read, lastUser_ keeps the value it had before the call.
void CRules::ReadLastUser() {
    try {
        if (!machineKey_.IsOpen() || !OpenLastUserKey())
            return;
        lastUser_ = ReadEncodedValue(lastUserKey_, "Name");
    } catch (const CStructException&) {
    }
}

void CRules::OpenUserKeys() {
    // The root of an earlier user never stays open for this one: his
    // policies would go into that user's hive.
    userRulesKey_.Close();
    userRootKey_.Close();
    userRootSid_ = CAnsiString();
    try {
        if (Platform::IsNtFamily()) {
            // Without a SID of the S-1-... form there is no hive of the user:
            // no HKCU line is applied (ApplyCurrentUserSettings says so).
            if (!IsSidText(currentUser_.sid.str()))
                return;
            // Our machine loads no user hive at logon: the user's key is made here
            // when it is missing.
            userRootKey_.Open(Platform::HKEY_USERS, currentUser_.sid.str(), 1, Common::KEY_ALL_ACCESS);
            userRootSid_ = currentUser_.sid;
        } else {
            userRootKey_.Open(Platform::HKEY_CURRENT_USER, "", 1, Common::KEY_ALL_ACCESS);
        }
        userRulesKey_.Open(userRootKey_.Handle(), kRulesKeyPath, 1, Common::KEY_ALL_ACCESS);
    } catch (CStructException& error) {
        error.AddContext("Retrieving current user settings. %s", "Opening root user settings.");
        log_.LogException(error);
    }
}

// The counters go back to zero together with the stores. ReadMachinePart returns its counter even
// after a failed read, so without this reset an old count would pass for a new one.
void CRules::ClearEntryStores() {
    CScopedLock lock(lock_);
    stores_.Clear();
    machineEntriesRead_ = 0;
    userEntriesRead_ = 0;
}

std::uint32_t CRules::ReadSavedEntries(CRegistry& subtree, const CAnsiString& userName, std::int32_t state) {
    std::uint32_t count = 0;
    Common::CMyList<CAnsiString> sections;
    subtree.ListSubkeys(sections);
    for (std::size_t i = 0; i < sections.Count(); ++i) {
        const CAnsiString* sealedSection = sections.GetAt(i);
        try {
            CAnsiString section = DecodeName(*sealedSection);
            if (section == "DISPLAY")
                continue;
            CRegistry key;
            key.Open(subtree.Handle(), sealedSection->str(), 0, Common::KEY_ALL_ACCESS);
            Common::CMyList<CAnsiString> names;
            key.ListValues(names);
            for (std::size_t n = 0; n < names.Count(); ++n) {
                const CAnsiString* sealedName = names.GetAt(n);
                CAnsiString target = DecodeName(*sealedName);
                std::int32_t scope;
                if (target.IsEmpty())
                    continue;
                if (target == "*") {
                    target = computerName_;
                    scope = kScopeMachine;
                } else if (IsMachineTarget(target, computerName_, addresses_)) {
                    scope = kScopeMachine;
                } else if (!userName.IsEmpty() && target == userName) {
                    scope = kScopeUser;
                } else {
                    continue;
                }
                const CAnsiString data = DecodeName(key.ReadString(sealedName->str()));
                // Each maximal run of characters other than "|" is an entry. The
                // runs are taken in place: a line may hold a hundred thousand.
                const std::string_view line = data;
                for (std::size_t from = 0; from < line.size();) {
                    std::size_t end = line.find('|', from);
                    if (end == std::string_view::npos)
                        end = line.size();
                    if (end > from && stores_.Insert(MakeEntry(state, section, target,
                                                               line.substr(from, end - from), scope)))
                        ++count;
                    from = end + 1;
                }
            }
        } catch (CStructException& error) {
            log_.LogException(error);
        }
    }
    // The entries were appended as read: they are put in order once, here.
    stores_.Settle();
    return count;
}

std::uint32_t CRules::ReadMachinePart(CRegistry& key, std::int32_t state) {
    log_.Write("Reading machine saved policies.");
    try {
        CRegistry pc;
        OpenSealedSubkey(pc, key, "PC");
        machineEntriesRead_ = ReadSavedEntries(pc, CAnsiString(), state);
        log_.Printf("Policies readed %u", machineEntriesRead_);
    } catch (CStructException& error) {
        error.AddContext("Reading policy.");
        log_.LogException(error);
    }
    return machineEntriesRead_;
}

// Clears the stores, then fills them from the PC part and the USER part of the same key. The sum
// tells ReapplySavedSettings whether there is anything to apply. lock_ is taken again in
// ClearEntryStores and is already held by ReapplySavedSettings, so it has to be re-entrant.
std::uint32_t CRules::ReadSavedSettings(CRegistry& key, const CAnsiString& userName, std::int32_t state) {
    CScopedLock lock(lock_);
    log_.Write("Reading saved policies.");
    ClearEntryStores();
    ReadMachinePart(key, state);
    if (key.IsOpen()) {
        log_.Write("Reading user saved policies.");
        try {
            CRegistry user;
            OpenSealedSubkey(user, key, "USER");
            userEntriesRead_ = ReadSavedEntries(user, userName, state);
            log_.Printf("Policies readed %u", userEntriesRead_);
        } catch (CStructException& error) {
            error.AddContext("Reading policy.");
            log_.LogException(error);
        }
    }
    return machineEntriesRead_ + userEntriesRead_;
}

void CRules::OpenSealedSubkey(CRegistry& subkey, CRegistry& parent, const char* name) {
    CAnsiString sealed = EncodeName(name);
    // Without the cipher every name is empty: an empty name would open the
    // parent itself.
    if (sealed.IsEmpty())
        Common::RaiseSystemError(Platform::ERROR_INVALID_DATA, "Registry",
                                 CAnsiString::Formatted("Opening key. %s", "").c_str());
    // The 1 creates the subkey when it is missing, so a key without saved settings reads as empty
    // and not as an error.
    subkey.Open(parent.Handle(), sealed.str(), 1, Common::KEY_ALL_ACCESS);
}

// Called with state 0 to withdraw the settings under the key and with 1 to enforce them. With no
// entries there is nothing for ApplyAll, and the drivers are cleared instead.
void CRules::ReapplySavedSettings(CRegistry& key, const CAnsiString& userName, std::int32_t state) {
    CScopedLock lock(lock_);
    if (ReadSavedSettings(key, userName, state) != 0)
        ApplyAll();
    else
        ClearDrivers();
    // Records the current user, not userName. After the last user's settings are withdrawn, the
    // next pass of ApplyCurrentUserSettings therefore finds the names equal and does not withdraw
    // them again.
    WriteEncodedValue(lastUserKey_, "Name", currentUser_.name);
    WriteVersion(key);
    log_.Write("Policies was set.");
}

// Needs appliedVersion_ freshly read from the machine key: "0.0.0" there, together with a
// Settings.bin in the profiles folder, counts as deleted settings. True means the backup was
// processed, and the callers then stop.
bool CRules::ProcessBackupIfSettingsDeleted() {
    if (appliedVersion_ != kNoVersion || processingBackup_)
        return false;
    Common::CDirectory profiles = ProfilesFolder();
    if (profiles.Path().IsEmpty() || !profiles.Exists("Settings.bin"))
        return false;
    CAnsiString backup = profiles.Combine("Settings.bin");
    log_.Write("WARNING: Settings were deleted, processing backup file.");
    // The backup is processed once: if its settings cannot be stored either
    // (a store that refuses writes, no cipher), applying them must not lead
    // back here.
    processingBackup_ = true;
    ProcessRulesFile(backup);
    processingBackup_ = false;
    return true;
}

void CRules::ApplyMachineSettings() {
    CScopedLock lock(lock_);
    CAnsiString version;
    if (!machineKey_.IsOpen() || !ReadVersion(machineKey_, version)) {
        // Not "no saved settings": nothing is processed, reset or written.
        LogUnreadableSettings("applying the machine settings");
        return;
    }
    unreadableLogged_ = false;
    appliedVersion_ = version;
    if (ProcessBackupIfSettingsDeleted())
        return;
    ClearEntryStores();
    ResetApplied();
    ReadMachinePart(machineKey_, 1);
    RunAppliers(false);
    WriteVersion(machineKey_);
    log_.Write("Policies was set.");
}

void CRules::ApplyCurrentUserSettings() {
    CScopedLock lock(lock_);
    // Each withdrawal ends in one more pass; the second finds the last user and
    // the user's version up to date. A store that refuses those writes would
    // repeat the passes without end, so they are bounded.
    constexpr int kMaxPasses = 4;
    auto unreadable = [this](const char* what) {
        LogUnreadableSettings(what);
        // Nothing of the user's was applied: the console must not show it as in force.
        SendPolicyStatus(0);
    };
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        CAnsiString version;
        if (!machineKey_.IsOpen() || !ReadVersion(machineKey_, version))
            return unreadable("applying the user settings");
        unreadableLogged_ = false;
        appliedVersion_ = version;
        ReadLastUser();
        if (ProcessBackupIfSettingsDeleted())
            return;
        const CAnsiString userName = currentUser_.name;
        if (!lastUser_.IsEmpty() && lastUser_ != userName) {
            // Before the new user's root is opened: what the last user had is
            // withdrawn where it was applied (the registry policies in the
            // hive their record names).
            log_.Write("* Unapplying last user settings. *");
            CAnsiString lastUser = lastUser_;
            ReapplySavedSettings(lastUserKey_, lastUser, 0);
            continue;
        }
        OpenUserKeys();
        CAnsiString userVersion;
        if (!ReadVersion(userRulesKey_, userVersion))
            return unreadable("reading the user's version");
        if (userVersion != kNoVersion && userVersion != appliedVersion_) {
            log_.Write("* Unapplying old file settings. *");
            ReapplySavedSettings(userRulesKey_, userName, 0);
            if (userRulesKey_.IsOpen()) {
                try {
                    userRulesKey_.DeleteTree();
                } catch (const CStructException&) {
                }
            }
            try {
                userRulesKey_.Open(userRootKey_.Handle(), kRulesKeyPath, 1, Common::KEY_ALL_ACCESS);
            } catch (CStructException& error) {
                error.AddContext("Opening Rules user settings.");
                log_.LogException(error);
            }
            continue;
        }
        audit_->RotateAuditLog();
        log_.Write("* Applying current user settings. *");
        log_.Printf("Current user [%s]", userName.c_str());
        // Nobody logged on (a logout with nobody left): the machine's settings
        // alone, with no user's registry to miss.
        const bool noUserRoot = Platform::IsNtFamily() && !userRootKey_.IsOpen() && !userName.IsEmpty();
        if (noUserRoot)
            log_.Printf("WARNING: User [%s] %s: no policy is applied in the user's registry (HKCU).",
                        userName.c_str(),
                        IsSidText(currentUser_.sid.str()) ? "has a registry that can not be opened"
                                                          : "has no valid SID");
        userLinesSkipped_ = 0;
        if (appliedVersion_ != kNoVersion) {
            log_.Printf("Policies file version applied [%s]", appliedVersion_.c_str());
            ReapplySavedSettings(machineKey_, userName, 1);
            WriteVersion(userRulesKey_);
        }
        // Status 1 says the user's policies hold: not when some of them
        // could not go into his registry.
        SendPolicyStatus(UserPoliciesHold() ? 1 : 0);
        return;
    }
    log_.Write("WARNING: The saved settings can not be updated, user settings were not applied.");
}

} // namespace Rules
