#include "drivers/gellum_9x.h"

#include "drivers/file_protection.h"
#include "policies/categories.h"

namespace Rules::Drivers {

using Common::CAnsiString;
using Common::CStructException;

CGellum9X::~CGellum9X() {
    if (loaded_) {
        try {
            // Exceptions of this kind are swallowed, since one leaving a destructor would end the
            // program.
            Get(functions_.deInit, "AIDeInit")();
        } catch (const CStructException&) {
        }
    }
}

template <class Function>
Function CGellum9X::Get(Function& slot, const char* name) {
    // The slot is a reference into functions_, so the pointer found here serves later calls too.
    if (slot == nullptr)
        slot = library_.GetFunctionAs<Function>(name);
    return slot;
}

void CGellum9X::Load() {
    if (loaded_)
        return;
    try {
        Log().Write("Loading IFS 9X Drivers.");
        const CAnsiString password = DriverPassword();
        // Zero means failure for both calls, and activation is tried only after initialisation has
        // worked.
        if (Get(functions_.init, "AIInit")() != 0 &&
            Get(functions_.activate, "AIActivate")(password.c_str()) != 0) {
            loaded_ = true;
            Log().Write("IFS 9X Drivers loaded.");
        } else {
            Log().Write("Can not load files driver.");
        }
    } catch (CStructException& error) {
        error.AddContext("Loading files driver.");
        Log().LogException(error);
    }
}

void CGellum9X::Unload() {
    try {
        // Entries are removed first, while the library is still initialised.
        Clear();
        if (loaded_) {
            Get(functions_.deInit, "AIDeInit")();
            loaded_ = false;
        }
    } catch (CStructException& error) {
        error.AddContext("Unloading files driver.");
        Log().LogException(error);
    }
}

void CGellum9X::Clear() {
    // The flags are reset even when no library is loaded.
    ClearFlags();
    if (!loaded_)
        return;
    try {
        const CAnsiString password = DriverPassword();
        // Bounded: a library whose count does not fall after a removal is not asked again.
        std::uint32_t previous = UINT32_MAX;
        while (true) {
            std::uint32_t count = 0;
            if (Get(functions_.getNumEntries, "AIGetNumEntries")(&count, password.c_str()) == 0 || count == 0)
                break;
            // The first count passes because previous starts at the largest value. With three
            // entries the counts run 3, 2, 1, 0 and the indexes removed are 2, 1, 0.
            if (count >= previous) {
                Log().Printf("IFS 9X driver keeps %u entries.", count);
                break;
            }
            previous = count;
            Get(functions_.removeEntry, "AIRemoveEntry")(count - 1, password.c_str());
        }
        Log().Write("IFS 9X Policies cleared");
    } catch (CStructException& error) {
        error.AddContext("Clearing files policies.");
        Log().LogException(error);
    }
}

void CGellum9X::AddEntry(std::int32_t type, const CAnsiString& patterns, const CAnsiString& exclusions) {
    if (type < kFileTypeOpening || type > kFileTypeRemovable)
        return;
    if (type == kFileTypeRemovable)
        SetRemovableProtection();
    try {
        CAnsiString list = patterns;
        list.ReplaceAll("|", ";");
        CAnsiString excluded = exclusions;
        excluded.ReplaceAll("|", ";");
        if (excluded.IsEmpty())
            excluded = "No exclusion";
        const std::uint32_t mask = AccessMask9x(type);
        const CAnsiString password = DriverPassword();
        const std::int32_t result = Get(functions_.addEntry, "AIAddEntry")(
            list.c_str(), excluded.c_str(), "*", "No exclusion", password.c_str(), 0, mask, 0, 0, 0, 0, 1, 0);
        Log().Printf("Policy %d - %s", static_cast<int>(mask), list.c_str());
        if (result == -1)
            throw CGellumException(-1);
        LogNotices(password);
    } catch (CStructException& error) {
        error.AddContext("Add entry for files policy.");
        Log().LogException(error);
    }
}

void CGellum9X::LogNotices(const CAnsiString& password) {
    if (!functions_.noticesLookedUp) {
        functions_.noticesLookedUp = true;
        try {
            functions_.takeNotice = library_.GetFunctionAs<AITakeNotice_t>("AITakeNotice");
        } catch (const CStructException&) {
            // A library without notices.
        }
    }
    if (functions_.takeNotice == nullptr)
        return;
    char notice[512];
    while (functions_.takeNotice(notice, sizeof notice, password.c_str()) > 0)
        Log().Write(notice);
}

} // namespace Rules::Drivers
