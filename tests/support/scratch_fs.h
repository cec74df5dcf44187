// A file system of the test's own, mounted on a folder of the test root and gone
// with the object. The fanotify backend marks the whole file system that holds a
// drive, so the tests put every drive on one of these: no mark reaches the
// host's own files. ext4 in a loop-mounted image where the machine allows it
// (pre-content events, and with them refused truncation, come only from such
// file systems), else a tmpfs.
#pragma once

#include "support/process.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace TestSupport {

class ScratchFileSystem {
public:
    explicit ScratchFileSystem(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (::geteuid() != 0) {
            why_ = "a file system of the test's own needs root";
            return;
        }
        image_ = folder.string() + ".img";
        if (Shell("truncate -s 64M '" + image_ + "' && mkfs.ext4 -q -F -b 1024 -N 32768 '" + image_ +
                  "' >/dev/null 2>&1 && mount -o loop '" + image_ + "' '" + folder.string() +
                  "' 2>/dev/null") == 0) {
            mounted_ = ext4_ = true;
        } else if (::mount("none", folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0) {
            mounted_ = true;
        } else {
            why_ = "no file system of the test's own can be mounted here";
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
