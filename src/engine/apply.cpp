// The services the appliers share: routing an applier's list to its driver,
// writing entries into the saved settings, and running all appliers together
// whenever the set of enforced entries changes.

#include "common/exception.h"
#include "common/registry.h"
#include "engine/rules.h"
#include "engine/saved_settings.h"
#include "platform/base/errors.h"

#include <exception>
#include <malloc.h>

namespace Rules {

using Common::CScopedLock;
using Common::CStructException;

// The appliers in the order ApplyAll runs them. Each enforces the active
// entries of its store slot; a row without an applier is skipped.
const std::array<CRules::ApplierRow, CRules::kApplierCount> CRules::kAppliers = {{
    {"file opening", &CRules::ApplyFilePolicies, *StoreSlotOf(kCategoryFileOpening), "FILEOPENING"},
    {"file creation", &CRules::ApplyFilePolicies, *StoreSlotOf(kCategoryFileCreation), "FILECREATION"},
    {"file deletion", &CRules::ApplyFilePolicies, *StoreSlotOf(kCategoryFileDeletion), "FILEDELETION"},
    {"setup", &CRules::ApplyFilePolicies, *StoreSlotOf(kCategorySetup), "SETUP"},
    // The two list appliers record under the section of the slot's mode.
    {"ports", &CRules::ApplyPortPolicies, *StoreSlotOf(kCategoryBlockedPorts), "BLOCKEDPORTS"},
    {"addresses", &CRules::ApplyAddressPolicies, *StoreSlotOf(kCategoryBlockedIps), "BLOCKEDIPS"},
    {"removable media", &CRules::ApplyRemovablePolicies, *StoreSlotOf(kCategoryRemovable), "REMOVABLE"},
    {"Internet", &CRules::ApplyInternetPolicies, *StoreSlotOf(kCategoryInternet), "INTERNET"},
    {"registry policies", &CRules::ApplyRegistryPolicies, *StoreSlotOf(kCategoryPolicyRegistry), "POL_REG"},
}};

void CRules::SetDrivers(Drivers::DriverPair pair) {
    CScopedLock lock(lock_);
    *drivers_ = std::move(pair);
}

void CRules::RouteEntry(std::int32_t category, const CAnsiString& list, const CAnsiString& exclusions) {
    switch (DriverOf(category)) {
    case DriverKind::File:
        if (drivers_->file)
            drivers_->file->AddEntry(DriverEntryTypeOf(category), list, exclusions);
        break;
    case DriverKind::Network:
        if (drivers_->network)
            drivers_->network->AddEntry(DriverEntryTypeOf(category), list);
        break;
    case DriverKind::None:
        break;
    }
}

void CRules::ClearDrivers() {
    if (drivers_->network)
        drivers_->network->Clear();
    if (drivers_->file)
        drivers_->file->Clear();
}

bool CRules::StoreEntry(const PolicyEntry& entry, Common::CRegistry& parent) {
    if (entry.category == kCategoryNone || entry.scope == kScopeUnassigned)
        return true;
    try {
        CAnsiString subkey;
        if (entry.scope != kScopeParameter) {
            CAnsiString branch = EncodeName(entry.scope == kScopeUser ? "USER" : "PC");
            CAnsiString section = EncodeName(SectionNameOf(entry.category));
            // Without the cipher every name is empty: nothing useful can be
            // stored, and an empty path would write into the parent itself.
            if (branch.IsEmpty() || section.IsEmpty())
                return false;
            subkey = branch + "\\" + section;
        }
        CAnsiString name = EncodeName(entry.target);
        // An empty value name is the key's default value, which holds the
        // layout mark of the machine rules key: never written here.
        if (name.IsEmpty())
            return false;
        CAnsiString data = EncodeName(entry.value);
        if (subkey.IsEmpty()) {
            parent.WriteString(name.str(), data);
        } else {
            Common::CRegistry key;
            key.Open(parent.Handle(), subkey.str(), 1, Common::KEY_ALL_ACCESS);
            key.WriteString(name.str(), data);
        }
        return true;
    } catch (CStructException& error) {
        // A parent key that is not open: nothing to write into, and no error.
        if (error.Code() == Platform::ERROR_INVALID_HANDLE)
            return true;
        error.AddContext("Writing policy.");
        log_.LogException(error);
        return false;
    }
}

bool CRules::StoreApplied(const PolicyEntry& entry) {
    CScopedLock lock(lock_);
    if (!lastUser_.IsEmpty() && !(lastUser_ == currentUser_.name))
        return false;
    return StoreEntry(entry, userRulesKey_);
}

void CRules::RecordApplied(const PolicyEntry& entry) {
    CScopedLock lock(lock_);
    StoreApplied(entry);
    StoreEntry(entry, lastUserKey_);
}

std::uint32_t CRules::ApplyAll() {
    CScopedLock lock(lock_);
    ResetApplied();
    return RunAppliers(true);
}

void CRules::ResetApplied() {
    CScopedLock lock(lock_);
    try {
        ClearDrivers();
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", "");
        log_.LogException(error);
    }
    if (lastUserKey_.IsOpen())
        EmptyLastUserKeyButRegistryRecord();
    try {
        OpenLastUserKey();
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", "Opening Rules last user settings.");
        log_.LogException(error);
    }
}

bool CRules::OpenLastUserKey() {
    CAnsiString name = EncodeName(SavedSettings::kLastUserKeyName);
    // Without the cipher the name is empty, which would open the machine rules
    // key itself as the last-user key and empty it on the next reset.
    if (name.IsEmpty()) {
        lastUserKey_.Close();
        return false;
    }
    lastUserKey_.Open(machineKey_.Handle(), name.str(), 1, Common::KEY_ALL_ACCESS);
    return true;
}

std::uint32_t CRules::RunAppliers(bool withRegistryPolicies) {
    CScopedLock lock(lock_);
    std::uint32_t total = 0;
    for (std::size_t slot = 0; slot < kApplierCount; ++slot) {
        if (slot == kApplyRegistryPolicies && !withRegistryPolicies)
            continue;
        total += RunApplier(slot);
    }
    enforcedEntries_ = total;
    // Reading and applying a large rule set frees megabytes of texts and lists
    // (the deciphered lines, the lists handed to the drivers), which the heap
    // would otherwise keep: they go back to the system.
    ::malloc_trim(0);
    return total;
}

std::uint32_t CRules::RunApplier(std::size_t slot) {
    Applier applier = kAppliers.at(slot).applier;
    if (applier == nullptr)
        return 0;
    try {
        return (this->*applier)(kAppliers[slot].storeSlot, kAppliers[slot].section);
    } catch (CStructException& error) {
        error.AddContext("Applying policies. %s", kAppliers[slot].name);
        log_.LogException(error);
    } catch (const std::exception& error) {
        log_.Printf("Applying policies. %s: %s", kAppliers[slot].name, error.what());
    }
    return 0;
}

CAnsiString CRules::LastUser() {
    CScopedLock lock(lock_);
    return lastUser_;
}

void CRules::SetLastUser(const CAnsiString& name) {
    CScopedLock lock(lock_);
    lastUser_ = name;
}

} // namespace Rules
