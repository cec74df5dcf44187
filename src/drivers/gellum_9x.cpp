#include "drivers/gellum_9x.h"

#include "policies/categories.h"

namespace Rules::Drivers {

void CGellum9X::Load() {
    Log().Printf("IFS 9X files driver: load.");
}

void CGellum9X::Unload() {
    Clear();
    Log().Printf("IFS 9X files driver: unload.");
}

void CGellum9X::Clear() {
    ClearFlags();
    Log().Printf("IFS 9X files driver: clear.");
}

void CGellum9X::AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                         const Common::CAnsiString& exclusions) {
    if (type == kFileTypeRemovable)
        SetRemovableProtection();
    Log().Printf("IFS 9X files driver: entry %d [%s] except [%s].", static_cast<int>(type), patterns.c_str(),
                 exclusions.c_str());
}

} // namespace Rules::Drivers
