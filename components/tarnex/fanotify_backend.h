// The fanotify backend of TARNEX.DLL: really refuses opening (and so starting)
// of files on the machine's drives.
//
// Marks: an inode mark (FAN_OPEN_PERM and FAN_OPEN_EXEC_PERM, on the children of
// the folder) on each host folder the opening patterns can reach and on nothing
// else, so that an open() anywhere else never waits for us. A pattern with a
// drive ("*C:\DATA\*.DOC") reaches its literal folder ("C:\DATA"), and every
// folder below it when a "*" follows (a "*" also matches "\"); a pattern
// without a drive ("*SECRET.TXT") reaches every folder of every fixed drive.
// Folders are looked up when the entries change: a folder made later is watched
// from the next change of the table.
//
// Protected files: every file that an opening entry names when the entries
// change (its Windows name matches a pattern and no exclusion) is remembered by
// its inode with that name, and its inode is marked too; so is every file refused
// later. An open of such a file under any other name (a hard link made before or
// after the rule, a bind mount of its folder, a rename) is decided as an open of
// the name the rule was made for. A file opened through a bind mount of a marked
// folder is decided under that folder's name as well.
//
// Decisions: one thread reads the kernel's events and answers each at once from
// the entry table (the entry refuses when the name matches its patterns and
// none of its exclusions); the agent's own process, the files of its program
// and library folders, and files on no drive that are not protected files are
// always allowed. Only after the
// answer has gone to the kernel is a refusal queued for the reporting thread,
// which calls the entry's callback (with verdictDecides 0). So an open() never
// waits for the caller of the library, whatever the caller does in its callback.
//
// Everything is marked on one fanotify descriptor: closing it (Stop, the end of
// the session, or the death of the process) removes every mark at once, and the
// kernel lets every waiting and later open() through.
#pragma once

#include "platform/drives.h"
#include "tarnex/protection.h"
#include "tarnex/tarnex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

namespace FileProtection {

class FanotifyBackend {
public:
    explicit FanotifyBackend(const EntryTable& table) : table_(table) {}
    ~FanotifyBackend() { Stop(); }

    // Opens the fanotify descriptor and starts both threads; false with the
    // reason when the kernel refuses (no CAP_SYS_ADMIN, no fanotify).
    bool Start(std::string* reason);
    // Marks what the table's opening entries reach now, and unmarks the rest.
    void Refresh();
    void Stop();

    // Counters, for tests and benchmarks.
    std::uint64_t Refused() const { return refused_.load(); }
    std::size_t MarkedFolders() const;

private:
    struct Report {
        std::string name;
        std::uint32_t access = 0;
        std::uint32_t pid = 0;
        Match match;
    };

    using FileId = std::pair<dev_t, ino_t>;

    void Decide();
    void Reporter();
    bool AlwaysAllowed(std::uint32_t pid, const std::string& host) const;
    // The Windows name the rule knows the open file by, when it differs from the
    // one it was opened by: a protected file's, or the name below the marked
    // folder that the file's folder is (through a bind mount).
    std::optional<std::string> KnownName(int fd, const std::string& host) const;
    // Remembers a refused file by its inode and marks the inode.
    void Protect(int fd, const std::string& name);

    const EntryTable& table_;
    int fanotify_ = -1;
    int stop_ = -1;
    std::uint64_t markMask_ = 0;
    std::thread decider_;
    std::thread reporter_;
    std::atomic<std::uint64_t> refused_{0};

    // Read by the decision thread only after Start and changed only under
    // markLock_: the drives (read again by each Refresh, counted by
    // drivesVersion_; the decision thread works on its copy) and the agent's folders.
    std::vector<Platform::DriveInfo> drives_;
    std::atomic<std::uint32_t> drivesVersion_{0};
    std::string uncFolder_;
    std::vector<std::string> agentFolders_;
    std::uint32_t selfPid_ = 0;

    mutable std::mutex markLock_;
    std::set<std::string> marked_;
    std::map<FileId, std::string> folderIds_; // marked folders: identity -> host path
    std::map<FileId, std::string> protected_; // protected files: identity -> Windows name
    std::map<FileId, std::string> fileMarks_; // inodes marked by Refresh -> the host path marked

    std::mutex reportLock_;
    std::condition_variable reportReady_;
    std::deque<Report> reports_;
    bool stopping_ = false;
};

} // namespace FileProtection
