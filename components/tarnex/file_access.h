// The simulated file-protection driver's control sockets: how a file access is
// presented to the libraries' sessions and how they answer. Shared by the
// libraries (TARNEX.DLL, Gellum.dll), rulesctl and the tests.
//
// Every process in which a library has a simulated session listens on one
// socket per library in filesim/ of the machine root: "tarnex-<pid>" and
// "gellum-<pid>". A presenter asks each socket of the folder in turn; the access
// is refused when one of them refuses it. A socket whose process has gone is
// removed by the presenter that finds it.
//
// On a connection: one request, one answer, each a frame of a 4-byte
// little-endian length and that many bytes (at most 64 KiB):
//   request  "access <kind> <pid>\n<name>"   kind: open, create, delete or exec;
//            pid: the process making the access (0: unknown); name: the file's
//            full Windows path, UTF-8
//   answer   "allowed"  or  "refused <status> <entry>"  (status in hexadecimal,
//            entry the index of the refusing entry in its table)
// Both ends check the other's credentials (root, the same user or a member of
// machine.ini [Security] UsersGroup).
#pragma once

#include "platform/machine/root.h"
#include "platform/sockets/socket_folder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace FileAccess {

constexpr const char* kFolder = "filesim";
constexpr std::uint32_t kMaxFrame = 64 * 1024;

enum class Kind { Open, Create, Delete, Exec };

// The access bits of a kind, as entries carry them (see tarnex.h).
inline std::uint32_t AccessBits(Kind kind) {
    switch (kind) {
    case Kind::Open:
        return 0x4u;
    case Kind::Create:
        return 0x1800u;
    case Kind::Delete:
        return 0x20u;
    case Kind::Exec:
        return 0x4u | 0x10000u;
    }
    return 0;
}

inline const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Open:
        return "open";
    case Kind::Create:
        return "create";
    case Kind::Delete:
        return "delete";
    case Kind::Exec:
        return "exec";
    }
    return "";
}

inline bool ParseKind(std::string_view text, Kind* kind) {
    for (Kind k : {Kind::Open, Kind::Create, Kind::Delete, Kind::Exec})
        if (text == KindName(k)) {
            *kind = k;
            return true;
        }
    return false;
}

struct Request {
    Kind kind = Kind::Open;
    std::uint32_t pid = 0;
    std::string name;
};

inline std::string FormatRequest(const Request& request) {
    return std::string("access ") + KindName(request.kind) + " " + std::to_string(request.pid) + "\n" +
           request.name;
}

inline bool ParseRequest(std::string_view text, Request* request) {
    std::size_t newline = text.find('\n');
    if (text.substr(0, 7) != "access " || newline == std::string_view::npos)
        return false;
    std::string_view head = text.substr(7, newline - 7);
    std::size_t space = head.find(' ');
    if (space == std::string_view::npos || !ParseKind(head.substr(0, space), &request->kind))
        return false;
    std::string_view pid = head.substr(space + 1);
    if (pid.empty() || pid.size() > 10)
        return false;
    std::uint64_t value = 0;
    for (char c : pid) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    request->pid = static_cast<std::uint32_t>(value);
    request->name = std::string(text.substr(newline + 1));
    return !request->name.empty();
}

inline bool WriteFrame(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline) {
    if (payload.size() > kMaxFrame)
        return false;
    auto n = static_cast<std::uint32_t>(payload.size());
    char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                      static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    return Platform::SocketDetail::SendAll(fd, header, 4, deadline) &&
           Platform::SocketDetail::SendAll(fd, payload.data(), payload.size(), deadline);
}

inline bool ReadFrame(int fd, std::string* payload, std::chrono::steady_clock::time_point deadline) {
    unsigned char header[4];
    if (Platform::SocketDetail::ReceiveAll(fd, header, 4, deadline) != 1)
        return false;
    std::uint32_t n =
        header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    if (n > kMaxFrame)
        return false;
    payload->assign(n, '\0');
    return Platform::SocketDetail::ReceiveAll(fd, payload->data(), n, deadline) == 1;
}

// Writes the request to every socket of the folder whose name `wanted` accepts
// and hands each answer to `answered(name, answer)`. A socket whose process has
// gone is removed; one that cannot be reached or does not answer within the
// time goes into *failures as "name: reason".
template <class Wanted, class Answered>
void AskEverySocket(const std::filesystem::path& folder, Wanted wanted, std::string_view payload,
                    std::chrono::milliseconds timeout, Answered answered,
                    std::vector<std::string>* failures) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (wanted(name))
            names.push_back(name);
    }
    for (const auto& name : names) {
        int error = 0;
        int fd = Platform::SocketDetail::ConnectInFolder(folder, name, &error);
        if (fd < 0) {
            if (error == ECONNREFUSED) // its process has gone
                Platform::SocketDetail::RemoveStaleSocket(folder, name);
            else
                failures->push_back(name + ": " + std::to_string(error));
            continue;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string answer;
        bool ok = WriteFrame(fd, payload, deadline) && ReadFrame(fd, &answer, deadline);
        ::close(fd);
        if (ok)
            answered(name, answer);
        else
            failures->push_back(name + ": no answer");
    }
}

struct Outcome {
    bool refused = false;
    std::uint32_t status = 0;          // of the refusal
    std::string refusedBy;             // the socket that refused
    int asked = 0;                     // sockets that answered
    std::vector<std::string> failures; // sockets that did not answer, with the reason
};

// Presents the access to every simulated session of the machine root.
inline Outcome Present(const Request& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Outcome outcome;
    AskEverySocket(
        Platform::RootPath(kFolder), [](const std::string& name) { return !name.empty() && name[0] != '.'; },
        FormatRequest(request), timeout,
        [&](const std::string& name, const std::string& answer) {
            ++outcome.asked;
            if (answer.rfind("refused", 0) == 0 && !outcome.refused) {
                outcome.refused = true;
                outcome.refusedBy = name;
                outcome.status = static_cast<std::uint32_t>(std::strtoul(answer.c_str() + 7, nullptr, 16));
            }
        },
        &outcome.failures);
    return outcome;
}

} // namespace FileAccess
