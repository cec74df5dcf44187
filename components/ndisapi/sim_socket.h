// A control socket of a simulated device in a folder of the machine root:
// <folder>/<prefix>-<pid>, served by a thread of its own, one request and one
// answer per connection in the framing of tarnex/file_access.h, peers checked
// to be users of the machine. Shared by the packet filter's simulated adapter
// and the transport-filter device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace DeviceSim {

class SimSocket {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    ~SimSocket();
    SimSocket(const SimSocket&) = delete;
    SimSocket& operator=(const SimSocket&) = delete;

    // Listens (replacing a socket of the same name); null with the reason on
    // standard error when it cannot.
    static std::unique_ptr<SimSocket> Listen(const std::string& folder, const std::string& prefix,
                                             Handler handler);

private:
    SimSocket(int listenFd, int stopFd, std::string path, Handler handler);
    void Serve();

    int listenFd_;
    int stopFd_;
    std::string path_;
    Handler handler_;
    std::thread thread_;
};

} // namespace DeviceSim
