// Named pipes of the machine: one Unix stream socket per pipe name in the root's
// pipes/ folder (the agent's: only root and the agent's user add sockets), made
// out of sight and moved in once its mode is set. Each
// message travels as one frame: a 4-byte little-endian length, then that many
// bytes. The pipe library (components/ipclib) builds its objects on these.
#pragma once

#include "platform/base/types.h"
#include "platform/files/security.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// The longest frame a reader takes; a longer one drops the connection.
constexpr std::uint32_t kMaxPipeFrame = 4u << 20;

// <root>/pipes.
std::filesystem::path PipesFolder();

// Which socket file a server made, for RemovePipe.
struct PipeFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Who may use a server's pipe.
enum class PipePeers {
    ServerUser,   // only the user of the server's process; its socket 0600
    MachineUsers, // root, the server's user, the members of the users group and
                  // of the console group; its socket 0660 with the users group
};

// Listens on the pipe of that name (compared without regard to case), taking
// over a socket whose server has gone; pipes/ is made, or repaired, first
// (SocketDetail::EnsureSocketFolder). 0 with *fd (non-blocking) and *file set,
// or 123 a name that cannot be one, 231 another server listens on it, or a code.
DWORD ListenPipe(std::string_view name, int* fd, PipeFile* file = nullptr,
                 PipePeers peers = PipePeers::ServerUser);

// Connects to the server of the pipe and checks that its process runs as root
// or as this process's user: a server of anyone else is no server of the
// agent's. 0 with *fd set (non-blocking), or 123, 2 no server, 231 the
// server's queue is full, 5 the socket keeps this process out or its server
// is another user's (closed, nothing sent), or a code.
DWORD ConnectPipe(std::string_view name, int* fd);

// Removes the pipe's socket when it is still the file that ListenPipe made.
void RemovePipe(std::string_view name, const PipeFile& file);

// What one server gives its peers, from machine.ini [Pipes]: connections in all
// (MaxConnections, 256) and per user (MaxConnectionsPerUser, 64; root and the
// server's own user are not counted against it, and the last eighth of the
// total is kept for them), and the seconds a connection may rest in the middle
// of a frame before it is dropped (FrameTimeout, 10; 0 never). A value that is
// not a whole number in range gives the default.
struct PipeLimits {
    int maxConnections = 256;
    int maxPerUser = 64;
    int frameTimeoutSeconds = 10;
};
PipeLimits ReadPipeLimits();

// Whether the process of those credentials may use a server's pipe.
bool PipePeerAllowed(const PeerCredentials& peer, PipePeers peers);

// Sends one frame, waiting for room until the deadline; false when the time ran
// out, the socket failed or the payload is over the limit.
bool SendPipeFrame(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline);

// Reads the frames of one non-blocking connection as its bytes arrive. A read
// takes whatever has arrived, up to 4 KiB beyond the frame being read, so a
// burst of small frames costs one system call; the frames are then handed out
// one by one from the buffer. The buffer grows with what has arrived (doubling,
// from 4 KiB), never with what a header announces: a peer that announces 4 MiB
// and sends nothing costs a few KiB.
class PipeFrameReader {
public:
    enum class Status {
        Frame,    // *frame holds the next whole frame
        NeedMore, // nothing more to read now
        Closed,   // the other end closed (a partial frame is dropped)
        TooLarge, // a frame over the limit: drop the connection
        Failed,   // the socket failed
    };

    Status Read(int fd, std::string* frame);

    // True when the last read found the socket empty (it returned less than it
    // asked for) and no whole frame waits in the buffer: a caller that is told
    // again when the socket turns readable need not read on now.
    bool Drained() const { return lastReadShort_ && !FrameBuffered(); }
    // A whole frame waits in the buffer: the next Read returns it without reading.
    bool FrameBuffered() const;
    // Part of a frame has arrived and waits for the rest.
    bool Partial() const { return end_ > start_ && !FrameBuffered(); }
    // The room the buffer holds, for the tests of its growth.
    std::size_t Capacity() const { return buffer_.size(); }

private:
    std::string buffer_; // received bytes from start_ to end_
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool lastReadShort_ = false;
};

} // namespace Platform
