#include "tarnex/fanotify_backend.h"

#include "platform/files/folders.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"
#include "platform/machine/root.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000 // pre-content access (6.14 and later)
#endif

namespace FileProtection {

namespace fs = std::filesystem;

namespace {

// No more folders than this are scanned below one pattern's folder.
constexpr std::size_t kMaxFolders = 20000;
// No more files than this are remembered by their inode.
constexpr std::size_t kMaxProtectedFiles = 100000;

// The real time in nanoseconds, as file systems stamp a file's birth.
std::int64_t RealTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether the open file was born after the moment (nanoseconds of real time):
// false where the file system keeps no birth time.
bool BornAfter(int fd, std::int64_t moment) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
        return false;
    const std::int64_t born =
        static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
    return born > moment;
}
// No more files than this are kept for deletion entries.
constexpr std::size_t kMaxKept = 20000;
// Ignore marks beyond this are flushed and made again as files are opened.
constexpr std::size_t kMaxIgnoreMarks = 200000;
// No more files than this are marked for pre-content events (each mark holds its inode).
constexpr std::size_t kMaxContentMarks = 20000;
// A refused open of an empty file born this recently made the file.
constexpr std::time_t kYoungSeconds = 2;

constexpr const char* kKeepFolder = ".tarnex-keep";
constexpr std::uint64_t kOpenEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// Attributes for the owners and modes of folders, which decide what only root can rename.
constexpr std::uint64_t kNamespaceEvents = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ATTRIB | FAN_ONDIR;

// True only for a path strictly below the folder: "/opt/app/x" is below "/opt/app", while
// "/opt/app" itself and "/opt/application" are not, because the character after the prefix must be
// a slash. A folder that ends in a slash, such as "/", needs no further one. The folder must not
// be empty, since its last character is read.
bool Below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

std::string Parent(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder opened for use as a base, without following any symbolic link on the way.
// A drive's folder, opened for one use. No descriptor of the agent's stays on a
// drive's file system between uses (the marks do not need one), so that a
// volume such as a USB stick can be unmounted while its rules stand.
class DriveFolder {
public:
    explicit DriveFolder(const std::string& host)
        : fd_(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~DriveFolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DriveFolder(const DriveFolder&) = delete;
    DriveFolder& operator=(const DriveFolder&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int OpenFolder(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// The folder /proc/self/fd, opened once: a descriptor's path is read relative
// to it, without walking /proc each time.
int ProcFdFolder() {
    static const int folder = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

// The path the kernel gives a descriptor; empty when it is gone.
std::string FdPath(int fd) {
    char name[16];
    char path[4096];
    std::snprintf(name, sizeof name, "%d", fd);
    int folder = ProcFdFolder();
    ssize_t n = folder >= 0
                    ? ::readlinkat(folder, name, path, sizeof path - 1)
                    : ::readlink(("/proc/self/fd/" + std::string(name)).c_str(), path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string out(path, static_cast<std::size_t>(n));
    if (out.empty() || out[0] != '/' || out.ends_with(" (deleted)"))
        return {};
    return out;
}

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

// The drive letter a pattern names ("*C:\DATA\*" -> 'C'), or 0 for one that can lie on any drive.
char DriveOf(const std::string& pattern) {
    std::string_view rest = pattern;
    while (!rest.empty() && rest.front() == '*')
        rest.remove_prefix(1);
    if (rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
        rest[2] == '\\')
        return static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return 0;
}

// The folders one pattern can reach: (host folder, with the folders below it).
// Its folder is found through the listings of one refresh, so that the
// patterns of one folder read it once between them.
void FoldersOf(const std::string& pattern, const std::vector<Platform::DriveInfo>& drives,
               Platform::FolderListings& listings, std::vector<std::pair<fs::path, bool>>& out) {
    std::string_view rest = pattern;
    while (!rest.empty() && rest.front() == '*')
        rest.remove_prefix(1);
    if (DriveOf(pattern) == 0) {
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
    if (Platform::ResolvePath(folder, resolved, false, &listings) != 0)
        return;
    fs::path host = resolved.host;
    std::error_code ec;
    // A folder that is not there (under any case of its name): nothing below it
    // can be named yet, and what comes there later is told by the notification
    // group. Its nearest existing parent on the drive alone, not what lies below it.
    if (!fs::is_directory(host, ec)) {
        while (!fs::is_directory(host, ec) && host != resolved.base && host.has_parent_path())
            host = host.parent_path();
        deep = false;
    }
    out.emplace_back(host, deep);
}

// The roots to walk: each once, none below a root walked deep (each root's own
// folders above it looked up among the deep ones), only those that are folders.
std::vector<std::pair<std::string, bool>> MergedRoots(const std::vector<std::pair<fs::path, bool>>& given) {
    std::map<std::string, bool> merged;
    for (const auto& [root, deep] : given)
        merged[root.string()] |= deep;
    std::set<std::string> deepRoots;
    for (const auto& [root, deep] : merged)
        if (deep)
            deepRoots.insert(root);
    auto belowDeep = [&](const std::string& root) {
        for (std::size_t slash = root.rfind('/'); slash != std::string::npos && slash > 0;
             slash = root.rfind('/', slash - 1))
            if (deepRoots.count(root.substr(0, slash)) != 0)
                return true;
        return root.size() > 1 && root[0] == '/' && deepRoots.count("/") != 0;
    };
    std::vector<std::pair<std::string, bool>> roots;
    for (const auto& [root, deep] : merged) {
        std::error_code ec;
        if (!belowDeep(root) && fs::is_directory(root, ec))
            roots.emplace_back(root, deep);
    }
    return roots;
}

// One name of a notification event: the folder's file handle and the name in it.
struct EventName {
    const fanotify_event_info_fid* fid = nullptr;
    std::string name;
};

} // namespace

bool FanotifyBackend::Start(std::string* reason) {
    fanotify_ = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_NONBLOCK | FAN_UNLIMITED_MARKS,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fanotify_ < 0) {
        *reason = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    // Pre-content events (truncation by path) where the kernel has them, on the remembered files only.
    content_ = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_PRE_CONTENT | FAN_NONBLOCK | FAN_UNLIMITED_MARKS,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (content_ < 0)
        Notice(std::string("Truncating a file by its name is not refused: the kernel gives no pre-content "
                           "events (") +
               std::strerror(errno) + ").");
    notify_ = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET |
                                  FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                              O_RDONLY | O_CLOEXEC);
    if (notify_ < 0)
        Notice(std::string("Creation and deletion entries are not enforced: the kernel gives no names with "
                           "its events (") +
               std::strerror(errno) + ").");
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        *reason = std::string("eventfd: ") + std::strerror(errno);
        ::close(fanotify_);
        for (int fd : {notify_, content_})
            if (fd >= 0)
                ::close(fd);
        fanotify_ = notify_ = content_ = -1;
        return false;
    }
    selfPid_ = static_cast<std::uint32_t>(::getpid());
    ProcFdFolder();
    auto drives = std::make_shared<const Drives>(Platform::ListDrives());
    {
        std::lock_guard<std::mutex> guard(drivesLock_);
        drives_ = drives;
    }
    std::error_code ec;
    fs::path unc = fs::weakly_canonical(Platform::RootPath("unc"), ec);
    uncFolder_ = ec ? Platform::RootPath("unc").string() : unc.string();
    // The agent's folders by their full paths: the program's, this library's, the agent's folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        agentFolders_.push_back(exe.parent_path().string());
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Platform::ListDrives), &info) != 0 && info.dli_fname != nullptr) {
        fs::path library = fs::weakly_canonical(info.dli_fname, ec);
        if (!ec)
            agentFolders_.push_back(library.parent_path().string());
    }
    Platform::ResolvedPath agent;
    if (Platform::ResolvePath(Platform::GetModuleFolder(), agent) == 0)
        agentFolders_.push_back(fs::weakly_canonical(agent.host, ec).string());
    // What a session that ended without stopping (killed) kept is let go now.
    EmptyKeepFolders(*drives);
    decider_ = std::thread([this] { Decide(); });
    if (notify_ >= 0)
        watcher_ = std::thread([this] { Watch(); });
    reporter_ = std::thread([this] { Reporter(); });
    return true;
}

void FanotifyBackend::Removed() {
    if (table_.Count() == 0)
        Refresh();
}

std::size_t FanotifyBackend::MarkedFileSystems() const {
    std::lock_guard<std::mutex> guard(markLock_);
    return static_cast<std::size_t>(
        std::count_if(fileSystems_.begin(), fileSystems_.end(),
                      [](const FileSystem& f) { return f.permMask != 0 || f.notify; }));
}

std::size_t FanotifyBackend::KeptFiles() const {
    std::lock_guard<std::mutex> guard(markLock_);
    return kept_.size();
}

std::vector<std::string> FanotifyBackend::TakeNotices() {
    std::lock_guard<std::mutex> guard(noticeLock_);
    std::vector<std::string> out(notices_.begin(), notices_.end());
    notices_.clear();
    return out;
}

void FanotifyBackend::Notice(const std::string& text) {
    std::lock_guard<std::mutex> guard(noticeLock_);
    if (noticed_.insert(text).second)
        notices_.push_back(text);
}

std::shared_ptr<const FanotifyBackend::Drives> FanotifyBackend::CurrentDrives() const {
    std::lock_guard<std::mutex> guard(drivesLock_);
    return drives_;
}

std::optional<std::string> FanotifyBackend::WindowsName(const std::string& host) const {
    auto drives = CurrentDrives();
    return Platform::WindowsPathOfHost(host, *drives, uncFolder_);
}

bool FanotifyBackend::AgentFile(const std::string& host) const {
    return std::any_of(agentFolders_.begin(), agentFolders_.end(),
                       [&](const std::string& folder) { return Below(host, folder); });
}

FanotifyBackend::FileSystem* FanotifyBackend::FileSystemOfLocked(dev_t dev) {
    for (auto& f : fileSystems_)
        if (f.dev == dev)
            return &f;
    return nullptr;
}

void FanotifyBackend::Refresh() {
    if (fanotify_ < 0)
        return;
    auto drives = std::make_shared<const Drives>(Platform::ListDrives());
    {
        std::lock_guard<std::mutex> guard(drivesLock_);
        drives_ = drives;
    }
    auto entries = table_.Snapshot();
    bool opening = false, creation = false, deletion = false, everyDrive = false;
    std::set<char> letters;
    std::vector<std::pair<fs::path, bool>> openRoots, deleteRoots;
    Platform::FolderListings listings;
    for (const auto& entry : entries) {
        std::uint32_t kinds = entry->access & (TNX_ACCESS_OPEN | TNX_ACCESS_CREATE | TNX_ACCESS_DELETE);
        if (kinds == 0)
            continue;
        opening |= (kinds & TNX_ACCESS_OPEN) != 0;
        creation |= (kinds & TNX_ACCESS_CREATE) != 0;
        deletion |= (kinds & TNX_ACCESS_DELETE) != 0;
        for (std::size_t i = 0; i < entry->patterns.size(); ++i) {
            const std::string pattern(entry->patterns[i]);
            if (char letter = DriveOf(pattern))
                letters.insert(letter);
            else
                everyDrive = true;
            if ((kinds & TNX_ACCESS_OPEN) != 0)
                FoldersOf(pattern, *drives, listings, openRoots);
            if ((kinds & TNX_ACCESS_DELETE) != 0)
                FoldersOf(pattern, *drives, listings, deleteRoots);
        }
    }
    // The file systems of the drives the entries reach.
    std::map<dev_t, const Platform::DriveInfo*> wantedFs;
    for (const auto& drive : *drives) {
        struct stat st;
        if ((everyDrive || letters.count(drive.letter) != 0) && ::stat(drive.folder.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            wantedFs.emplace(st.st_dev, &drive);
    }

    // The files the opening entries name now, by identity, and the files to keep.
    // The folders the entries reach, each read once, for the opening entries, the
    // deletion entries or both: the roots, and below a deep one each folder found
    // while its parent is read (hidden folders of ours left out, links not followed).
    struct Reach {
        bool open = false, del = false;        // its files are looked at
        std::size_t openRoot = 0, delRoot = 0; // the deep root it lies below, + 1 (0: none)
    };
    const auto openWalk = MergedRoots(openRoots), deleteWalk = MergedRoots(deleteRoots);
    std::vector<std::size_t> openCount(openWalk.size()), deleteCount(deleteWalk.size());
    std::string openCut, deleteCut;
    std::map<std::string, Reach> folders;
    for (std::size_t i = 0; i < openWalk.size(); ++i) {
        Reach& reach = folders[openWalk[i].first];
        reach.open = true;
        if (openWalk[i].second)
            reach.openRoot = i + 1;
    }
    for (std::size_t i = 0; i < deleteWalk.size(); ++i) {
        Reach& reach = folders[deleteWalk[i].first];
        reach.del = true;
        if (deleteWalk[i].second)
            reach.delRoot = i + 1;
    }
    // A folder below one being read sorts after it: the walk meets it later.
    auto below = [&](const std::string& child, const Reach& parent) {
        Reach add;
        if (parent.openRoot != 0) {
            if (++openCount[parent.openRoot - 1] <= kMaxFolders) {
                add.open = true;
                add.openRoot = parent.openRoot;
            } else if (openCut.empty()) {
                openCut = openWalk[parent.openRoot - 1].first;
            }
        }
        if (parent.delRoot != 0) {
            if (++deleteCount[parent.delRoot - 1] <= kMaxFolders) {
                add.del = true;
                add.delRoot = parent.delRoot;
            } else if (deleteCut.empty()) {
                deleteCut = deleteWalk[parent.delRoot - 1].first;
            }
        }
        if (!add.open && !add.del)
            return;
        Reach& reach = folders[child];
        reach.open |= add.open;
        reach.del |= add.del;
        reach.openRoot = reach.openRoot != 0 ? reach.openRoot : add.openRoot;
        reach.delRoot = reach.delRoot != 0 ? reach.delRoot : add.delRoot;
    };
    std::map<FileId, std::string> folderIds;
    std::map<FileId, std::string> files;
    std::map<FileId, std::pair<std::string, struct stat>> fileHosts; // the same files: host path, identity
    std::map<std::string, std::pair<std::string, struct stat>> keep; // host -> Windows name, identity
    for (auto at = folders.begin(); at != folders.end(); ++at) {
        const std::string& folder = at->first;
        const Reach reach = at->second;
        const bool forOpening = reach.open, forDeletion = reach.del;
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0)
            continue;
        if (forOpening)
            folderIds[{st.st_dev, st.st_ino}] = folder;
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr)
            continue;
        while (dirent* child = ::readdir(dir)) {
            const std::string_view leaf = child->d_name;
            if (leaf == "." || leaf == "..")
                continue;
            std::string host = Join(folder, child->d_name);
            unsigned char type = child->d_type;
            if (type == DT_UNKNOWN)
                type = ::lstat(host.c_str(), &st) != 0 ? DT_UNKNOWN
                       : S_ISDIR(st.st_mode)           ? DT_DIR
                       : S_ISREG(st.st_mode)           ? DT_REG
                                                       : DT_UNKNOWN;
            if (type == DT_DIR) {
                if ((reach.openRoot != 0 || reach.delRoot != 0) && leaf != kKeepFolder)
                    below(host, reach);
                continue;
            }
            if (type != DT_REG)
                continue;
            if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            auto name = Platform::WindowsPathOfHost(host, *drives, uncFolder_);
            if (!name)
                continue;
            if (forOpening && table_.Names(TNX_ACCESS_OPEN, *name)) {
                files[{st.st_dev, st.st_ino}] = *name;
                fileHosts[{st.st_dev, st.st_ino}] = {host, st};
            }
            if (forDeletion && table_.Names(TNX_ACCESS_DELETE, *name))
                keep[host] = {*name, st};
        }
        ::closedir(dir);
    }
    if (!openCut.empty())
        Notice("Only the first " + std::to_string(kMaxFolders) + " folders below " +
               Platform::WindowsPathOfHost(openCut, *drives, uncFolder_).value_or(openCut) +
               " are looked through: files below the others are refused by name, not by identity.");
    if (!deleteCut.empty())
        Notice("Only the first " + std::to_string(kMaxFolders) + " folders below " +
               Platform::WindowsPathOfHost(deleteCut, *drives, uncFolder_).value_or(deleteCut) +
               " are looked through for deletion entries: deleting the files below the others is not undone "
               "unless they were made or moved there since.");

    {
        std::lock_guard<std::mutex> guard(markLock_);
        openingEntries_ = opening;
        creationEntries_ = creation;
        deletionEntries_ = deletion;
        // Remembered files that an entry still names stay remembered, since when
        // they were first; the files found now, from now.
        std::map<FileId, Remembered> remembered;
        const std::int64_t now = RealTimeNs();
        for (auto& [id, name] : files)
            remembered.emplace(id, Remembered{std::move(name), now});
        for (auto& [id, file] : protected_)
            if (remembered.count(id) == 0 && remembered.size() < kMaxProtectedFiles &&
                table_.Names(TNX_ACCESS_OPEN, file.name))
                remembered.emplace(id, file);
        if (remembered.size() > kMaxProtectedFiles) {
            Notice("Only " + std::to_string(kMaxProtectedFiles) +
                   " files are remembered by identity: the others are refused by name only.");
            while (remembered.size() > kMaxProtectedFiles)
                remembered.erase(std::prev(remembered.end()));
        }
        protected_ = std::move(remembered);
        folderIds_ = std::move(folderIds);
        // No file remembered: none keeps its mark for truncation either.
        if (protected_.empty() && !contentMarked_.empty()) {
            ::fanotify_mark(content_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
            contentMarked_.clear();
        }
        // Files no deletion entry names any more are let go.
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (keep.count(it->first) != 0 ||
                (deletion && table_.Names(TNX_ACCESS_DELETE, it->second.windows))) {
                ++it;
                continue;
            }
            if (FileSystem* f = FileSystemOfLocked(it->second.id.first))
                UnlinkKeptLocked(*f, it->second.link);
            it = kept_.erase(it);
        }
        // Marks: the file systems no entry reaches lose theirs; the others get what the entries need.
        for (auto it = fileSystems_.begin(); it != fileSystems_.end();) {
            bool wanted = wantedFs.count(it->dev) != 0;
            std::uint64_t perm = wanted && opening ? kOpenEvents : 0;
            bool notify = wanted && notify_ >= 0 && (opening || creation || deletion);
            if (it->permMask != 0 && perm != it->permMask) {
                ::fanotify_mark(fanotify_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, it->permMask,
                                DriveFolder(it->host).Get(), ".");
                it->permMask = 0;
            }
            if (it->notify && !notify) {
                ::fanotify_mark(notify_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kNamespaceEvents,
                                DriveFolder(it->host).Get(), ".");
                it->notify = false;
            }
            if (!wanted) {
                bool used = std::any_of(kept_.begin(), kept_.end(),
                                        [&](const auto& k) { return k.second.id.first == it->dev; });
                if (!used) {
                    if (it->keepMade)
                        ::unlinkat(DriveFolder(it->host).Get(), kKeepFolder, AT_REMOVEDIR);
                    it = fileSystems_.erase(it);
                    continue;
                }
            }
            ++it;
        }
        for (const auto& [dev, drive] : wantedFs) {
            if (FileSystemOfLocked(dev) != nullptr)
                continue;
            FileSystem f;
            f.dev = dev;
            f.host = drive->folder.string();
            const DriveFolder folder(f.host);
            struct statfs sfs;
            if (folder.Get() < 0 || ::fstatfs(folder.Get(), &sfs) != 0)
                continue;
            std::memcpy(f.fsid, &sfs.f_fsid, sizeof f.fsid);
            fileSystems_.push_back(f);
        }
        for (auto& f : fileSystems_) {
            if (wantedFs.count(f.dev) == 0)
                continue;
            char letter = wantedFs[f.dev]->letter;
            const DriveFolder folder(f.host);
            if (opening && f.permMask == 0) {
                std::uint64_t mask = kOpenEvents;
                int rc =
                    ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, folder.Get(), ".");
                if (rc == 0)
                    f.permMask = mask;
                else
                    Notice(std::string("Opening files on drive ") + letter + ": is not refused (" +
                           std::strerror(errno) + ").");
            }
            if (notify_ >= 0 && (opening || creation || deletion) && !f.notify) {
                if (::fanotify_mark(notify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kNamespaceEvents,
                                    folder.Get(), ".") == 0)
                    f.notify = true;
                else if (creation || deletion)
                    Notice(std::string("Creation and deletion on drive ") + letter + ": are not undone (" +
                           std::strerror(errno) + ").");
            }
        }
        for (const auto& [host, what] : keep)
            if (kept_.count(host) == 0)
                KeepLocked(host, what.first, what.second);
    }
    // Truncating a remembered file by its name comes to us.
    for (const auto& [id, where] : fileHosts)
        MarkContent(where.second, AT_FDCWD, where.first.c_str());
    FlushIgnoreMarks();
}

void FanotifyBackend::FlushIgnoreMarks() {
    settledGeneration_.fetch_add(1);
    std::unique_lock<std::shared_mutex> guard(ignoreLock_);
    // The group's inode marks are its ignore marks and nothing else.
    ::fanotify_mark(fanotify_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    ignoreMarks_ = 0;
}

std::optional<std::string> FanotifyBackend::FolderName(const std::string& host) const {
    std::string folder = Parent(host);
    struct stat st;
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(markLock_);
    if (auto it = folderIds_.find({st.st_dev, st.st_ino}); it != folderIds_.end() && it->second != folder)
        return WindowsName(Join(it->second, Leaf(host)));
    return std::nullopt;
}

void FanotifyBackend::Protect(const struct stat& st, const std::string& name, int dir, const char* leaf) {
    {
        std::lock_guard<std::mutex> guard(markLock_);
        if (protected_.size() >= kMaxProtectedFiles && protected_.count({st.st_dev, st.st_ino}) == 0) {
            Notice("Only " + std::to_string(kMaxProtectedFiles) +
                   " files are remembered by identity: the others are refused by name only.");
            return;
        }
        protected_[{st.st_dev, st.st_ino}] = Remembered{name, RealTimeNs()};
    }
    // An ignore mark it got under another name goes; truncating it by name comes to us.
    unsigned flags = leaf != nullptr ? FAN_MARK_DONT_FOLLOW : 0u;
    if (leaf != nullptr)
        ::fanotify_mark(fanotify_, FAN_MARK_REMOVE | FAN_MARK_IGNORE_SURV | flags, kOpenEvents, dir, leaf);
    MarkContent(st, dir, leaf);
}

void FanotifyBackend::MarkContent(const struct stat& st, int dir, const char* leaf) {
    if (content_ < 0 || !S_ISREG(st.st_mode))
        return;
    {
        std::lock_guard<std::mutex> guard(markLock_);
        if (contentMarked_.count({st.st_dev, st.st_ino}) != 0)
            return;
        if (contentMarked_.size() >= kMaxContentMarks) {
            Notice(
                "Only " + std::to_string(kMaxContentMarks) +
                " files are watched for truncation by name: truncating the others by name is not refused.");
            return;
        }
        contentMarked_.insert({st.st_dev, st.st_ino});
    }
    unsigned flags = leaf != nullptr ? FAN_MARK_DONT_FOLLOW : 0u;
    if (::fanotify_mark(content_, FAN_MARK_ADD | flags, FAN_PRE_ACCESS, dir, leaf) != 0 &&
        (errno == EOPNOTSUPP || errno == EINVAL)) {
        std::string where = leaf == nullptr   ? FdPath(dir)
                            : dir == AT_FDCWD ? std::string(leaf)
                                              : Join(FdPath(dir), leaf);
        auto windows = WindowsName(where);
        Notice("Truncating a file by its name is not refused on drive " +
               (windows ? windows->substr(0, 2) : where) + " (its file system gives no pre-content events).");
    }
}

void FanotifyBackend::Stop() {
    if (fanotify_ < 0)
        return;
    // The reporting thread first: a callback may open files (the agent's log on a
    // marked drive), and its opens are answered by the decision thread.
    {
        std::lock_guard<std::mutex> guard(reportLock_);
        stopping_ = true;
    }
    reportReady_.notify_all();
    if (reporter_.joinable())
        reporter_.join();
    std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
    }
    for (std::thread* t : {&decider_, &watcher_})
        if (t->joinable())
            t->join();
    // Every mark goes with the descriptors.
    ::close(fanotify_);
    for (int fd : {notify_, content_})
        if (fd >= 0)
            ::close(fd);
    ::close(stop_);
    fanotify_ = notify_ = content_ = stop_ = -1;
    std::lock_guard<std::mutex> guard(markLock_);
    for (auto& f : fileSystems_) {
        if (f.keepMade) {
            for (const auto& [host, kept] : kept_)
                if (kept.id.first == f.dev)
                    UnlinkKeptLocked(f, kept.link);
            ::unlinkat(DriveFolder(f.host).Get(), kKeepFolder, AT_REMOVEDIR);
        }
    }
    fileSystems_.clear();
    kept_.clear();
    protected_.clear();
    contentMarked_.clear();
    for (auto& report : reports_)
        if (report.emptyFile >= 0)
            ::close(report.emptyFile);
    reports_.clear();
}

void FanotifyBackend::EmptyKeepFolders(const Drives& drives) {
    for (const auto& drive : drives) {
        int folder = OpenFolder(drive.folder.string());
        if (folder < 0)
            continue;
        struct stat st;
        if (::fstatat(folder, kKeepFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            int keep = ::openat(folder, kKeepFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (keep >= 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
                const int listing = ::dup(keep);
                DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
                if (dir == nullptr && listing >= 0)
                    ::close(listing);
                if (dir != nullptr) {
                    std::vector<std::string> names;
                    while (dirent* child = ::readdir(dir))
                        if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0)
                            names.emplace_back(child->d_name);
                    ::closedir(dir);
                    for (const auto& name : names)
                        ::unlinkat(keep, name.c_str(), 0);
                }
                ::unlinkat(folder, kKeepFolder, AT_REMOVEDIR);
            } else {
                Notice(std::string("The hidden folder of drive ") + drive.letter + ": (" + kKeepFolder +
                       ") is not the agent's: it is left as it is.");
            }
            if (keep >= 0)
                ::close(keep);
        }
        ::close(folder);
    }
}

int FanotifyBackend::OpenKeepFolderLocked(FileSystem& f, bool make) {
    if (!f.keepMade && !make)
        return -1;
    const DriveFolder folder(f.host);
    if (!f.keepMade)
        ::mkdirat(folder.Get(), kKeepFolder, 0700);
    int keep = ::openat(folder.Get(), kKeepFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (keep < 0 || ::fstat(keep, &st) != 0 || st.st_dev != f.dev || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || (f.keepMade && st.st_ino != f.keepInode)) {
        if (keep >= 0)
            ::close(keep);
        return -1;
    }
    f.keepMade = true;
    f.keepInode = st.st_ino;
    return keep;
}

void FanotifyBackend::UnlinkKeptLocked(FileSystem& f, const std::string& link) {
    int keep = OpenKeepFolderLocked(f, false);
    if (keep < 0)
        return;
    ::unlinkat(keep, link.c_str(), 0);
    ::close(keep);
}

int FanotifyBackend::KeepFolderLocked(dev_t dev) {
    FileSystem* f = FileSystemOfLocked(dev);
    if (f == nullptr)
        return -1;
    int keep = OpenKeepFolderLocked(*f, true);
    if (keep < 0)
        Notice("No hidden folder of the agent's can be made in " + f->host +
               ": deletions there are not undone.");
    return keep;
}

void FanotifyBackend::KeepLocked(const std::string& host, const std::string& windows, const struct stat& st) {
    if (kept_.size() >= kMaxKept) {
        Notice("Only " + std::to_string(kMaxKept) +
               " files under deletion entries are kept: deleting the others is not undone (the first: " +
               windows + ").");
        return;
    }
    int keep = KeepFolderLocked(st.st_dev);
    if (keep < 0) {
        Notice("Deleting " + windows + " is not undone: it lies on a file system of its own.");
        return;
    }
    int folder = OpenFolder(Parent(host));
    if (folder < 0) {
        ::close(keep);
        return;
    }
    Kept kept;
    kept.host = host;
    kept.windows = windows;
    kept.id = {st.st_dev, st.st_ino};
    kept.link = std::to_string(st.st_ino);
    struct stat linked;
    ::fstat(folder, &kept.folder);
    bool made = ::linkat(folder, Leaf(host).c_str(), keep, kept.link.c_str(), 0) == 0 || errno == EEXIST;
    // Ours only when the link is the file that was looked at.
    if (made && ::fstatat(keep, kept.link.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(linked, st.st_dev, st.st_ino))
        kept_[host] = std::move(kept);
    ::close(folder);
    ::close(keep);
}

bool FanotifyBackend::Restore(const Kept& kept) {
    std::string parent = Parent(kept.host), leaf = Leaf(kept.host);
    int folder = OpenFolder(parent);
    if (folder < 0 && errno == ENOENT) {
        // The folder went too: made again as it was, from the nearest one that is there.
        std::vector<std::string> missing;
        for (std::string p = parent; !p.empty() && p != "/"; p = Parent(p)) {
            int up = OpenFolder(p);
            if (up >= 0) {
                ::close(up);
                break;
            }
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            int up = OpenFolder(Parent(*it));
            if (up < 0)
                break;
            ::mkdirat(up, Leaf(*it).c_str(), kept.folder.st_mode & 07777);
            if (::fchownat(up, Leaf(*it).c_str(), kept.folder.st_uid, kept.folder.st_gid,
                           AT_SYMLINK_NOFOLLOW) != 0)
                Notice("could not give the restored folder " + *it +
                       " back to its owner: " + std::strerror(errno));
            ::close(up);
        }
        folder = OpenFolder(parent);
    }
    if (folder < 0)
        return false;
    struct stat st;
    bool done = ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                SameFile(st, kept.id.first, kept.id.second);
    int keep = -1;
    {
        std::lock_guard<std::mutex> guard(markLock_);
        if (FileSystem* f = FileSystemOfLocked(kept.id.first))
            keep = OpenKeepFolderLocked(*f, false);
        if (!done && keep >= 0) {
            if (::linkat(keep, kept.link.c_str(), folder, leaf.c_str(), 0) == 0) {
                done = true;
            } else if (errno == EEXIST) {
                // Another file took the name: ours goes back over it.
                std::string temporary = "." + leaf + ".tarnex-" + kept.link;
                ::unlinkat(folder, temporary.c_str(), 0);
                done = ::linkat(keep, kept.link.c_str(), folder, temporary.c_str(), 0) == 0 &&
                       ::renameat(folder, temporary.c_str(), folder, leaf.c_str()) == 0;
            }
        }
        if (keep >= 0)
            ::close(keep);
    }
    ::close(folder);
    return done;
}

void FanotifyBackend::Queue(Report report) {
    std::lock_guard<std::mutex> guard(reportLock_);
    if (reports_.size() < 10000 && !stopping_)
        reports_.push_back(std::move(report));
    else if (report.emptyFile >= 0)
        ::close(report.emptyFile);
    reportReady_.notify_one();
}

void FanotifyBackend::Decide() {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    // The decision thread opens no file: an open() of its own on a marked file
    // system would wait for itself. The program's path comes from the drive
    // table read at the last refresh.
    EntryTable::ProgramPath programPath = [this](std::uint32_t pid) -> std::optional<std::string> {
        char exe[64];
        char target[4096];
        std::snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
        ssize_t n = ::readlink(exe, target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
            return std::nullopt;
        return WindowsName(std::string(target, static_cast<std::size_t>(n)));
    };
    while (true) {
        pollfd polls[3] = {{stop_, POLLIN, 0}, {fanotify_, POLLIN, 0}, {content_, POLLIN, 0}};
        nfds_t count = content_ >= 0 ? 3 : 2;
        if (::poll(polls, count, -1) < 0 && errno != EINTR)
            return;
        if (polls[0].revents != 0)
            return;
        for (nfds_t at = 1; at < count; ++at)
            if (polls[at].revents != 0)
                Answer(polls[at].fd, buffer, sizeof buffer, programPath);
    }
}

void FanotifyBackend::Answer(int group, char* buffer, std::size_t size,
                             const EntryTable::ProgramPath& programPath) {
    {
        ssize_t length = ::read(group, buffer, size);
        if (length <= 0)
            return;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0)
                continue;
            auto pid = static_cast<std::uint32_t>(event->pid);
            bool exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
            bool content = (event->mask & FAN_PRE_ACCESS) != 0;
            std::uint32_t access = TNX_ACCESS_OPEN | (exec ? TNX_ACCESS_EXEC : 0);
            Decision d;
            std::shared_lock<std::shared_mutex> guard(ignoreLock_, std::defer_lock);
            int emptyFile = -1;
            if (pid != selfPid_) {
                guard.lock();
                d = DecideOpen(event->fd, pid, access, programPath);
                // A refused open that made the file (O_CREAT) leaves it empty: it goes.
                if (!d.matches.empty() && !content && !exec && d.haveStat && S_ISREG(d.st.st_mode) &&
                    d.st.st_size == 0 && d.st.st_nlink == 1) {
                    struct statx sx {};
                    std::time_t now = std::time(nullptr);
                    if (::statx(event->fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &sx) == 0) {
                        std::time_t born =
                            (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
                        if (now - born <= kYoungSeconds)
                            emptyFile = ::fcntl(event->fd, F_DUPFD_CLOEXEC, 0);
                    }
                }
            }
            fanotify_response response{};
            response.fd = event->fd;
            response.response = d.matches.empty() ? FAN_ALLOW : FAN_DENY;
            // The answer first; everything else after.
            if (::write(group, &response, sizeof response) < 0) {
            }
            if (d.ignore) {
                int rc = ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, kOpenEvents,
                                         event->fd, nullptr);
                if (rc == 0 && ++ignoreMarks_ > kMaxIgnoreMarks) {
                    ::fanotify_mark(fanotify_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
                    ignoreMarks_ = 0;
                }
            }
            if (guard.owns_lock())
                guard.unlock();
            if (!d.matches.empty() && !d.remembered && d.haveStat)
                Protect(d.st, d.name, event->fd, nullptr);
            ::close(event->fd);
            if (!d.matches.empty()) {
                refused_.fetch_add(1);
                Queue(Report{std::move(d.name), access, pid, d.matches.front(), emptyFile});
            }
        }
    }
}

FanotifyBackend::Decision FanotifyBackend::DecideOpen(int fd, std::uint32_t pid, std::uint32_t access,
                                                      const EntryTable::ProgramPath& programPath) {
    Decision d;
    d.haveStat = ::fstat(fd, &d.st) == 0;
    bool named = false;
    // The file's identity before its name, and before any exemption.
    if (d.haveStat) {
        std::lock_guard<std::mutex> marks(markLock_);
        if (auto it = protected_.find({d.st.st_dev, d.st.st_ino}); it != protected_.end()) {
            if (BornAfter(fd, it->second.since)) {
                // The remembered file was deleted and its inode number went to
                // this one: another file, decided by its own name.
                contentMarked_.erase(it->first);
                protected_.erase(it);
            } else {
                d.remembered = true;
                d.name = it->second.name;
            }
        }
    }
    if (d.remembered)
        d.matches = table_.Matching(access, d.name, pid, &programPath, &named);
    if (!d.matches.empty())
        return d;
    std::string host = FdPath(fd);
    if (host.empty() || AgentFile(host))
        return d;
    std::optional<std::string> windows = WindowsName(host);
    // On no drive: perhaps a scanned folder seen through a bind mount.
    if (!windows)
        windows = FolderName(host);
    if (windows && *windows != d.name) {
        d.matches = table_.Matching(access, *windows, pid, &programPath, &named);
        if (!d.matches.empty())
            d.name = *windows;
    }
    // A file no entry names, whoever opens it, that only root can rename: its
    // later opens need not come to us.
    d.ignore = d.matches.empty() && !named && !d.remembered && d.haveStat && S_ISREG(d.st.st_mode) &&
               Settled(host, d.st);
    return d;
}

bool FanotifyBackend::Settled(const std::string& host, const struct stat& file) {
    if (file.st_uid != 0)
        return false;
    if (std::uint64_t now = settledGeneration_.load(); now != settledSeen_) {
        settledFolders_.clear();
        settledSeen_ = now;
    }
    std::vector<std::string> walked;
    uid_t below = file.st_uid;
    for (std::string folder = Parent(host); !folder.empty(); folder = folder == "/" ? "" : Parent(folder)) {
        if (settledFolders_.count(folder) != 0)
            break;
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || st.st_uid != 0)
            return false;
        if ((st.st_mode & 022) != 0 && !((st.st_mode & S_ISVTX) != 0 && below == 0))
            return false;
        below = st.st_uid;
        walked.push_back(folder);
    }
    if (settledFolders_.size() > 100000)
        settledFolders_.clear();
    settledFolders_.insert(walked.begin(), walked.end());
    return true;
}

void FanotifyBackend::Watch() {
    alignas(fanotify_event_metadata) char buffer[64 * 1024];
    while (true) {
        ssize_t length = ::read(notify_, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd polls[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR)
                return;
            if (polls[1].revents != 0)
                return;
            continue;
        }
        // Events that report names are padded to 4 bytes only: each one's
        // metadata (which holds a 64-bit mask) is copied out before it is read.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= length;) {
            fanotify_event_metadata metadata;
            std::memcpy(&metadata, buffer + offset, sizeof metadata);
            if (metadata.event_len < sizeof metadata || offset + metadata.event_len > length)
                break;
            const char* base = buffer + offset;
            offset += metadata.event_len;
            const fanotify_event_metadata* event = &metadata;
            if (event->vers != FANOTIFY_METADATA_VERSION)
                continue;
            if ((event->mask & FAN_Q_OVERFLOW) != 0) {
                Notice("Some creations, deletions or renames were not seen (too many at once).");
                continue;
            }
            // What the agent itself does (putting things back included) is never
            // undone; the files it makes are remembered and kept as anyone's.
            auto pid = static_cast<std::uint32_t>(event->pid);
            EventName plain, from, to;
            for (std::size_t at = sizeof(fanotify_event_metadata);
                 at + sizeof(fanotify_event_info_header) <= event->event_len;) {
                auto* header = reinterpret_cast<const fanotify_event_info_header*>(base + at);
                if (header->len == 0)
                    break;
                if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                    header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                    header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(header);
                    auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
                    EventName n{fid, reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes)};
                    (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME       ? plain
                     : header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? from
                                                                              : to) = std::move(n);
                }
                at += header->len;
            }
            // The folder of a name, opened through the file system it lies on.
            auto open = [this](const EventName& n) {
                if (n.fid == nullptr)
                    return -1;
                std::lock_guard<std::mutex> guard(markLock_);
                for (const auto& f : fileSystems_)
                    if (std::memcmp(f.fsid, &n.fid->fsid, sizeof f.fsid) == 0)
                        return ::open_by_handle_at(
                            DriveFolder(f.host).Get(),
                            reinterpret_cast<file_handle*>(const_cast<unsigned char*>(n.fid->handle)),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
                return -1;
            };
            // The agent's hidden folders hold its own links and nothing else.
            auto hidden = [](const std::string& folder) {
                return folder.size() > std::strlen(kKeepFolder) && folder.ends_with(kKeepFolder) &&
                       folder[folder.size() - std::strlen(kKeepFolder) - 1] == '/';
            };
            bool isDir = (event->mask & FAN_ONDIR) != 0;
            if (isDir && (event->mask & (FAN_ATTRIB | FAN_RENAME | FAN_DELETE)) != 0)
                settledGeneration_.fetch_add(1);
            if ((event->mask & FAN_CREATE) != 0 && plain.fid != nullptr) {
                int dir = open(plain);
                if (std::string folder = dir >= 0 ? FdPath(dir) : std::string();
                    !folder.empty() && !hidden(folder))
                    OnCreate(dir, folder, plain.name, pid, isDir);
                if (dir >= 0)
                    ::close(dir);
            }
            if ((event->mask & FAN_DELETE) != 0 && plain.fid != nullptr && !isDir) {
                int dir = open(plain);
                if (std::string folder = dir >= 0 ? FdPath(dir) : std::string(); !hidden(folder))
                    OnDelete(folder, plain.name, pid);
                if (dir >= 0)
                    ::close(dir);
            }
            if ((event->mask & FAN_RENAME) != 0 && from.fid != nullptr && to.fid != nullptr) {
                int oldDir = open(from), newDir = open(to);
                std::string oldFolder = oldDir >= 0 ? FdPath(oldDir) : std::string();
                std::string newFolder = newDir >= 0 ? FdPath(newDir) : std::string();
                if (!oldFolder.empty() && !newFolder.empty() && !hidden(oldFolder) && !hidden(newFolder))
                    OnRename(oldDir, oldFolder, from.name, newDir, newFolder, to.name, pid, isDir);
                for (int fd : {oldDir, newDir})
                    if (fd >= 0)
                        ::close(fd);
            }
        }
    }
}

void FanotifyBackend::OnCreate(int dir, const std::string& folder, const std::string& name, std::uint32_t pid,
                               bool isDir) {
    std::string host = Join(folder, name);
    auto windows = WindowsName(host);
    if (!windows)
        return;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // gone already
    bool creation, opening, deletion;
    {
        std::lock_guard<std::mutex> guard(markLock_);
        creation = creationEntries_, opening = openingEntries_, deletion = deletionEntries_;
    }
    if (creation && pid != selfPid_) {
        auto matches = table_.Matching(TNX_ACCESS_CREATE, *windows, pid);
        if (!matches.empty()) {
            if (::unlinkat(dir, name.c_str(), isDir ? AT_REMOVEDIR : 0) == 0) {
                undone_.fetch_add(1);
                Queue(Report{*windows, TNX_ACCESS_CREATE, pid, matches.front()});
            }
            return;
        }
    }
    if (!S_ISREG(st.st_mode))
        return;
    // A new file, or a new name of a file (a hard link), under a name an entry gives.
    if (opening && table_.Names(TNX_ACCESS_OPEN, *windows)) {
        Protect(st, *windows, dir, name.c_str());
    }
    if (deletion && table_.Names(TNX_ACCESS_DELETE, *windows)) {
        std::lock_guard<std::mutex> guard(markLock_);
        if (kept_.count(host) == 0)
            KeepLocked(host, *windows, st);
    }
}

void FanotifyBackend::OnDelete(const std::string& folder, const std::string& name, std::uint32_t pid) {
    if (pid == selfPid_)
        return;
    std::optional<Kept> kept;
    {
        std::lock_guard<std::mutex> guard(markLock_);
        if (!folder.empty()) {
            if (auto it = kept_.find(Join(folder, name)); it != kept_.end())
                kept = it->second;
        } else {
            // The folder went too (rm -r): the kept file of that name whose folder is gone.
            for (const auto& [host, k] : kept_) {
                struct stat st;
                if (Leaf(host) == name && ::stat(Parent(host).c_str(), &st) != 0) {
                    kept = k;
                    break;
                }
            }
        }
    }
    if (!kept)
        return;
    auto matches = table_.Matching(TNX_ACCESS_DELETE, kept->windows, pid);
    if (matches.empty()) {
        // The entry does not apply to that program: the deletion stands.
        std::lock_guard<std::mutex> guard(markLock_);
        if (FileSystem* f = FileSystemOfLocked(kept->id.first))
            UnlinkKeptLocked(*f, kept->link);
        kept_.erase(kept->host);
        return;
    }
    if (Restore(*kept)) {
        undone_.fetch_add(1);
        Queue(Report{kept->windows, TNX_ACCESS_DELETE, pid, matches.front()});
    }
}

void FanotifyBackend::OnRename(int oldDir, const std::string& oldFolder, const std::string& oldName,
                               int newDir, const std::string& newFolder, const std::string& newName,
                               std::uint32_t pid, bool isDir) {
    std::string oldHost = Join(oldFolder, oldName), newHost = Join(newFolder, newName);
    auto windowsOld = WindowsName(oldHost), windowsNew = WindowsName(newHost);
    auto back = [&] {
        return ::renameat2(newDir, newName.c_str(), oldDir, oldName.c_str(), RENAME_NOREPLACE) == 0;
    };
    struct stat moved {};
    bool haveMoved = ::fstatat(newDir, newName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
    std::optional<Kept> away, replaced;
    bool creation, opening;
    {
        std::lock_guard<std::mutex> guard(markLock_);
        creation = creationEntries_ && pid != selfPid_, opening = openingEntries_;
        // The agent's own renames stand.
        if (auto it = kept_.find(oldHost); pid != selfPid_ && it != kept_.end())
            away = it->second;
        else if (pid != selfPid_ && isDir)
            for (const auto& [host, k] : kept_)
                if (Below(host, oldHost)) {
                    away = k;
                    break;
                }
        if (auto it = kept_.find(newHost); pid != selfPid_ && !isDir && it != kept_.end() && haveMoved &&
                                           !SameFile(moved, it->second.id.first, it->second.id.second))
            replaced = it->second;
    }
    // A kept file (or a folder holding one) renamed away: renamed back.
    if (away) {
        auto matches = table_.Matching(TNX_ACCESS_DELETE, away->windows, pid);
        if (!matches.empty()) {
            bool done = back();
            if (!done && !isDir && Restore(*away)) {
                struct stat st;
                if (::fstatat(newDir, newName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameFile(st, away->id.first, away->id.second))
                    ::unlinkat(newDir, newName.c_str(), 0);
                done = true;
            }
            if (done) {
                undone_.fetch_add(1);
                Queue(Report{isDir && windowsOld ? *windowsOld : away->windows, TNX_ACCESS_DELETE, pid,
                             matches.front()});
            }
            return;
        }
    }
    // A file renamed over a kept one: the newcomer goes back, the kept file too.
    if (replaced) {
        auto matches = table_.Matching(TNX_ACCESS_DELETE, replaced->windows, pid);
        if (!matches.empty()) {
            back();
            if (Restore(*replaced)) {
                undone_.fetch_add(1);
                Queue(Report{replaced->windows, TNX_ACCESS_DELETE, pid, matches.front()});
            }
            return;
        }
    }
    // A name made by renaming, under a creation entry (or a folder bringing such names): renamed back.
    if (creation && windowsNew) {
        std::optional<Match> hit;
        std::string hitName;
        auto matches = table_.Matching(TNX_ACCESS_CREATE, *windowsNew, pid);
        if (!matches.empty()) {
            hit = matches.front();
            hitName = *windowsNew;
        } else if (isDir) {
            std::error_code ec;
            std::size_t count = 0;
            for (fs::recursive_directory_iterator it(newHost, fs::directory_options::none, ec), end;
                 !ec && it != end && !hit && ++count <= kMaxFolders; it.increment(ec))
                if (auto name = WindowsName(it->path().string())) {
                    auto inner = table_.Matching(TNX_ACCESS_CREATE, *name, pid);
                    if (!inner.empty()) {
                        hit = inner.front();
                        hitName = *name;
                    }
                }
        }
        if (hit && back()) {
            undone_.fetch_add(1);
            Queue(Report{hitName, TNX_ACCESS_CREATE, pid, *hit});
            return;
        }
    }
    if (isDir) {
        // Files below a folder moved onto a drive may carry ignore marks from where they were.
        if (opening && windowsNew)
            FlushIgnoreMarks();
        Scan(newHost);
        return;
    }
    if (haveMoved && S_ISREG(moved.st_mode) && windowsNew) {
        if (opening && table_.Names(TNX_ACCESS_OPEN, *windowsNew)) {
            Protect(moved, *windowsNew, newDir, newName.c_str());
        }
        if (table_.Names(TNX_ACCESS_DELETE, *windowsNew)) {
            std::lock_guard<std::mutex> guard(markLock_);
            if (deletionEntries_)
                KeepLocked(newHost, *windowsNew, moved);
        }
    }
}

void FanotifyBackend::Scan(const std::string& folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
         !ec && it != end && ++count <= kMaxFolders * 10; it.increment(ec)) {
        struct stat st;
        std::string host = it->path().string();
        if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto name = WindowsName(host);
        if (!name)
            continue;
        if (table_.Names(TNX_ACCESS_OPEN, *name))
            Protect(st, *name, AT_FDCWD, host.c_str());
        if (table_.Names(TNX_ACCESS_DELETE, *name)) {
            std::lock_guard<std::mutex> guard(markLock_);
            if (deletionEntries_ && kept_.count(host) == 0)
                KeepLocked(host, *name, st);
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
        if (report.emptyFile >= 0) {
            // Removed by the name it has now, when that name is still this empty file.
            struct stat st, named;
            std::string host = FdPath(report.emptyFile);
            if (!host.empty() && ::fstat(report.emptyFile, &st) == 0) {
                int folder = OpenFolder(Parent(host));
                if (folder >= 0) {
                    if (::fstatat(folder, Leaf(host).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        SameFile(named, st.st_dev, st.st_ino) && named.st_size == 0 &&
                        ::unlinkat(folder, Leaf(host).c_str(), 0) == 0) {
                        // Its inode is free once this descriptor closes, and the
                        // next file made on the drive may get it: that file is
                        // not the one refused.
                        std::lock_guard<std::mutex> marks(markLock_);
                        protected_.erase({st.st_dev, st.st_ino});
                        contentMarked_.erase({st.st_dev, st.st_ino});
                    }
                    ::close(folder);
                }
            }
            ::close(report.emptyFile);
        }
        auto callback =
            report.match.entry ? reinterpret_cast<TNX_CALLBACK>(report.match.entry->callback) : nullptr;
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
