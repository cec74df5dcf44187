#include "drivers/gellum_nt.h"

#include "policies/categories.h"

namespace Rules::Drivers {

void CGellumNT::Load() {
    Log().Printf("IFS NT files driver: load.");
}

void CGellumNT::Unload() {
    Clear();
    Log().Printf("IFS NT files driver: unload.");
}

void CGellumNT::Clear() {
    ClearFlags();
    Log().Printf("IFS NT files driver: clear.");
}

void CGellumNT::AddEntry(std::int32_t type, const Common::CAnsiString& patterns,
                         const Common::CAnsiString& exclusions) {
    if (type == kFileTypeRemovable)
        SetRemovableProtection();
    Log().Printf("IFS NT files driver: entry %d [%s] except [%s].", static_cast<int>(type), patterns.c_str(),
                 exclusions.c_str());
}

} // namespace Rules::Drivers
