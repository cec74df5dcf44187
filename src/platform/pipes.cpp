#include "platform/pipes.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/socket_folder.h"
#include "platform/text.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

namespace fs = std::filesystem;

// The socket's file name: the pipe name in lower case. False for a name that
// cannot be one (empty, too long, a slash or a leading dot).
bool SocketName(std::string_view name, std::string* out) {
    // The name becomes one path component: a slash would lead into another folder, and a NUL would
    // end the path early once it is passed as a C string.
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

DWORD ListenPipe(std::string_view name, int* fd, PipeFile* file) {
    *fd = -1;
    std::string socketName;
    if (!SocketName(name, &socketName))
        return ERROR_INVALID_NAME;
    const fs::path folder = PipesFolder();
    if (DWORD error = SocketDetail::EnsureSocketFolder(folder); error != ERROR_SUCCESS)
        return error;
    // Makes at most three tries. The name can be taken again between the removal of a stale socket
    // and the next listen, so the third ERROR_ALREADY_EXISTS is reported as ERROR_PIPE_BUSY.
    for (int attempt = 0;; ++attempt) {
        DWORD error = SocketDetail::ListenInFolder(folder, socketName, false, fd);
        // If lstat fails, *file keeps what it held; a default PipeFile has inode 0, with which
        // RemovePipe does nothing.
        if (error == ERROR_SUCCESS && file != nullptr) {
            struct stat info {};
            if (::lstat((folder / socketName).c_str(), &info) == 0)
                *file = PipeFile{info.st_dev, info.st_ino};
        }
        if (error != ERROR_ALREADY_EXISTS || attempt == 2)
            return error == ERROR_ALREADY_EXISTS ? ERROR_PIPE_BUSY : error;
        // Another socket of the name: a live server keeps it, a gone one loses it.
        if (!SocketDetail::RemoveStaleSocket(folder, socketName)) {
            // When the removal failed but the file is gone by now, the name is free again and the
            // loop goes on; a file still there means that the name is in use.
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
    *fd = SocketDetail::ConnectInFolder(PipesFolder(), socketName, &reason);
    if (*fd >= 0)
        return ERROR_SUCCESS;
    switch (reason) {
    case ENOENT:
    // A socket file that outlived its server refuses connections, which to the caller is the same
    // as no server at all.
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
    // An inode number is unique only within its device, so both must agree. lstat looks at the
    // entry itself and not at what a link points to.
    if (::lstat(path.c_str(), &there) == 0 && there.st_ino == file.inode && there.st_dev == file.device)
        ::unlink(path.c_str());
}

bool PipePeerAllowed(int fd, PipePeers peers) {
    if (peers == PipePeers::MachineUsers)
        return PeerIsMachineUser(fd);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::geteuid();
}

bool SendPipeFrame(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline) {
    if (payload.size() > kMaxPipeFrame)
        return false;
    std::string frame(4 + payload.size(), '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Lowest byte first: a payload of 300 bytes, 0x12C, gets the header 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return SocketDetail::SendAll(fd, frame.data(), frame.size(), deadline);
}

PipeFrameReader::Status PipeFrameReader::Read(int fd, std::string* frame) {
    for (;;) {
        char* target;
        std::size_t want;
        if (!inPayload_) {
            target = reinterpret_cast<char*>(header_) + headerHave_;
            want = sizeof header_ - headerHave_;
        } else {
            target = payload_.data() + payloadHave_;
            want = payload_.size() - payloadHave_;
        }
        if (want > 0) {
            const ssize_t n = ::recv(fd, target, want, MSG_DONTWAIT);
            if (n == 0)
                return Status::Closed;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return Status::NeedMore;
                return errno == ECONNRESET ? Status::Closed : Status::Failed;
            }
            (inPayload_ ? payloadHave_ : headerHave_) += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < want)
                continue;
        }
        if (!inPayload_) {
            const std::uint32_t size = std::uint32_t{header_[0]} | std::uint32_t{header_[1]} << 8 |
                                       std::uint32_t{header_[2]} << 16 | std::uint32_t{header_[3]} << 24;
            if (size > kMaxPipeFrame)
                return Status::TooLarge;
            payload_.assign(size, '\0');
            payloadHave_ = 0;
            inPayload_ = true;
            if (size > 0)
                continue;
        }
        // A whole frame.
        *frame = std::move(payload_);
        payload_.clear();
        payloadHave_ = 0;
        headerHave_ = 0;
        inPayload_ = false;
        return Status::Frame;
    }
}

} // namespace Platform
