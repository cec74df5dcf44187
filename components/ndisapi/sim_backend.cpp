// The simulated adapter: frames come through the control socket of
// frame_sim.h, and each is answered with what became of it.
#include "ndisapi/filter.h"
#include "ndisapi/frame_sim.h"

#include "ndisapi/sim_socket.h"
#include "platform/machine/root.h"

#include <fstream>
#include <future>

namespace PacketFilter {

namespace {

const char* FateText(Fate fate) {
    switch (fate) {
    case Fate::Passed:
        return "passed";
    case Fate::Dropped:
        return "dropped";
    case Fate::NotFiltered:
        return "not filtered";
    }
    return "";
}

class SimBackend final : public Backend {
public:
    SimBackend() : adapter_("SIM0") {}
    ~SimBackend() override {
        // Resetting the socket joins its serving thread before PassAll releases what is still
        // held, so that thread cannot put another frame on the adapter afterwards. The join waits
        // for a running Answer, which may itself be waiting for a fate.
        socket_.reset();
        adapter_.PassAll();
    }

    bool Start() {
        socket_ = DeviceSim::SimSocket::Listen(
            FrameSim::kFolder, "ndisapi", [this](const std::string& request) { return Answer(request); });
        return socket_ != nullptr;
    }

    std::vector<FrameQueue*> Adapters() override { return {&adapter_}; }

private:
    std::string Answer(const std::string& request) {
        QueuedFrame frame;
        std::size_t newline = request.find('\n');
        // A request without a newline gives an empty head and is refused below, so the offset
        // newline + 1 is only used when a newline was found. For "out\n" and 60 bytes, newline is
        // 3 and the frame is the 60 bytes from offset 4.
        std::string head = request.substr(0, newline == std::string::npos ? 0 : newline);
        if (head != "out" && head != "in")
            return "error bad request";
        frame.direction = head == "out" ? PKF_DIRECTION_SENT : PKF_DIRECTION_RECEIVED;
        frame.data.assign(request.begin() + static_cast<std::ptrdiff_t>(newline) + 1, request.end());
        if (frame.data.size() > FrameSim::kMaxFrame)
            return "error frame longer than 1514 bytes";
        // The promise is shared with the resolve callback, so it outlives this call when the wait
        // below times out and the fate comes later. A promise takes one value only: a second
        // resolve of the same frame would throw.
        auto fate = std::make_shared<std::promise<Fate>>();
        std::future<Fate> answer = fate->get_future();
        frame.resolve = [fate](Fate f) { fate->set_value(f); };
        // Taken now, because the frame is moved into the adapter before Record needs its length.
        const std::size_t length = frame.data.size();
        adapter_.Put(std::move(frame));
        std::string text = "no answer";
        // After five seconds the request is answered and recorded as "no answer". The frame is not
        // withdrawn from the adapter, and a fate that comes later is neither sent nor recorded.
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            text = FateText(answer.get());
        Record(head, text, length);
        return text;
    }

    // One line per frame in netsim/frames.log: direction, fate, length.
    void Record(const std::string& direction, const std::string& fate, std::size_t length) {
        std::ofstream out(Platform::RootPath(FrameSim::kFolder) / FrameSim::kRecordFile, std::ios::app);
        out << direction << " " << fate << " " << length << " bytes\n";
    }

    FrameQueue adapter_;
    std::unique_ptr<DeviceSim::SimSocket> socket_;
};

} // namespace

std::unique_ptr<Backend> StartSim() {
    auto backend = std::make_unique<SimBackend>();
    if (!backend->Start())
        return nullptr;
    return backend;
}

} // namespace PacketFilter
