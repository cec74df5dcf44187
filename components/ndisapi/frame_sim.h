// The simulated packet filter's control sockets: how a frame is put on the
// simulated adapter and what answer comes back. Shared by the library
// (ndisapi.dll), rulesctl and the tests.
//
// Every process in which the library has a simulated filter open listens on
// netsim/ndisapi-<pid> of the machine root. A sender connects, writes one
// request and reads one answer, each a frame of a 4-byte little-endian length
// and that many bytes (the framing of tarnex/file_access.h):
//   request  "out\n" or "in\n", then the Ethernet frame's bytes (at most 1514)
//   answer   "passed"        the filter passed it on
//            "dropped"       the filter took it and did not pass it on
//            "not filtered"  the adapter is not in tunnel mode: it passed unseen
//            "no answer"     the filter did not take it within 5 seconds
// Both ends check the other's credentials (root, the same user or a member of
// machine.ini [Security] UsersGroup).
#pragma once

#include "tarnex/file_access.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace FrameSim {

constexpr const char* kFolder = "netsim";
constexpr const char* kRecordFile = "frames.log";
constexpr std::size_t kMaxFrame = 1514;

struct Outcome {
    std::string answer;                // of the first socket that answered; empty if none did
    std::vector<std::string> failures; // sockets that did not answer, with the reason
};

// Sends the request to every socket <prefix>-<pid> in netsim/ of the machine
// root (there is one while one agent runs) and gives the first answer.
inline Outcome Ask(const std::string& prefix, const std::string& payload,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Outcome outcome;
    FileAccess::AskEverySocket(
        Platform::RootPath(kFolder),
        [&](const std::string& name) { return name.rfind(prefix + "-", 0) == 0; }, payload, timeout,
        [&](const std::string&, const std::string& answer) {
            if (outcome.answer.empty())
                outcome.answer = answer;
        },
        &outcome.failures);
    return outcome;
}

// Puts the frame on the simulated adapter of the packet filter.
inline Outcome Send(bool outgoing, std::span<const std::uint8_t> frame,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string payload = outgoing ? "out\n" : "in\n";
    payload.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    return Ask("ndisapi", payload, timeout);
}

} // namespace FrameSim
