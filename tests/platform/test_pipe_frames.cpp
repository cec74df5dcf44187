// The frames of a pipe connection as the reader takes them from a socket:
// several in one read, one trickling in, one longer than a read, one over the
// limit, a peer that leaves half a frame, and the memory a frame in part costs.
#include "platform/sockets/pipes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

using Platform::PipeFrameReader;
using Status = PipeFrameReader::Status;

namespace {

// Checks how a stream of bytes is cut back into frames, each a four-byte length, low byte first,
// followed by that many payload bytes. Framed builds this form, Write sends it into one end of a
// socket pair, and Read lets the reader take it from the other. The reader keeps unfinished bytes
// and further frames between calls, so the calls of a test build on each other.
std::string Framed(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    // Shifting by 0, 8, 16 and 24 bits puts the low byte first: a size of 300 (0x12C) becomes 2C
    // 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>(size >> (8 * i));
    return frame + payload;
}

class PipeFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // Both ends are non-blocking, so a read with nothing waiting returns at once instead of
        // hanging the test.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
        // Sender and reader share one thread, so a whole long frame must fit into the socket
        // before anyone reads; otherwise send would take just a part and the check in Write would
        // fail.
        int size = 1 << 20;
        ::setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(ends_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void TearDown() override {
        for (int fd : ends_)
            if (fd >= 0)
                ::close(fd);
    }
    void Write(const std::string& bytes) {
        ASSERT_EQ(::send(ends_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    Status Read(std::string* frame) { return reader_.Read(ends_[1], frame); }

    // The value -1 marks an end that was never opened, which TearDown skips.
    int ends_[2] = {-1, -1};
    PipeFrameReader reader_;
};

TEST_F(PipeFrames, SeveralInOneReadComeOutOneByOneInOrder) {
    // The middle frame is four zero bytes. An empty payload is still a frame and must not be taken
    // for "need more".
    Write(Framed("one") + Framed("") + Framed("three"));
    std::string frame;
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, "one");
    EXPECT_TRUE(reader_.FrameBuffered());
    EXPECT_FALSE(reader_.Drained());
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, "");
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, "three");
    EXPECT_TRUE(reader_.Drained()); // nothing more was there to read
    EXPECT_EQ(Read(&frame), Status::NeedMore);
}

TEST_F(PipeFrames, AFrameTricklingInAndOneLongerThanARead) {
    const std::string bytes = Framed("trickle");
    std::string frame;
    // The last byte is held back, so each step must ask for more, in the middle of the length as
    // well as in the payload.
    for (char byte : bytes.substr(0, bytes.size() - 1)) {
        Write(std::string(1, byte));
        EXPECT_EQ(Read(&frame), Status::NeedMore);
    }
    Write(bytes.substr(bytes.size() - 1));
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, "trickle");

    std::string longer(300 * 1024, 'x');
    // A running alphabet, unlike a single repeated letter, shows a piece that was lost or put in
    // the wrong place.
    for (std::size_t i = 0; i < longer.size(); ++i)
        longer[i] = static_cast<char>('a' + i % 26);
    Write(Framed(longer) + Framed("after"));
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, longer);
    ASSERT_EQ(Read(&frame), Status::Frame);
    EXPECT_EQ(frame, "after");
}

TEST_F(PipeFrames, OverTheLimitOrCutShortByThePeer) {
    std::string header = Framed("");
    const std::uint32_t over = Platform::kMaxPipeFrame + 1;
    // The length claims one byte over the limit while three bytes follow. The reader must refuse
    // by the length alone, without waiting for the payload.
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<char>(over >> (8 * i));
    Write(header + "xyz");
    std::string frame;
    EXPECT_EQ(Read(&frame), Status::TooLarge);

    PipeFrameReader other;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // Eight bytes are the length and four of the twelve payload bytes. The peer then closes, and
    // the reader must report that rather than hand out the fragment.
    const std::string half = Framed("half a frame").substr(0, 8);
    ASSERT_EQ(::send(pair[0], half.data(), half.size(), MSG_NOSIGNAL), 8);
    ::close(pair[0]);
    EXPECT_EQ(other.Read(pair[1], &frame), Status::Closed);
    ::close(pair[1]);
}

// The buffer grows with the bytes that came, never with the length a header
// announces: a 4 MiB frame announced costs a few KiB until its bytes arrive,
// and growing to it takes few steps.
TEST_F(PipeFrames, AnAnnouncedFrameCostsWhatHasArrived) {
    const std::string payload(Platform::kMaxPipeFrame, 'p');
    const std::string frame = Framed(payload);
    Write(frame.substr(0, 4));
    std::string got;
    EXPECT_EQ(Read(&got), Status::NeedMore);
    EXPECT_TRUE(reader_.Partial());
    EXPECT_LE(reader_.Capacity(), 8192u);

    // Sent in slices, the buffer stays within twice what has arrived plus a read.
    std::size_t sent = 4;
    while (sent < frame.size()) {
        const std::size_t slice = std::min<std::size_t>(200 * 1024, frame.size() - sent);
        Write(frame.substr(sent, slice));
        sent += slice;
        const Status status = Read(&got);
        if (sent < frame.size()) {
            ASSERT_EQ(status, Status::NeedMore) << sent;
            EXPECT_LE(reader_.Capacity(), 2 * sent + 8192) << sent;
        } else {
            ASSERT_EQ(status, Status::Frame);
        }
    }
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_EQ(got, payload);
    EXPECT_FALSE(reader_.Partial());
}

} // namespace
