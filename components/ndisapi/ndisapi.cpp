// The exports of ndisapi.dll over the frame queues and the backends.
#include "ndisapi/filter.h"

#include "platform/base/text.h"
#include "platform/machine/profile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace PacketFilter {

// Frames still held when the queue goes away are resolved as passed, so that whoever put them
// still learns their fate.
FrameQueue::~FrameQueue() {
    PassAll();
}

// Put and SetEvent call this with lock_ held. SetEvent swaps the descriptor under the same lock,
// so once it has returned, nothing more is written to the old one.
void FrameQueue::Signal() {
    if (eventFd_ < 0)
        return;
    // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
    std::uint64_t one = 1;
    if (::write(eventFd_, &one, sizeof one) < 0) {
        // A full counter is signalled already.
    }
}

void FrameQueue::Put(QueuedFrame frame, bool signal) {
    std::unique_lock<std::mutex> guard(lock_);
    // Any direction other than PKF_DIRECTION_SENT is judged by the received bit.
    const std::uint32_t tunnel =
        frame.direction == PKF_DIRECTION_SENT ? PKF_MODE_TUNNEL_SENT : PKF_MODE_TUNNEL_RECEIVED;
    if ((mode_ & tunnel) == 0) {
        // The callback runs without lock_, here and in every other method that resolves a frame:
        // the mutex is not recursive, so a callback that came back to this queue would deadlock.
        guard.unlock();
        frame.resolve(Fate::NotFiltered);
        return;
    }
    waiting_.push_back(std::move(frame));
    if (signal)
        Signal();
}

void FrameQueue::SetMode(std::uint32_t mode) {
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
}

void FrameQueue::SetEvent(int eventFd) {
    std::lock_guard<std::mutex> guard(lock_);
    eventFd_ = eventFd;
    // Frames may have been queued before the event was attached, and no later Put need follow to
    // announce them. One signal covers them all, so a client has to read until nothing is left.
    if (!waiting_.empty())
        Signal();
}

// Takes the oldest waiting frame. Whatever was taken before is dropped even when nothing waits
// now: after frame 1 is read, a second Read drops it, and Pass(1) then returns false.
bool FrameQueue::Read(PKF_FRAME_BUFFER& buffer) {
    std::vector<Held> unsent;
    bool got = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        unsent.swap(taken_);
        if (!waiting_.empty()) {
            QueuedFrame frame = std::move(waiting_.front());
            waiting_.pop_front();
            buffer.Direction = frame.direction;
            // A frame of 1600 bytes is shown as its first 1514; the held frame keeps all its
            // bytes.
            buffer.Length =
                static_cast<std::uint32_t>(std::min<std::size_t>(frame.data.size(), PKF_MAX_FRAME));
            // Ids start at 1 and grow under the lock, so a late Pass cannot hit a newer frame.
            // Each queue counts for itself: two adapters can both have a frame 1.
            buffer.Id = nextId_++;
            std::memcpy(buffer.Data, frame.data.data(), buffer.Length);
            taken_.push_back(Held{buffer.Id, std::move(frame)});
            got = true;
        }
    }
    for (Held& held : unsent)
        held.frame.resolve(Fate::Dropped);
    return got;
}

bool FrameQueue::Pass(std::uint64_t id) {
    std::optional<Held> held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find_if(taken_.begin(), taken_.end(), [id](const Held& h) { return h.id == id; });
        if (it == taken_.end())
            return false;
        // Taking the entry out under the lock is what keeps the resolution single: a concurrent
        // Read, Flush or second Pass no longer finds it.
        held = std::move(*it);
        taken_.erase(it);
    }
    held->frame.resolve(Fate::Passed);
    return true;
}

// Mode and event stay as they are, so frames put afterwards queue up as before.
void FrameQueue::Flush() {
    std::deque<QueuedFrame> waiting;
    std::vector<Held> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting.swap(waiting_);
        taken.swap(taken_);
    }
    for (Held& held : taken)
        held.frame.resolve(Fate::Dropped);
    for (QueuedFrame& frame : waiting)
        frame.resolve(Fate::Dropped);
}

void FrameQueue::PassAll() {
    std::deque<QueuedFrame> waiting;
    std::vector<Held> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting.swap(waiting_);
        taken.swap(taken_);
        // Cleared in the same locked step as the queues: a Put that comes later sees mode 0 and
        // resolves its frame at once, instead of leaving it waiting with no reader.
        mode_ = 0;
        eventFd_ = -1;
    }
    for (Held& held : taken)
        held.frame.resolve(Fate::Passed);
    for (QueuedFrame& frame : waiting)
        frame.resolve(Fate::Passed);
}

std::unique_ptr<Backend> MakeBackend(std::string* error) {
    std::string value = Platform::MachineValue("Drivers", "Network");
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (value.empty() || Platform::Text::EqualsNoCase(value, "sim"))
        return StartSim();
    if (Platform::Text::EqualsNoCase(value, "nfqueue"))
        return StartNfqueue(error);
    if (Platform::Text::EqualsNoCase(value, "none"))
        return nullptr;
    *error = "machine.ini [Drivers] Network=" + value + " is none of sim, nfqueue, none";
    return nullptr;
}

} // namespace PacketFilter

using namespace PacketFilter;

struct PKF_FILTER_OBJECT {
    std::unique_ptr<Backend> backend;
    // In the backend's order; an adapter's handle is its index here plus 1.
    std::vector<FrameQueue*> adapters;
    std::mutex lock; // the list-change event
    int listChangeFd = -1;
};

namespace {

// With one adapter, handle 1 gives index 0, while 0 and 2 give null. A non-null result also means
// that the backend exists, as the list is filled only from it; callers use filter->backend on that
// ground.
FrameQueue* AdapterOf(PKF_HANDLE filter, std::uint64_t adapter) {
    if (filter == nullptr || adapter == 0 || adapter > filter->adapters.size())
        return nullptr;
    return filter->adapters[adapter - 1];
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) PKF_HANDLE PKF_Open(const char* /*driverName*/) {
    auto* filter = new (std::nothrow) PKF_FILTER_OBJECT;
    if (filter == nullptr)
        return nullptr;
    try {
        std::string error;
        filter->backend = MakeBackend(&error);
        if (!error.empty())
            std::fprintf(stderr, "ndisapi: %s\n", error.c_str());
        if (filter->backend)
            filter->adapters = filter->backend->Adapters();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ndisapi: %s\n", e.what());
        filter->backend.reset();
        filter->adapters.clear();
    }
    return filter;
}

__attribute__((visibility("default"))) void PKF_Close(PKF_HANDLE filter) {
    if (filter == nullptr)
        return;
    // The queues are emptied while the backend still stands, since the pointers come from it and
    // are not used after its reset.
    for (FrameQueue* adapter : filter->adapters)
        adapter->PassAll();
    filter->adapters.clear();
    filter->backend.reset();
    delete filter;
}

__attribute__((visibility("default"))) int32_t PKF_IsDriverLoaded(PKF_HANDLE filter) {
    return filter != nullptr && filter->backend ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t PKF_GetTcpipBoundAdaptersInfo(PKF_HANDLE filter,
                                                                             PKF_ADAPTER_LIST* list) {
    if (filter == nullptr || list == nullptr || !filter->backend)
        return 0;
    // Count starts from 0 here, and entries beyond it stay zeroed.
    std::memset(list, 0, sizeof *list);
    for (std::size_t i = 0; i < filter->adapters.size() && i < PKF_MAX_ADAPTERS; ++i) {
        list->Adapters[i].Handle = i + 1;
        // Names longer than 63 characters are cut; the terminator always fits.
        std::snprintf(list->Adapters[i].Name, PKF_ADAPTER_NAME_SIZE, "%s",
                      filter->adapters[i]->Name().c_str());
        ++list->Count;
    }
    return 1;
}

__attribute__((visibility("default"))) int32_t PKF_SetAdapterMode(PKF_HANDLE filter, uint64_t adapter,
                                                                  uint32_t mode) {
    FrameQueue* queue = AdapterOf(filter, adapter);
    if (queue == nullptr)
        return 0;
    queue->SetMode(mode);
    return 1;
}

__attribute__((visibility("default"))) int32_t PKF_SetPacketEvent(PKF_HANDLE filter, uint64_t adapter,
                                                                  int eventFd) {
    FrameQueue* queue = AdapterOf(filter, adapter);
    if (queue == nullptr)
        return 0;
    // Only detaching ends the claim; replacing one event by another keeps it.
    if (eventFd < 0)
        filter->backend->Unclaim(*queue);
    queue->SetEvent(eventFd);
    return 1;
}

__attribute__((visibility("default"))) int32_t PKF_GetPacketDescriptor(PKF_HANDLE filter, uint64_t adapter) {
    FrameQueue* queue = AdapterOf(filter, adapter);
    if (queue == nullptr)
        return -1;
    return filter->backend->Claim(*queue);
}

__attribute__((visibility("default"))) int32_t PKF_SetAdapterListChangeEvent(PKF_HANDLE filter, int eventFd) {
    if (filter == nullptr)
        return 0;
    // The adapters of both backends are fixed while the filter is open: the
    // event is kept and never signalled.
    std::lock_guard<std::mutex> guard(filter->lock);
    filter->listChangeFd = eventFd;
    return 1;
}

__attribute__((visibility("default"))) int32_t PKF_ReadPacket(PKF_HANDLE filter, PKF_REQUEST* request) {
    FrameQueue* queue = request != nullptr ? AdapterOf(filter, request->Adapter) : nullptr;
    if (queue == nullptr || request->Buffer == nullptr)
        return 0;
    // The frames already waiting first: the backend's descriptor is read only
    // when they are all taken.
    if (queue->Read(*request->Buffer))
        return 1;
    filter->backend->Pump(*queue);
    return queue->Read(*request->Buffer) ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t PKF_SendPacketToAdapter(PKF_HANDLE filter,
                                                                       const PKF_REQUEST* request) {
    FrameQueue* queue = request != nullptr ? AdapterOf(filter, request->Adapter) : nullptr;
    if (queue == nullptr || request->Buffer == nullptr)
        return 0;
    // Only the Id is used: changes the client made to Data, Length or Direction do not reach the
    // held frame.
    return queue->Pass(request->Buffer->Id) ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t PKF_SendPacketToMstcp(PKF_HANDLE filter,
                                                                     const PKF_REQUEST* request) {
    // The held frame is found by id alone, so either function passes a frame of either direction.
    return PKF_SendPacketToAdapter(filter, request);
}

__attribute__((visibility("default"))) int32_t PKF_FlushAdapterPacketQueue(PKF_HANDLE filter,
                                                                           uint64_t adapter) {
    FrameQueue* queue = AdapterOf(filter, adapter);
    if (queue == nullptr)
        return 0;
    queue->Flush();
    return 1;
}

// Needs no open filter. A failure midway gives -1 even if some chains are already gone.
__attribute__((visibility("default"))) int32_t PKF_RemoveFirewallRules(void) {
    std::string error;
    int removed = Firewall::RemoveAll(&error);
    if (removed < 0)
        std::fprintf(stderr, "ndisapi: %s\n", error.c_str());
    return removed;
}

} // extern "C"
