#include "drivers/tdi.h"

#include "policies/categories.h"

namespace Rules::Drivers {

void CTDI::Load() {
    Log().Printf("TDI network driver: load.");
}

void CTDI::Unload() {
    Clear();
    Log().Printf("TDI network driver: unload.");
}

void CTDI::Clear() {
    internetClosed_.store(false);
    Log().Printf("TDI network driver: clear.");
}

void CTDI::AddEntry(std::int32_t type, const Common::CAnsiString& list) {
    if (type == kNetTypeWebOn)
        internetClosed_.store(true);
    else if (type == kNetTypeWebOff)
        internetClosed_.store(false);
    Log().Printf("TDI network driver: entry %d [%s].", static_cast<int>(type), list.c_str());
}

} // namespace Rules::Drivers
