// The fanotify backend of the file-protection libraries: really refuses
// opening, starting and truncating files on the machine's drives, and undoes the
// creation and the deletion of files that the rules name.
//
// Marks: every file system that holds a drive the entries reach is marked as a
// whole (FAN_MARK_FILESYSTEM), so that a file is decided at its first open
// wherever it lies: in a folder that existed when the rules came, in one made or
// moved in later, under a bind mount or a hard link (which never leaves its file
// system). An open that no entry can name (its Windows name matches no pattern of
// any entry, whatever the program) gets an ignore mark on its inode, so that the
// later opens of that file never wait for us; the ignore marks are flushed when
// the entries change, when a folder is moved, and for a file that comes under a
// name an entry names (a rename or a new hard link, told by the notification
// group below). Where the file system offers pre-content events, every
// remembered file (below) is marked for FAN_PRE_ACCESS on a group of its own:
// truncate() by path of it is refused (a mark of the whole file system would
// send every read() of every file to us).
// No entry: no mark at all, and no open() of the machine waits for us.
//
// Identity first: every file that an opening entry names is remembered by its
// inode with that name (the files of the folders the patterns reach when the
// entries change, every file created or renamed under such a name since, every
// file refused). An open of such a file is decided as an open of that name
// before anything else, so no other name of it, the agent's folders included,
// reaches it.
//
// Creation and deletion (a notification group, FAN_CREATE, FAN_DELETE and
// FAN_RENAME with the folder and the name): the kernel has no permission event
// for them, so they are undone at once. A file created under a creation entry is
// removed (a file renamed there is renamed back); a file under a deletion entry
// is kept by a hard link of ours in the hidden folder ".tarnex-keep" of its file
// system (the root of its drive, mode 0700), and put back under its name when it
// is deleted, renamed away or replaced. The hidden folder is emptied when the
// backend starts and when it stops.
//
// Decisions: one thread reads the permission events and answers each at once;
// after the answer, a refusal (and an undone creation or deletion) is queued for
// the reporting thread, which calls the entry's callback (verdictDecides 0). So
// an open() never waits for the caller of the library. The agent's own process
// is always allowed; so are the files below the agent's folders (by their full
// host paths) and files on no drive, unless they are remembered files.
//
// Everything is marked on the session's two descriptors: closing them (Stop, the
// end of the session, or the death of the process) removes every mark at once,
// and the kernel lets every waiting and later open() through.
#pragma once

#include "platform/machine/drives.h"
#include "tarnex/protection.h"
#include "tarnex/tarnex.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace FileProtection {

class FanotifyBackend final : public Backend {
public:
    explicit FanotifyBackend(const EntryTable& table) : table_(table) {}
    ~FanotifyBackend() override { Stop(); }

    // Opens the fanotify descriptors and starts the threads; false with the
    // reason when the kernel refuses (no CAP_SYS_ADMIN, no fanotify).
    bool Start(std::string* reason);
    // Reads the drives again, marks the file systems the entries reach now and
    // unmarks the rest, remembers the files they name and flushes the ignore marks.
    void Refresh();
    void Stop() override;

    // A new entry is marked at once (Refresh). Marks that no entry needs any
    // more only cost a look at the table per open(): they go with the next
    // entry added, or all at once when the last entry goes.
    void Added() override { Refresh(); }
    void Removed() override;

    // What the backend has to tell the caller's log (a limit reached, a kind
    // of access it cannot refuse somewhere), each text once per backend.
    std::vector<std::string> TakeNotices() override;

    // Counters, for tests and benchmarks.
    std::uint64_t Refused() const { return refused_.load(); }
    std::uint64_t Undone() const { return undone_.load(); }
    std::size_t MarkedFileSystems() const;
    std::size_t KeptFiles() const;

private:
    struct Report {
        std::string name;
        std::uint32_t access = 0;
        std::uint32_t pid = 0;
        Match match;
        int emptyFile = -1; // a file left empty by a refused creation-by-open, to remove
    };
    using FileId = std::pair<dev_t, ino_t>;
    struct FileSystem {
        dev_t dev = 0;
        int fsid[2] = {0, 0};
        std::string host;           // the drive's folder: marks and handles are taken through it
        std::uint64_t permMask = 0; // the mask of the permission mark (0: none)
        bool notify = false;        // marked in the notification group
        // The hidden folder, once made: known by its inode and opened for each
        // use, so that no descriptor of ours keeps the file system mounted.
        bool keepMade = false;
        ino_t keepInode = 0;
    };
    struct Kept {
        std::string host;    // the name it is kept for
        std::string windows; // the same, as the rule sees it
        FileId id;
        std::string link;      // its name in the hidden folder
        struct stat folder {}; // the folder it lies in, to make again
    };
    using Drives = std::vector<Platform::DriveInfo>;

    void Decide();
    // Reads the events waiting on one permission group and answers each.
    void Answer(int group, char* buffer, std::size_t size, const EntryTable::ProgramPath& programPath);
    // Marks a remembered file for pre-content events: truncating it by name comes
    // to us (dir and leaf as for fanotify_mark; leaf null: dir is the file).
    void MarkContent(const struct stat& st, int dir, const char* leaf);
    void Watch();
    void Reporter();
    void Queue(Report report);
    void Notice(const std::string& text);
    bool AgentFile(const std::string& host) const;
    std::shared_ptr<const Drives> CurrentDrives() const;
    std::optional<std::string> WindowsName(const std::string& host) const;
    struct Decision {
        std::vector<Match> matches;
        std::string name;
        struct stat st {};
        bool haveStat = false;
        bool remembered = false; // known by its identity
        bool ignore = false;     // its later opens need not come to us
    };
    Decision DecideOpen(int fd, std::uint32_t pid, std::uint32_t access,
                        const EntryTable::ProgramPath& programPath);
    // The name below a scanned folder that the file's folder is (through a bind mount).
    std::optional<std::string> FolderName(const std::string& host) const;
    // Whether only root can give the file another name: it is root's, and so is
    // every folder above it, none of them writable by others (or sticky, over an
    // entry of root's). Such a file keeps its name until root moves it, so an
    // ignore mark on it cannot be carried into a folder the rules name by someone
    // who wants to get round them. Folders found so are remembered until a
    // folder's attributes or place change (decision thread only).
    bool Settled(const std::string& host, const struct stat& file);
    // Remembers a file by its inode under the name an opening entry gives it, and
    // takes back an ignore mark it may have (dir and leaf: where it is now).
    void Protect(const struct stat& st, const std::string& name, int dir, const char* leaf);
    void FlushIgnoreMarks();

    // Creation and deletion.
    void OnCreate(int dir, const std::string& folder, const std::string& name, std::uint32_t pid, bool isDir);
    void OnDelete(const std::string& folder, const std::string& name, std::uint32_t pid);
    void OnRename(int oldDir, const std::string& oldFolder, const std::string& oldName, int newDir,
                  const std::string& newFolder, const std::string& newName, std::uint32_t pid, bool isDir);
    // Keeps a file under a deletion entry (under markLock_).
    void KeepLocked(const std::string& host, const std::string& windows, const struct stat& st);
    bool Restore(const Kept& kept);
    int KeepFolderLocked(dev_t dev);
    // The hidden folder of the file system, opened (the caller closes it) and
    // checked to be the one made; made first when asked. -1 when it is not there.
    int OpenKeepFolderLocked(FileSystem& f, bool make);
    // Removes a kept file's link from the hidden folder.
    void UnlinkKeptLocked(FileSystem& f, const std::string& link);
    FileSystem* FileSystemOfLocked(dev_t dev);
    void EmptyKeepFolders(const Drives& drives);
    // Remembers the files below a folder that came in (a rename), as Refresh does.
    void Scan(const std::string& folder);

    const EntryTable& table_;
    int fanotify_ = -1; // permission events
    int notify_ = -1;   // creation, deletion, renames
    int stop_ = -1;
    int content_ = -1; // pre-content events (truncation), on remembered files
    std::thread decider_;
    std::thread watcher_;
    std::thread reporter_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> undone_{0};
    std::atomic<std::size_t> ignoreMarks_{0};
    std::atomic<std::uint64_t> settledGeneration_{0};
    std::uint64_t settledSeen_ = 0;
    std::set<std::string> settledFolders_;
    std::uint32_t selfPid_ = 0;
    std::string uncFolder_;
    std::vector<std::string> agentFolders_; // set before the threads start

    mutable std::mutex drivesLock_;
    std::shared_ptr<const Drives> drives_;

    // Held shared while an open is decided and its ignore mark made, and alone
    // while the ignore marks are flushed: no mark decided on an old table
    // survives the flush that follows a change of the table.
    std::shared_mutex ignoreLock_;

    mutable std::mutex markLock_;
    std::vector<FileSystem> fileSystems_;
    std::map<FileId, std::string> folderIds_; // scanned folders: identity -> host path
    // A remembered file: its Windows name, and when it was remembered (real time,
    // nanoseconds), so that a file born later on the same inode number (the
    // first was deleted) is known to be another file.
    struct Remembered {
        std::string name;
        std::int64_t since = 0;
    };
    std::map<FileId, Remembered> protected_; // remembered files: identity -> name
    std::map<std::string, Kept> kept_;       // kept files by host path
    std::set<FileId> contentMarked_;         // files marked for pre-content events
    bool openingEntries_ = false;
    bool creationEntries_ = false;
    bool deletionEntries_ = false;

    std::mutex noticeLock_;
    std::set<std::string> noticed_;
    std::deque<std::string> notices_;

    std::mutex reportLock_;
    std::condition_variable reportReady_;
    std::deque<Report> reports_;
    bool stopping_ = false;
};

} // namespace FileProtection
