// The simulated adapter: frames come through the control socket of
// frame_sim.h, and each is answered with what became of it.
#include "ndisapi/filter.h"
#include "ndisapi/frame_sim.h"

#include "platform/root.h"
#include "platform/security.h"
#include "platform/socket_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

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
    SimBackend(int listenFd, int stopFd, std::string socketPath)
        : adapter_("SIM0"), stopFd_(stopFd), socketPath_(std::move(socketPath)) {
        thread_ = std::thread([this, listenFd] { Serve(listenFd); });
    }

    ~SimBackend() override {
        std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
        ::close(stopFd_);
        adapter_.PassAll();
    }

    std::vector<FrameQueue*> Adapters() override { return {&adapter_}; }

private:
    void Serve(int listenFd) {
        while (true) {
            pollfd polls[2] = {{listenFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                break;
            if (polls[1].revents != 0)
                break;
            if ((polls[0].revents & POLLIN) == 0)
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            if (Platform::PeerIsMachineUser(fd))
                Answer(fd);
            ::close(fd);
        }
        ::close(listenFd);
        ::unlink(socketPath_.c_str());
    }

    void Answer(int fd) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string request;
        if (!FileAccess::ReadFrame(fd, &request, deadline))
            return;
        QueuedFrame frame;
        std::size_t newline = request.find('\n');
        std::string head = request.substr(0, newline == std::string::npos ? 0 : newline);
        if (head != "out" && head != "in") {
            FileAccess::WriteFrame(fd, "error bad request", deadline);
            return;
        }
        frame.direction = head == "out" ? PKF_DIRECTION_SENT : PKF_DIRECTION_RECEIVED;
        frame.data.assign(request.begin() + static_cast<std::ptrdiff_t>(newline) + 1, request.end());
        if (frame.data.size() > FrameSim::kMaxFrame) {
            FileAccess::WriteFrame(fd, "error frame longer than 1514 bytes", deadline);
            return;
        }
        auto fate = std::make_shared<std::promise<Fate>>();
        std::future<Fate> answer = fate->get_future();
        frame.resolve = [fate](Fate f) { fate->set_value(f); };
        const std::size_t length = frame.data.size();
        adapter_.Put(std::move(frame));
        std::string text = "no answer";
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            text = FateText(answer.get());
        Record(head, text, length);
        FileAccess::WriteFrame(fd, text, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }

    // One line per frame in netsim/frames.log: direction, fate, length.
    void Record(const std::string& direction, const std::string& fate, std::size_t length) {
        std::ofstream out(Platform::RootPath(FrameSim::kFolder) / FrameSim::kRecordFile, std::ios::app);
        out << direction << " " << fate << " " << length << " bytes\n";
    }

    FrameQueue adapter_;
    int stopFd_;
    std::string socketPath_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<Backend> StartSim() {
    std::filesystem::path folder = Platform::RootPath(FrameSim::kFolder);
    if (std::uint32_t error = Platform::SocketDetail::EnsureSocketFolder(folder); error != 0) {
        std::fprintf(stderr, "ndisapi: cannot make %s (error %u)\n", folder.c_str(), error);
        return nullptr;
    }
    std::string name = "ndisapi-" + std::to_string(::getpid());
    int fd = -1;
    if (std::uint32_t error = Platform::SocketDetail::ListenInFolder(folder, name, true, &fd); error != 0) {
        std::fprintf(stderr, "ndisapi: cannot listen on %s (error %u)\n", (folder / name).c_str(), error);
        return nullptr;
    }
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        ::close(fd);
        ::unlink((folder / name).c_str());
        return nullptr;
    }
    return std::make_unique<SimBackend>(fd, stop, (folder / name).string());
}

} // namespace PacketFilter
