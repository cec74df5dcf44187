#include "drivers/ndis.h"

#include "policies/categories.h"

namespace Rules::Drivers {

void CNDIS::Load() {
    Log().Printf("NDIS network driver: load.");
}

void CNDIS::Unload() {
    Clear();
    Log().Printf("NDIS network driver: unload.");
}

void CNDIS::Clear() {
    internetClosed_.store(false);
    Log().Printf("NDIS network driver: clear.");
}

void CNDIS::AddEntry(std::int32_t type, const Common::CAnsiString& list) {
    if (type == kNetTypeWebOn)
        internetClosed_.store(true);
    else if (type == kNetTypeWebOff)
        internetClosed_.store(false);
    Log().Printf("NDIS network driver: entry %d [%s].", static_cast<int>(type), list.c_str());
}

} // namespace Rules::Drivers
