/* The packet-filter library, loaded as "ndisapi.dll" (libndisapi.so). It shows
 * a client the frames that the machine's TCP/IP stack sends and receives, one
 * adapter at a time, and lets the client pass each frame on or drop it.
 *
 * A client opens the filter (PKF_Open), lists the adapters, switches an
 * adapter to tunnel mode (PKF_MODE_TUNNEL_SENT | PKF_MODE_TUNNEL_RECEIVED) and
 * gives it an event to signal when frames wait. It then takes the frames with
 * PKF_ReadPacket and passes each on with PKF_SendPacketToAdapter (outgoing) or
 * PKF_SendPacketToMstcp (incoming). A frame taken and not passed on by the time
 * the adapter's next frame is taken, or its queue is flushed, is dropped. An
 * adapter not in tunnel mode passes every frame without showing it.
 *
 * Events are eventfd descriptors of the caller: the library adds 1 to one to
 * signal it and never closes it.
 *
 * What stands behind the adapters is chosen per machine root by machine.ini
 * [Drivers] Network= (read by PKF_Open):
 *   sim      (also when the setting is missing) one simulated adapter, "SIM0",
 *            whose frames come through the control socket netsim/ndisapi-<pid>
 *            of the machine root (rulesctl device frame); each frame is answered
 *            with what became of it, and recorded in netsim/frames.log.
 *   nfqueue  the host's outgoing TCP over IPv4 and IPv6, through NFQUEUE: one
 *            adapter, "NFQUEUE", whose frames carry a made-up Ethernet header.
 *            Of the connections the host opens, the openings and every packet
 *            with data are queued (bare acknowledgements stay in the kernel),
 *            and outgoing UDP to port 443; never the loopback. The iptables
 *            and ip6tables rules of the chain MORVIK-NDIS-<queue> do it;
 *            PKF_Open installs them (removing any left by an earlier process
 *            first) and PKF_Close removes them. The queue is
 *            [Drivers] NetworkQueue (default 7130). [Drivers] NetworkFailure=
 *            closed (default): while the rules stand and nobody reads the queue,
 *            what they queue is dropped; open: it passes.
 *   none     nothing: the filter does not load.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PKF_FILTER_OBJECT* PKF_HANDLE;

#define PKF_MAX_ADAPTERS 16
#define PKF_ADAPTER_NAME_SIZE 64
/* The largest Ethernet frame: 14 bytes of header and 1500 of payload. A longer
 * TCP packet (the kernel's segmentation offload) is shown as the segments it
 * stands for, each with its sequence number, and passes when all of them are
 * passed on; any other longer packet is shown cut to this size, its IP length
 * field cut with it, and passing it on passes it whole. */
#define PKF_MAX_FRAME 1514

/* Adapter modes. */
#define PKF_MODE_TUNNEL_SENT 0x1u     /* outgoing frames go through the client */
#define PKF_MODE_TUNNEL_RECEIVED 0x2u /* incoming frames go through the client */

/* Directions of a frame. */
#define PKF_DIRECTION_SENT 1u     /* sent by the stack: outgoing */
#define PKF_DIRECTION_RECEIVED 2u /* received from the wire: incoming */

typedef struct PKF_ADAPTER {
    uint64_t Handle;
    char Name[PKF_ADAPTER_NAME_SIZE];
} PKF_ADAPTER;

typedef struct PKF_ADAPTER_LIST {
    uint32_t Count;
    PKF_ADAPTER Adapters[PKF_MAX_ADAPTERS];
} PKF_ADAPTER_LIST;

/* One frame: its direction, its length and its bytes from the Ethernet header
 * on. Id names the frame for the library; keep it when passing the frame on. */
typedef struct PKF_FRAME_BUFFER {
    uint32_t Direction;
    uint32_t Length;
    uint64_t Id;
    uint8_t Data[PKF_MAX_FRAME];
} PKF_FRAME_BUFFER;

/* A request: the adapter and the caller's buffer. */
typedef struct PKF_REQUEST {
    uint64_t Adapter;
    PKF_FRAME_BUFFER* Buffer;
} PKF_REQUEST;

/* Opens the filter of the driver name (any name: there is one filter) with the
 * backend of the machine root. Never null but when memory runs out; whether
 * the backend started is PKF_IsDriverLoaded's answer (the reason of a failure
 * goes to standard error). */
PKF_HANDLE PKF_Open(const char* driverName);
/* Passes every frame still held, stops the backend (removing its firewall
 * rules) and frees the handle. */
void PKF_Close(PKF_HANDLE filter);

/* 1 when the backend runs, else 0. */
int32_t PKF_IsDriverLoaded(PKF_HANDLE filter);
/* Fills the list with the adapters: 1, or 0 when the backend does not run. */
int32_t PKF_GetTcpipBoundAdaptersInfo(PKF_HANDLE filter, PKF_ADAPTER_LIST* list);
/* The functions below return 1 on success and 0 for a bad handle, adapter or
 * buffer. */
int32_t PKF_SetAdapterMode(PKF_HANDLE filter, uint64_t adapter, uint32_t mode);
/* eventFd -1 detaches the adapter's event. */
int32_t PKF_SetPacketEvent(PKF_HANDLE filter, uint64_t adapter, int eventFd);
/* The descriptor that turns readable when frames for the adapter arrive, for
 * a client that waits on it beside its event and then calls PKF_ReadPacket in
 * its own thread, which takes the frames straight from it: no thread of the
 * library stands between a packet and its verdict. -1 when the backend has no
 * such descriptor (the event alone tells of frames) or for a bad handle. The
 * descriptor belongs to the library; it serves until the adapter's event is
 * detached. */
int32_t PKF_GetPacketDescriptor(PKF_HANDLE filter, uint64_t adapter);
/* Signalled when adapters come or go; -1 detaches it. */
int32_t PKF_SetAdapterListChangeEvent(PKF_HANDLE filter, int eventFd);
/* Takes the adapter's next frame into the request's buffer: 1, or 0 when none
 * waits. */
int32_t PKF_ReadPacket(PKF_HANDLE filter, PKF_REQUEST* request);
/* Passes a frame taken from the adapter on: down to the adapter (outgoing)
 * or up to the stack (incoming). */
int32_t PKF_SendPacketToAdapter(PKF_HANDLE filter, const PKF_REQUEST* request);
int32_t PKF_SendPacketToMstcp(PKF_HANDLE filter, const PKF_REQUEST* request);
/* Drops every frame waiting or taken and not passed on. */
int32_t PKF_FlushAdapterPacketQueue(PKF_HANDLE filter, uint64_t adapter);

/* Lock-out recovery: removes every firewall rule that any process of this
 * library installed on the host (or network namespace), whatever its queue.
 * Returns the number of chains removed, or -1 when the firewall cannot be
 * read (the reason goes to standard error). */
int32_t PKF_RemoveFirewallRules(void);

typedef PKF_HANDLE (*PKF_Open_t)(const char*);
typedef void (*PKF_Close_t)(PKF_HANDLE);
typedef int32_t (*PKF_IsDriverLoaded_t)(PKF_HANDLE);
typedef int32_t (*PKF_GetTcpipBoundAdaptersInfo_t)(PKF_HANDLE, PKF_ADAPTER_LIST*);
typedef int32_t (*PKF_SetAdapterMode_t)(PKF_HANDLE, uint64_t, uint32_t);
typedef int32_t (*PKF_SetPacketEvent_t)(PKF_HANDLE, uint64_t, int);
typedef int32_t (*PKF_GetPacketDescriptor_t)(PKF_HANDLE, uint64_t);
typedef int32_t (*PKF_SetAdapterListChangeEvent_t)(PKF_HANDLE, int);
typedef int32_t (*PKF_ReadPacket_t)(PKF_HANDLE, PKF_REQUEST*);
typedef int32_t (*PKF_SendPacket_t)(PKF_HANDLE, const PKF_REQUEST*);
typedef int32_t (*PKF_FlushAdapterPacketQueue_t)(PKF_HANDLE, uint64_t);
typedef int32_t (*PKF_RemoveFirewallRules_t)(void);

#ifdef __cplusplus
}
#endif
