// Named pipes of the machine: one Unix stream socket per pipe name in the root's
// pipes/ folder, made out of sight and moved in once its mode is set. Each
// message travels as one frame: a 4-byte little-endian length, then that many
// bytes. The pipe library (components/ipclib) builds its objects on these.
#pragma once

#include "platform/types.h"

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

// Listens on the pipe of that name (compared without regard to case), taking
// over a socket whose server has gone. 0 with *fd (non-blocking) and *file set,
// or 123 a name that cannot be one, 231 another server listens on it, or a code.
DWORD ListenPipe(std::string_view name, int* fd, PipeFile* file = nullptr);

// Connects to the server of the pipe and checks that it is one of the root's
// users. 0 with *fd set (non-blocking), or 123, 2 no server, 231 the server's
// queue is full, 5 a server that is not one of the root's users, or a code.
DWORD ConnectPipe(std::string_view name, int* fd);

// Removes the pipe's socket when it is still the file that ListenPipe made.
void RemovePipe(std::string_view name, const PipeFile& file);

// Who may use a server's pipe.
enum class PipePeers {
    ServerUser,   // only the user of the server's process
    MachineUsers, // root, the server's user and members of the users group
};

// Whether the process at the other end of the connected socket may, by its
// credentials; false when they cannot be read.
bool PipePeerAllowed(int fd, PipePeers peers);

// Sends one frame, waiting for room until the deadline; false when the time ran
// out, the socket failed or the payload is over the limit.
bool SendPipeFrame(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline);

// Reads the frames of one non-blocking connection as its bytes arrive. A read
// takes whatever has arrived, up to 4 KiB beyond the frame being read, so a
// burst of small frames costs one system call; the frames are then handed out
// one by one from the buffer.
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

private:
    std::string buffer_; // received bytes from start_ to end_
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool lastReadShort_ = false;
};

} // namespace Platform
