#include "tarnex/fanotify_backend.h"

#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/root.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace FileProtection {

namespace fs = std::filesystem;

namespace {

// No more folders than this are marked below one pattern's folder.
constexpr std::size_t kMaxFolders = 20000;
// No more files than this are protected by their inode (beyond that, by name only).
constexpr std::size_t kMaxProtectedFiles = 20000;

bool Below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// The folders one opening pattern can reach: (host folder, with the folders below it).
void FoldersOf(const std::string& pattern, const std::vector<Platform::DriveInfo>& drives,
               std::vector<std::pair<fs::path, bool>>& out) {
    std::string_view rest = pattern;
    while (!rest.empty() && rest.front() == '*')
        rest.remove_prefix(1);
    bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
                 rest[2] == '\\';
    if (!drive) {
        for (const auto& d : drives)
            if (d.type == Platform::DRIVE_FIXED)
                out.emplace_back(d.folder, true);
        return;
    }
    std::string_view body = rest.substr(3);
    std::size_t wild = body.find_first_of("*?");
    std::string_view literal = body.substr(0, wild);
    std::size_t cut = literal.rfind('\\');
    std::string folder = std::string(rest.substr(0, 3)) +
                         std::string(cut == std::string_view::npos ? "" : literal.substr(0, cut));
    bool deep = wild != std::string_view::npos && body.find('*', wild) != std::string_view::npos;
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(folder, resolved) != 0)
        return;
    fs::path host = resolved.host;
    std::error_code ec;
    // A folder that is not there yet: its nearest existing parent on the drive, and what grows below it.
    while (!fs::is_directory(host, ec) && host != resolved.base && host.has_parent_path()) {
        host = host.parent_path();
        deep = true;
    }
    out.emplace_back(host, deep);
}

} // namespace

bool FanotifyBackend::Start(std::string* reason) {
    fanotify_ =
        ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fanotify_ < 0) {
        *reason = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        *reason = std::string("eventfd: ") + std::strerror(errno);
        ::close(fanotify_);
        fanotify_ = -1;
        return false;
    }
    // Starting a program is told apart where the kernel can (5.0 and later).
    markMask_ = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD;
    selfPid_ = static_cast<std::uint32_t>(::getpid());
    drives_ = Platform::ListDrives();
    std::error_code ec;
    fs::path unc = fs::weakly_canonical(Platform::RootPath("unc"), ec);
    uncFolder_ = ec ? Platform::RootPath("unc").string() : unc.string();
    // The agent's folders: the program's, this library's, and the agent's folder on its drive.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        agentFolders_.push_back(exe.parent_path().string());
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&TNX_RegisterSession), &info) != 0 && info.dli_fname != nullptr) {
        fs::path library = fs::weakly_canonical(info.dli_fname, ec);
        if (!ec)
            agentFolders_.push_back(library.parent_path().string());
    }
    Platform::ResolvedPath agent;
    if (Platform::ResolvePath(Platform::GetModuleFolder(), agent) == 0)
        agentFolders_.push_back(fs::weakly_canonical(agent.host, ec).string());
    decider_ = std::thread([this] { Decide(); });
    reporter_ = std::thread([this] { Reporter(); });
    return true;
}

std::size_t FanotifyBackend::MarkedFolders() const {
    std::lock_guard<std::mutex> guard(markLock_);
    return marked_.size();
}

void FanotifyBackend::Refresh() {
    if (fanotify_ < 0)
        return;
    // A volume that arrived since the start has its letter now.
    {
        auto drives = Platform::ListDrives();
        std::lock_guard<std::mutex> guard(markLock_);
        drives_ = std::move(drives);
        ++drivesVersion_;
    }
    std::vector<std::pair<fs::path, bool>> roots;
    auto entries = table_.Snapshot();
    std::vector<const Entry*> opening;
    for (const auto& entry : entries)
        if ((entry->access & TNX_ACCESS_OPEN) != 0) {
            opening.push_back(entry.get());
            for (const auto& pattern : entry->patterns.Patterns())
                FoldersOf(pattern, drives_, roots);
        }
    std::set<std::string> wanted;
    for (const auto& [root, deep] : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            continue;
        wanted.insert(root.string());
        if (!deep)
            continue;
        std::size_t count = 0;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end && count < kMaxFolders; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                wanted.insert(it->path().string());
                ++count;
            }
        }
    }
    // The marked folders by identity, and the files of theirs that an opening
    // entry names (whatever the program: the inode is only looked at once an open
    // of it comes, and decided then as that name).
    std::map<FileId, std::string> folderIds;
    std::map<FileId, std::string> files;     // identity -> Windows name
    std::map<FileId, std::string> fileHosts; // identity -> host path
    for (const auto& folder : wanted) {
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0)
            continue;
        folderIds[{st.st_dev, st.st_ino}] = folder;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            continue;
        while (dirent* child = ::readdir(dir)) {
            if (files.size() >= kMaxProtectedFiles)
                break;
            if (child->d_type != DT_REG && child->d_type != DT_UNKNOWN)
                continue;
            std::string host = folder + "/" + child->d_name;
            if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto name = Platform::WindowsPathOfHost(host, drives_, uncFolder_);
            if (name && std::any_of(opening.begin(), opening.end(), [&](const Entry* entry) {
                    return entry->patterns.AnyMatch(*name) && !entry->exclusions.AnyMatch(*name);
                })) {
                files[{st.st_dev, st.st_ino}] = std::move(*name);
                fileHosts[{st.st_dev, st.st_ino}] = std::move(host);
            }
        }
        ::closedir(dir);
    }

    std::lock_guard<std::mutex> guard(markLock_);
    for (auto it = marked_.begin(); it != marked_.end();) {
        if (wanted.count(*it) == 0) {
            ::fanotify_mark(fanotify_, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, markMask_, AT_FDCWD, it->c_str());
            it = marked_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& folder : wanted) {
        if (marked_.count(folder) != 0)
            continue;
        int rc =
            ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, markMask_, AT_FDCWD, folder.c_str());
        if (rc != 0 && errno == EINVAL && (markMask_ & FAN_OPEN_EXEC_PERM) != 0) {
            // A kernel without the event for starting programs: opening covers it.
            markMask_ &= ~static_cast<std::uint64_t>(FAN_OPEN_EXEC_PERM);
            rc = ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, markMask_, AT_FDCWD,
                                 folder.c_str());
        }
        if (rc == 0)
            marked_.insert(folder);
    }
    // The protected files' own inodes: opened under any name, anywhere, they come to us.
    const std::uint64_t fileMask = markMask_ & ~static_cast<std::uint64_t>(FAN_EVENT_ON_CHILD);
    for (auto it = fileMarks_.begin(); it != fileMarks_.end();) {
        if (fileHosts.count(it->first) == 0) {
            ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, fileMask, AT_FDCWD, it->second.c_str());
            it = fileMarks_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [id, host] : fileHosts)
        if (fileMarks_.count(id) == 0 &&
            ::fanotify_mark(fanotify_, FAN_MARK_ADD, fileMask, AT_FDCWD, host.c_str()) == 0)
            fileMarks_[id] = std::move(host);
    protected_ = std::move(files);
    folderIds_ = std::move(folderIds);
}

std::optional<std::string> FanotifyBackend::KnownName(int fd, const std::string& host) const {
    struct stat file, folder;
    bool haveFile = ::fstat(fd, &file) == 0;
    std::size_t slash = host.rfind('/');
    bool haveFolder =
        slash != std::string::npos && slash > 0 && ::stat(host.substr(0, slash).c_str(), &folder) == 0;
    std::lock_guard<std::mutex> guard(markLock_);
    if (haveFile)
        if (auto it = protected_.find({file.st_dev, file.st_ino}); it != protected_.end())
            return it->second;
    if (haveFolder)
        if (auto it = folderIds_.find({folder.st_dev, folder.st_ino});
            it != folderIds_.end() && it->second != host.substr(0, slash))
            return Platform::WindowsPathOfHost(it->second + host.substr(slash), drives_, uncFolder_);
    return std::nullopt;
}

void FanotifyBackend::Protect(int fd, const std::string& name) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return;
    std::lock_guard<std::mutex> guard(markLock_);
    if (protected_.size() >= kMaxProtectedFiles ||
        !protected_.emplace(FileId{st.st_dev, st.st_ino}, name).second)
        return;
    // The descriptor itself names the inode to mark.
    ::fanotify_mark(fanotify_, FAN_MARK_ADD, markMask_ & ~static_cast<std::uint64_t>(FAN_EVENT_ON_CHILD), fd,
                    nullptr);
}

void FanotifyBackend::Stop() {
    if (fanotify_ < 0)
        return;
    std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
    }
    {
        std::lock_guard<std::mutex> guard(reportLock_);
        stopping_ = true;
    }
    reportReady_.notify_all();
    if (decider_.joinable())
        decider_.join();
    if (reporter_.joinable())
        reporter_.join();
    // Every mark goes with the descriptor.
    ::close(fanotify_);
    ::close(stop_);
    fanotify_ = stop_ = -1;
    std::lock_guard<std::mutex> guard(markLock_);
    marked_.clear();
}

bool FanotifyBackend::AlwaysAllowed(std::uint32_t pid, const std::string& host) const {
    if (pid == selfPid_)
        return true;
    for (const auto& folder : agentFolders_)
        if (Below(host, folder))
            return true;
    return false;
}

void FanotifyBackend::Decide() {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    char link[64];
    char path[4096];
    // The decision thread opens no file: an open() of its own in a watched
    // folder would wait for itself. The program's path comes from its copy of
    // the drive table of the last Refresh.
    std::vector<Platform::DriveInfo> drives;
    std::uint32_t drivesSeen = drivesVersion_ - 1;
    EntryTable::ProgramPath programPath = [this, &drives](std::uint32_t pid) -> std::optional<std::string> {
        char exe[64];
        char target[4096];
        std::snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
        ssize_t n = ::readlink(exe, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
            return std::nullopt;
        return Platform::WindowsPathOfHost(std::string_view(target, static_cast<std::size_t>(n)), drives,
                                           uncFolder_);
    };
    while (true) {
        // Events that are waiting are read at once; the wait is only for an empty queue.
        ssize_t length = ::read(fanotify_, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd polls[2] = {{fanotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                return;
            if (polls[1].revents != 0)
                return;
            continue;
        }
        if (drivesVersion_ != drivesSeen) {
            std::lock_guard<std::mutex> guard(markLock_);
            drives = drives_;
            drivesSeen = drivesVersion_;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0)
                continue;
            auto pid = static_cast<std::uint32_t>(event->pid);
            bool exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
            std::uint32_t access = TNX_ACCESS_OPEN | (exec ? TNX_ACCESS_EXEC : 0);
            std::vector<Match> matches;
            std::string name;
            if (pid != selfPid_) {
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
                ssize_t n = ::readlink(link, path, sizeof path - 1);
                std::string host(path, n > 0 ? static_cast<std::size_t>(n) : 0);
                if (n > 0 && !AlwaysAllowed(pid, host)) {
                    auto windows = Platform::WindowsPathOfHost(host, drives, uncFolder_);
                    if (windows) {
                        name = *windows;
                        matches = table_.Matching(access, name, pid, &programPath);
                    }
                    // The same file by the name the rule knows it by.
                    if (matches.empty())
                        if (auto known = KnownName(event->fd, host); known && known != windows) {
                            matches = table_.Matching(access, *known, pid, &programPath);
                            if (!matches.empty())
                                name = std::move(*known);
                        }
                }
            }
            fanotify_response response{};
            response.fd = event->fd;
            response.response = matches.empty() ? FAN_ALLOW : FAN_DENY;
            // The answer first; everything else after.
            if (::write(fanotify_, &response, sizeof response) < 0) {
            }
            if (!matches.empty())
                Protect(event->fd, name);
            ::close(event->fd);
            if (!matches.empty()) {
                refused_.fetch_add(1);
                std::lock_guard<std::mutex> guard(reportLock_);
                if (reports_.size() < 10000)
                    reports_.push_back(Report{std::move(name), access, pid, matches.front()});
                reportReady_.notify_one();
            }
        }
    }
}

void FanotifyBackend::Reporter() {
    std::unique_lock<std::mutex> guard(reportLock_);
    while (true) {
        reportReady_.wait(guard, [&] { return stopping_ || !reports_.empty(); });
        if (stopping_)
            return;
        Report report = std::move(reports_.front());
        reports_.pop_front();
        guard.unlock();
        auto callback = reinterpret_cast<TNX_CALLBACK>(report.match.entry->callback);
        if (callback != nullptr) {
            std::u16string text = Utf8ToUtf16(report.name);
            TNX_NAME name{static_cast<std::uint32_t>(text.size() * 2), text.data()};
            std::uint32_t verdict = TNX_VERDICT_REFUSE;
            callback(&name, report.access, report.match.index, report.pid, 0, 0, &verdict,
                     report.match.entry->context);
        }
        guard.lock();
    }
}

} // namespace FileProtection
