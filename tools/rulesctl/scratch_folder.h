// A private working folder (mode 0700, as mkdtemp makes it), removed with
// everything in it when it goes out of scope, on every path out: what an
// archive unpacks into it (deciphered reports, packages) never stays behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace Rulesctl {

class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Makes PREFIX followed by six random characters in the folder (the
    // system's temporary folder when none is given); false with errno set.
    bool Make(const char* prefix, std::filesystem::path folder = {}) {
        if (folder.empty()) {
            std::error_code ec;
            folder = std::filesystem::temp_directory_path(ec);
            if (ec)
                folder = "/tmp";
        }
        std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return false;
        path_ = pattern;
        return true;
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace Rulesctl
