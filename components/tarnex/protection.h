// What the two file-protection libraries share: list texts, the entry table and
// its decisions, the simulated driver's control socket, and the backends that
// enforce a table, chosen by the machine.
#pragma once

#include "platform/base/pattern_index.h"
#include "tarnex/file_access.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace FileProtection {

// UTF-16 (length in code units) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, std::size_t units);
std::u16string Utf8ToUtf16(std::string_view text);

// The items of a list, split at any of the separators, empty items dropped.
std::vector<std::string> SplitList(std::string_view text, std::string_view separators);

// The Windows path of a process's executable; nothing when it is unknown or on
// no drive of the machine.
std::optional<std::string> ProcessWindowsPath(std::uint32_t pid);

// One entry of a table: what it stops, where, for which programs, and whom it tells.
struct Entry {
    std::uint32_t access = 0;
    Platform::Text::PatternIndex patterns;
    Platform::Text::PatternIndex exclusions;
    Platform::Text::PatternIndex processes;
    bool allProcesses = true;
    std::uint32_t deniedStatus = 0xC0000022u;
    // The callback of TARNEX.DLL's entries (a TNX_CALLBACK); null for Gellum.dll's.
    void* callback = nullptr;
    void* context = nullptr;
};

// An entry that an access matches, as the decision needs it once the table's
// lock is released.
struct Match {
    std::uint32_t index = 0;
    std::shared_ptr<const Entry> entry;
};

// A table of entries that decisions read while the caller changes it: a
// decision never waits for more than a change of the table itself.
class EntryTable {
public:
    std::size_t Count() const;
    std::size_t Add(std::shared_ptr<const Entry> entry);
    bool Remove(std::size_t index);
    void Clear();
    std::vector<std::shared_ptr<const Entry>> Snapshot() const;

    // The entries that stop the access (any of its bits), in table order: the
    // name matches one of the entry's patterns and none of its exclusions, and
    // the program is one the entry applies to (the program's path is looked up
    // only when an entry names programs, with programPath when given, else
    // ProcessWindowsPath).
    using ProgramPath = std::function<std::optional<std::string>(std::uint32_t pid)>;
    // With named, also whether an entry with one of the bits names the file
    // whatever the program (see Names), from the same pass.
    std::vector<Match> Matching(std::uint32_t access, std::string_view name, std::uint32_t pid,
                                const ProgramPath* programPath = nullptr, bool* named = nullptr) const;
    // Whether an entry with one of the access bits names the file (a pattern
    // and no exclusion), whatever the program.
    bool Names(std::uint32_t access, std::string_view name) const;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::shared_ptr<const Entry>> entries_;
};

// The answer of a session to a presented access: "allowed" or "refused ...".
using Decider = std::function<std::string(const FileAccess::Request&)>;

// The control socket filesim/<prefix>-<pid> of one library in this process: it
// listens while at least one simulated session is registered and asks the
// sessions in registration order, stopping at the first refusal.
class SimServer {
public:
    explicit SimServer(std::string prefix) : prefix_(std::move(prefix)) {}
    ~SimServer();

    // Registers a session's decider; the first starts the socket. 0 or a code.
    std::uint32_t Add(const void* key, Decider decider);
    // Unregisters it and waits for a decision of that session that is running;
    // the last stops the socket and removes it.
    void Remove(const void* key);

private:
    struct Registration {
        const void* key;
        std::shared_ptr<Decider> decider;
    };
    void Serve(int listenFd, int stopFd);
    void Answer(int fd);

    std::string prefix_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::vector<Registration> sessions_;
    std::vector<const void*> busy_; // the sessions being asked now
    std::thread thread_;
    int stopFd_ = -1;
    std::string socketPath_;
};

// What enforces one table: the simulated driver, fanotify, or nothing. The
// libraries call it when their table changes and when they stop.
class Backend {
public:
    virtual ~Backend() = default;
    // Stops enforcing: no decision on the table runs once it returns, and no
    // callback comes. A second call does nothing.
    virtual void Stop() = 0;
    // An entry was added to the table, or removed from it.
    virtual void Added() {}
    virtual void Removed() {}
    // What the backend has to tell the caller's log (a limit reached, a kind
    // of access it cannot refuse somewhere), each text once.
    virtual std::vector<std::string> TakeNotices() { return {}; }
    // False when the entries are kept and nothing enforces them (Files=none).
    virtual bool Enforces() const { return true; }
};

// What a library gives the backend of its table: the table, and for the
// simulated driver the library's control socket, the key the table is
// registered under there and the table's answer to an access.
struct BackendParts {
    const EntryTable& table;
    SimServer& server;
    const void* key;
    Decider decide;
};

// The backend that machine.ini [Drivers] Files of the machine root names,
// started: sim (also when missing), fanotify or none, in any case. Null with
// the reason in *error when the name is none of these or the backend cannot
// start.
std::unique_ptr<Backend> MakeBackend(BackendParts parts, std::string* error);

} // namespace FileProtection
