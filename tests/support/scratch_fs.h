// A file system of the test's own, mounted on a folder of the test root and gone
// with the object. The fanotify backend marks the whole file system that holds a
// drive, so the tests put every drive on one of these: no mark reaches the
// host's own files. ext4 in a loop-mounted image where the machine allows it
// (pre-content events, and with them refused truncation, come only from such
// file systems), else a tmpfs.
//
// Every mount is made in a mount namespace of the process's own, and every
// loop device clears itself once nothing holds it: when the test or benchmark
// ends on any path (a crash or a time-out included), its mounts and loop
// devices go with it. Header only, so that the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace TestSupport {

// Moves the process (the calling thread, and what it starts afterwards) into a
// mount namespace of its own whose mounts propagate nowhere, once. Call it on
// the main thread before starting the threads and programs that must see the
// test's mounts. Empty when done, else why not.
inline const std::string& KeepMountsPrivate() {
    static const std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace of the test's own: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("the test's mounts cannot be kept private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// An image file attached to a loop device that clears itself once the last
// holder lets go: this object holds it while it lives, a mount while it stands.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        for (int attempt = 0; control >= 0 && file >= 0 && fd_ < 0 && attempt < 8; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0)
                break;
            const std::string path = "/dev/loop" + std::to_string(number);
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                continue;
            loop_config config{};
            config.fd = static_cast<__u32>(file);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                fd_ = fd;
                path_ = path;
            } else {
                ::close(fd); // taken meanwhile by someone else: the next free one
            }
        }
        if (fd_ < 0)
            why_ = std::string("no loop device for ") + image.string() + ": " + std::strerror(errno);
        for (int fd : {control, file})
            if (fd >= 0)
                ::close(fd);
    }
    ~LoopDevice() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool Attached() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; } // /dev/loopN
    const std::string& WhyNot() const { return why_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string why_;
};

class ScratchFileSystem {
public:
    struct Options {
        unsigned megabytes = 64;
        std::string mkfs = "-b 1024 -N 32768"; // extra options of mkfs.ext4
        bool ext4Only = false;                 // no tmpfs in its place
    };

    explicit ScratchFileSystem(const std::filesystem::path& folder) : ScratchFileSystem(folder, Options{}) {}
    ScratchFileSystem(const std::filesystem::path& folder, const Options& options) : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (::geteuid() != 0) {
            why_ = "a file system of the test's own needs root";
            return;
        }
        if (!(why_ = KeepMountsPrivate()).empty())
            return;
        image_ = folder.string() + ".img";
        // mount -o loop attaches the image with the clearing flag set.
        const std::string make = "truncate -s " + std::to_string(options.megabytes) + "M '" + image_ +
                                 "' && mkfs.ext4 -q -F " + options.mkfs + " '" + image_ +
                                 "' >/dev/null 2>&1 && mount -o loop '" + image_ + "' '" + folder.string() +
                                 "' 2>/dev/null";
        if (std::system(make.c_str()) == 0) {
            mounted_ = ext4_ = true;
        } else if (!options.ext4Only &&
                   ::mount("none", folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0) {
            mounted_ = true;
        } else {
            why_ = options.ext4Only ? "no loop-mounted ext4 here"
                                    : "no file system of the test's own can be mounted here";
        }
        if (mounted_)
            ::chmod(folder.c_str(), 0755);
    }
    ~ScratchFileSystem() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        if (!image_.empty())
            ::unlink(image_.c_str());
    }
    ScratchFileSystem(const ScratchFileSystem&) = delete;
    ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    // Whether the file system gives pre-content events (ext4).
    bool PreContent() const { return ext4_; }
    const std::string& WhyNot() const { return why_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return folder_ / relative;
    }

private:
    std::filesystem::path folder_;
    std::string image_;
    std::string why_;
    bool mounted_ = false;
    bool ext4_ = false;
};

} // namespace TestSupport
