// CNdisApi: the packet-filter library "ndisapi.dll" as the packet filter client
// uses it. It loads the library on construction and opens the filter of the
// driver name; the calls return the library's answers, false when the filter
// could not be opened. The adapter list, request and frame buffer are the
// library's own records (components/ndisapi/ndisapi.h).
#pragma once

#include "common/runtime_library.h"
#include "ndisapi/ndisapi.h"
#include "platform/base/types.h"

namespace Rules::Drivers {

class CNdisApi {
public:
    // Raises when the library or one of its functions cannot be loaded.
    explicit CNdisApi(const char* driverName);
    // Closes the filter: what it still holds passes.
    ~CNdisApi();
    CNdisApi(const CNdisApi&) = delete;
    CNdisApi& operator=(const CNdisApi&) = delete;

    bool IsDriverLoaded() const;
    bool GetTcpipBoundAdaptersInfo(PKF_ADAPTER_LIST& adapters) const;
    bool SetAdapterMode(std::uint64_t adapter, std::uint32_t mode) const;
    // A null event detaches the adapter's event. Where the backend has a
    // descriptor of its own, the event is also set while that is readable.
    bool SetPacketEvent(std::uint64_t adapter, Platform::HANDLE event) const;
    bool SetAdapterListChangeEvent(Platform::HANDLE event) const;
    bool ReadPacket(PKF_REQUEST& request) const;
    bool SendPacketToMstcp(const PKF_REQUEST& request) const;
    bool SendPacketToAdapter(const PKF_REQUEST& request) const;
    bool FlushAdapterPacketQueue(std::uint64_t adapter) const;

private:
    Common::CRuntimeLibrary library_{"ndisapi.dll"};
    PKF_Close_t close_ = nullptr;
    PKF_IsDriverLoaded_t isDriverLoaded_ = nullptr;
    PKF_GetTcpipBoundAdaptersInfo_t adapters_ = nullptr;
    PKF_SetAdapterMode_t setMode_ = nullptr;
    PKF_SetPacketEvent_t setPacketEvent_ = nullptr;
    PKF_GetPacketDescriptor_t packetDescriptor_ = nullptr;
    PKF_SetAdapterListChangeEvent_t setListChangeEvent_ = nullptr;
    PKF_ReadPacket_t read_ = nullptr;
    PKF_SendPacket_t sendToStack_ = nullptr;
    PKF_SendPacket_t sendToAdapter_ = nullptr;
    PKF_FlushAdapterPacketQueue_t flush_ = nullptr;
    PKF_HANDLE filter_ = nullptr;
};

} // namespace Rules::Drivers
