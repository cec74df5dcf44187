#include "platform/sockets/pipes.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/files/security.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"
#include "platform/sockets/socket_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

namespace fs = std::filesystem;

// The socket's file name: the pipe name in lower case. False for a name that
// cannot be one (empty, too long, a slash or a leading dot).
bool SocketName(std::string_view name, std::string* out) {
    if (name.empty() || name.front() == '.' || name.size() > SocketDetail::kMaxSocketName ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    *out = Text::ToLower(name);
    return true;
}

} // namespace

fs::path PipesFolder() {
    return RootPath("pipes");
}

DWORD ListenPipe(std::string_view name, int* fd, PipeFile* file, PipePeers peers) {
    *fd = -1;
    std::string socketName;
    if (!SocketName(name, &socketName))
        return ERROR_INVALID_NAME;
    const fs::path folder = PipesFolder();
    if (DWORD error = SocketDetail::EnsureSocketFolder(folder, SocketDetail::FolderAccess::Search);
        error != ERROR_SUCCESS)
        return error;
    const auto mode =
        peers == PipePeers::MachineUsers ? SocketDetail::SocketMode::Group : SocketDetail::SocketMode::Owner;
    for (int attempt = 0;; ++attempt) {
        DWORD error = SocketDetail::ListenInFolder(folder, socketName, false, fd, mode);
        if (error == ERROR_SUCCESS && file != nullptr) {
            struct stat info {};
            if (::lstat((folder / socketName).c_str(), &info) == 0)
                *file = PipeFile{info.st_dev, info.st_ino};
        }
        if (error != ERROR_ALREADY_EXISTS || attempt == 2)
            return error == ERROR_ALREADY_EXISTS ? ERROR_PIPE_BUSY : error;
        // Another socket of the name: a live server keeps it, a gone one loses it.
        if (!SocketDetail::RemoveStaleSocket(folder, socketName)) {
            struct stat info {};
            if (::lstat((folder / socketName).c_str(), &info) == 0)
                return ERROR_PIPE_BUSY;
        }
    }
}

DWORD ConnectPipe(std::string_view name, int* fd) {
    *fd = -1;
    std::string socketName;
    if (!SocketName(name, &socketName))
        return ERROR_INVALID_NAME;
    int reason = 0;
    *fd = SocketDetail::ConnectInFolder(PipesFolder(), socketName, &reason, PeerIsAgentUser);
    if (*fd >= 0)
        return ERROR_SUCCESS;
    switch (reason) {
    case ENOENT:
    case ECONNREFUSED:
        return ERROR_FILE_NOT_FOUND;
    case EAGAIN:
        return ERROR_PIPE_BUSY;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ErrorFromErrno(reason);
    }
}

void RemovePipe(std::string_view name, const PipeFile& file) {
    std::string socketName;
    if (!SocketName(name, &socketName) || file.inode == 0)
        return;
    // Only our own: a new server may have taken the name over meanwhile.
    const fs::path path = PipesFolder() / socketName;
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && there.st_ino == file.inode && there.st_dev == file.device)
        ::unlink(path.c_str());
}

namespace {

// A whole number of machine.ini [Pipes] within the bounds, or the default.
int PipeSetting(const char* key, int fallback, int least, int most) {
    const std::string text = MachineValue("Pipes", key);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    const int value = std::stoi(text);
    return value < least || value > most ? fallback : value;
}

} // namespace

PipeLimits ReadPipeLimits() {
    PipeLimits limits;
    limits.maxConnections = PipeSetting("MaxConnections", limits.maxConnections, 1, 65536);
    limits.maxPerUser = PipeSetting("MaxConnectionsPerUser", limits.maxPerUser, 1, 65536);
    limits.frameTimeoutSeconds = PipeSetting("FrameTimeout", limits.frameTimeoutSeconds, 0, 86400);
    return limits;
}

bool PipePeerAllowed(const PeerCredentials& peer, PipePeers peers) {
    if (peers == PipePeers::MachineUsers)
        return IsMachineUser(peer);
    return peer.uid == ::geteuid();
}

bool SendPipeFrame(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline) {
    if (payload.size() > kMaxPipeFrame)
        return false;
    std::string frame(4 + payload.size(), '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return SocketDetail::SendAll(fd, frame.data(), frame.size(), deadline);
}

namespace {

// What one read asks for beyond the frame being read: a few small messages.
constexpr std::size_t kPipeReadChunk = 4096;

std::uint32_t FrameSize(const char* header) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

} // namespace

bool PipeFrameReader::FrameBuffered() const {
    const std::size_t have = end_ - start_;
    return have >= 4 && have - 4 >= FrameSize(buffer_.data() + start_);
}

PipeFrameReader::Status PipeFrameReader::Read(int fd, std::string* frame) {
    for (;;) {
        const std::size_t have = end_ - start_;
        std::size_t need = 4; // the bytes of the buffered frame, header included
        if (have >= 4) {
            const std::uint32_t size = FrameSize(buffer_.data() + start_);
            if (size > kMaxPipeFrame)
                return Status::TooLarge;
            need = 4 + std::size_t{size};
            if (have >= need) {
                frame->assign(buffer_, start_ + 4, size);
                start_ += need;
                if (start_ == end_) {
                    start_ = end_ = 0;
                    if (buffer_.size() > 4 * kPipeReadChunk) {
                        // A long frame's room goes with it.
                        buffer_.clear();
                        buffer_.shrink_to_fit();
                    }
                }
                return Status::Frame;
            }
        }
        // Room for the rest of this frame, and at least a chunk more.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            end_ -= start_;
            start_ = 0;
        }
        // Room for a chunk more, or for the frame's rest but never more than
        // twice what has arrived: a header alone buys no memory.
        const std::size_t room = std::max(end_ + kPipeReadChunk, std::min(need, 2 * end_));
        if (buffer_.size() < room)
            buffer_.resize(room);
        const std::size_t want = buffer_.size() - end_;
        const ssize_t n = ::recv(fd, buffer_.data() + end_, want, MSG_DONTWAIT);
        if (n == 0)
            return Status::Closed;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                lastReadShort_ = true;
                return Status::NeedMore;
            }
            return errno == ECONNRESET ? Status::Closed : Status::Failed;
        }
        end_ += static_cast<std::size_t>(n);
        lastReadShort_ = static_cast<std::size_t>(n) < want;
    }
}

} // namespace Platform
