#include "drivers/ndis_api.h"

#include "platform/threads/sync.h"

namespace Rules::Drivers {

CNdisApi::CNdisApi(const char* driverName) {
    auto open = library_.GetFunctionAs<PKF_Open_t>("PKF_Open");
    close_ = library_.GetFunctionAs<PKF_Close_t>("PKF_Close");
    isDriverLoaded_ = library_.GetFunctionAs<PKF_IsDriverLoaded_t>("PKF_IsDriverLoaded");
    adapters_ = library_.GetFunctionAs<PKF_GetTcpipBoundAdaptersInfo_t>("PKF_GetTcpipBoundAdaptersInfo");
    setMode_ = library_.GetFunctionAs<PKF_SetAdapterMode_t>("PKF_SetAdapterMode");
    setPacketEvent_ = library_.GetFunctionAs<PKF_SetPacketEvent_t>("PKF_SetPacketEvent");
    packetDescriptor_ = library_.GetFunctionAs<PKF_GetPacketDescriptor_t>("PKF_GetPacketDescriptor");
    setListChangeEvent_ =
        library_.GetFunctionAs<PKF_SetAdapterListChangeEvent_t>("PKF_SetAdapterListChangeEvent");
    read_ = library_.GetFunctionAs<PKF_ReadPacket_t>("PKF_ReadPacket");
    // Both send directions share the type PKF_SendPacket_t, so swapping the two names would still
    // compile and send packets the wrong way.
    sendToStack_ = library_.GetFunctionAs<PKF_SendPacket_t>("PKF_SendPacketToMstcp");
    sendToAdapter_ = library_.GetFunctionAs<PKF_SendPacket_t>("PKF_SendPacketToAdapter");
    flush_ = library_.GetFunctionAs<PKF_FlushAdapterPacketQueue_t>("PKF_FlushAdapterPacketQueue");
    // Opened last: if a look-up above throws, the destructor does not run, but no handle is open
    // yet that would need closing.
    filter_ = open(driverName);
}

CNdisApi::~CNdisApi() {
    // library_ is a member and is destroyed after this body, so close_ can still be called here.
    if (filter_ != nullptr)
        close_(filter_);
}

bool CNdisApi::IsDriverLoaded() const {
    return filter_ != nullptr && isDriverLoaded_(filter_) != 0;
}

bool CNdisApi::GetTcpipBoundAdaptersInfo(PKF_ADAPTER_LIST& adapters) const {
    return filter_ != nullptr && adapters_(filter_, &adapters) != 0;
}

bool CNdisApi::SetAdapterMode(std::uint64_t adapter, std::uint32_t mode) const {
    return filter_ != nullptr && setMode_(filter_, adapter, mode) != 0;
}

bool CNdisApi::SetPacketEvent(std::uint64_t adapter, Platform::HANDLE event) const {
    const int fd = event != nullptr ? Platform::EventDescriptor(event) : -1;
    // A non-null event without a descriptor is refused here, because its -1 would otherwise reach
    // the library as a detach. The event's source is set only once the library has accepted the
    // event.
    if (filter_ == nullptr || (event != nullptr && fd < 0) || setPacketEvent_(filter_, adapter, fd) == 0)
        return false;
    // Where the backend has a descriptor of its own, the event is set while it
    // is readable too: the waiting thread then takes the packets from it
    // itself in ReadPacket, with no thread of the library in between.
    if (event != nullptr)
        Platform::SetEventSource(event, packetDescriptor_(filter_, adapter));
    return true;
}

bool CNdisApi::SetAdapterListChangeEvent(Platform::HANDLE event) const {
    const int fd = event != nullptr ? Platform::EventDescriptor(event) : -1;
    return filter_ != nullptr && (event == nullptr || fd >= 0) && setListChangeEvent_(filter_, fd) != 0;
}

bool CNdisApi::ReadPacket(PKF_REQUEST& request) const {
    return filter_ != nullptr && read_(filter_, &request) != 0;
}

bool CNdisApi::SendPacketToMstcp(const PKF_REQUEST& request) const {
    return filter_ != nullptr && sendToStack_(filter_, &request) != 0;
}

bool CNdisApi::SendPacketToAdapter(const PKF_REQUEST& request) const {
    return filter_ != nullptr && sendToAdapter_(filter_, &request) != 0;
}

bool CNdisApi::FlushAdapterPacketQueue(std::uint64_t adapter) const {
    return filter_ != nullptr && flush_(filter_, adapter) != 0;
}

} // namespace Rules::Drivers
