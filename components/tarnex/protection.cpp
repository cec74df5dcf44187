#include "tarnex/protection.h"

#include "tarnex/fanotify_backend.h"

#include "platform/base/text.h"
#include "platform/machine/drives.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

namespace FileProtection {

namespace fs = std::filesystem;

// A surrogate pair becomes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A surrogate without its partner becomes U+FFFD, so unpaired units do not make the
// conversion fail.
std::string Utf16ToUtf8(const char16_t* text, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        Platform::Text::AppendUtf8(c, out);
    }
    return out;
}

// The first byte gives the length and the top bits, and each following byte adds six more: E2 82
// AC gives 2, then 0x82, then 0x20AC. Malformed input is replaced by U+FFFD and does not stop the
// conversion.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        std::size_t length = 1;
        if (b >= 0xC0 && b < 0xE0)
            length = 2, c = b & 0x1F;
        else if (b >= 0xE0 && b < 0xF0)
            length = 3, c = b & 0x0F;
        else if (b >= 0xF0 && b < 0xF8)
            length = 4, c = b & 0x07;
        // A continuation byte in first place, or a byte from F8 up, has kept length 1 and is not
        // ASCII, so it is invalid.
        bool valid = b < 0x80 || length > 1;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!valid) {
            c = 0xFFFD;
            // Only one byte is skipped, so that a good character after a broken sequence survives:
            // C3 41 gives U+FFFD and then "A".
            length = 1;
        }
        i += length;
        if (c >= 0x10000) {
            // Characters beyond 16 bits are split in two: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and whose lower ten bits give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Empty items are left out: "a;;b;" split at ";" gives "a" and "b". Each character of separators
// separates on its own.
std::vector<std::string> SplitList(std::string_view text, std::string_view separators) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Empty for pid 0, and when the link cannot be read, for example because the process has ended.
std::optional<std::string> ProcessWindowsPath(std::uint32_t pid) {
    if (pid == 0)
        return std::nullopt;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec)
        return std::nullopt;
    return Platform::WindowsPathOfHost(exe.string());
}

// --- The entry table -------------------------------------------------------------

std::size_t EntryTable::Count() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return entries_.size();
}

// The index returned is the entry's position, which holds only until an entry before it is
// removed.
std::size_t EntryTable::Add(std::shared_ptr<const Entry> entry) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

bool EntryTable::Remove(std::size_t index) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    if (index >= entries_.size())
        return false;
    // The entries behind the removed one move down by one, so an index kept for any of them must
    // be lowered too.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void EntryTable::Clear() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    entries_.clear();
}

std::vector<std::shared_ptr<const Entry>> EntryTable::Snapshot() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return entries_;
}

std::vector<Match> EntryTable::Matching(std::uint32_t access, std::string_view name, std::uint32_t pid,
                                        const ProgramPath* programPath, bool* named) const {
    std::vector<Match> matches;
    std::optional<std::optional<std::string>> program; // looked up once, when needed
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = *entries_[i];
        if ((entry.access & access) == 0 || !entry.patterns.AnyMatch(name) || entry.exclusions.AnyMatch(name))
            continue;
        if (named != nullptr)
            *named = true;
        if (!entry.allProcesses) {
            if (!program)
                program = programPath != nullptr ? (*programPath)(pid) : ProcessWindowsPath(pid);
            if (!*program || !entry.processes.AnyMatch(**program))
                continue;
        }
        matches.push_back(Match{static_cast<std::uint32_t>(i), entries_[i]});
    }
    return matches;
}

bool EntryTable::Names(std::uint32_t access, std::string_view name) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const std::shared_ptr<const Entry>& entry) {
        return (entry->access & access) != 0 && entry->patterns.AnyMatch(name) &&
               !entry->exclusions.AnyMatch(name);
    });
}

// --- The simulated driver's control socket ----------------------------------------

SimServer::~SimServer() {
    std::unique_lock<std::mutex> guard(lock_);
    // With the list empty, Answer skips the sessions it has not asked yet. The lock is released
    // before the join, because Answer needs it to finish.
    sessions_.clear();
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) < 0) {
        }
        std::thread thread = std::move(thread_);
        guard.unlock();
        thread.join();
    }
}

// Returns 0 or an error code; on an error nothing is registered and no thread is left running.
std::uint32_t SimServer::Add(const void* key, Decider decider) {
    std::lock_guard<std::mutex> guard(lock_);
    // A thread can still be there without sessions, when the last one was removed from within a
    // decider; it is then used again.
    if (sessions_.empty() && !thread_.joinable()) {
        fs::path folder = Platform::RootPath(FileAccess::kFolder);
        if (std::uint32_t error = Platform::SocketDetail::EnsureSocketFolder(folder); error != 0)
            return error;
        std::string name = prefix_ + "-" + std::to_string(::getpid());
        int fd = -1;
        if (std::uint32_t error = Platform::SocketDetail::ListenInFolder(folder, name, true, &fd); error != 0)
            return error;
        int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0) {
            ::close(fd);
            ::unlink((folder / name).c_str());
            return 8; // not enough memory
        }
        // Both members are set before the thread starts, as Serve reads socketPath_ without the
        // lock. From then on Serve owns the two descriptors and closes them.
        stopFd_ = stop;
        socketPath_ = (folder / name).string();
        thread_ = std::thread([this, fd, stop] { Serve(fd, stop); });
    }
    sessions_.push_back(Registration{key, std::make_shared<Decider>(std::move(decider))});
    return 0;
}

void SimServer::Remove(const void* key) {
    std::unique_lock<std::mutex> guard(lock_);
    // Taken out before the wait: Answer checks this list again before each decider, so no new
    // decision for the key can begin while Remove waits.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [key](const Registration& r) { return r.key == key; }),
                    sessions_.end());
    // A decision of the session that is running ends first: its callback may not
    // come after the session has gone.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        idle_.wait(guard, [&] { return std::find(busy_.begin(), busy_.end(), key) == busy_.end(); });
    // On the server's own thread, that is from a decider, there is neither a wait nor a join, as
    // the thread would wait for itself.
    if (!sessions_.empty() || !thread_.joinable() || std::this_thread::get_id() == thread_.get_id())
        return;
    std::uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    // Moved out under the lock, so that nobody else tries to join the same thread.
    std::thread thread = std::move(thread_);
    guard.unlock();
    thread.join();
}

void SimServer::Serve(int listenFd, int stopFd) {
    Platform::SocketDetail::ServeConnections(listenFd, stopFd, [this](int fd) { Answer(fd); });
    ::close(listenFd);
    ::unlink(socketPath_.c_str());
    ::close(stopFd);
}

void SimServer::Answer(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string payload;
    FileAccess::Request request;
    if (!FileAccess::ReadFrame(fd, &payload, deadline))
        return;
    if (!FileAccess::ParseRequest(payload, &request)) {
        FileAccess::WriteFrame(fd, "error bad request", deadline);
        return;
    }
    std::vector<Registration> sessions;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Works on a copy, which shares the deciders, so each one stays alive while it is called
        // even if its session is removed.
        sessions = sessions_;
    }
    std::string answer = "allowed";
    for (const auto& session : sessions) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (std::none_of(sessions_.begin(), sessions_.end(),
                             [&](const Registration& r) { return r.key == session.key; }))
                continue; // removed meanwhile
            // Marked busy under the same lock as the check above; otherwise Remove could return
            // between the two and the decider would still be called.
            busy_.push_back(session.key);
        }
        std::string verdict = (*session.decider)(request);
        {
            std::lock_guard<std::mutex> guard(lock_);
            busy_.erase(std::find(busy_.begin(), busy_.end(), session.key));
        }
        // Wakes every waiter, since several Remove calls may be waiting for different keys.
        idle_.notify_all();
        // The first verdict other than "allowed" is sent on word for word, and the sessions after
        // it are not asked.
        if (verdict != "allowed") {
            answer = verdict;
            break;
        }
    }
    // The answer gets five seconds of its own, because the deciders may have used up the deadline
    // set for reading the request.
    FileAccess::WriteFrame(fd, answer, std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

// --- The backends ------------------------------------------------------------------

namespace {

// The simulated driver: the table answers the accesses presented on the
// library's control socket.
class SimBackend final : public Backend {
public:
    SimBackend(SimServer& server, const void* key) : server_(server), key_(key) {}
    ~SimBackend() override { Stop(); }

    // 0 or the code of the failure.
    std::uint32_t Start(Decider decide) {
        std::uint32_t error = server_.Add(key_, std::move(decide));
        started_ = error == 0;
        return error;
    }
    void Stop() override {
        if (std::exchange(started_, false))
            server_.Remove(key_);
    }

private:
    SimServer& server_;
    const void* key_;
    bool started_ = false;
};

// Files=none: the table is kept, nothing enforces it.
class NoBackend final : public Backend {
public:
    void Stop() override {}
    bool Enforces() const override { return false; }
};

} // namespace

std::unique_ptr<Backend> MakeBackend(BackendParts parts, std::string* error) {
    std::string value = Platform::MachineValue("Drivers", "Files"); // empty when missing
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (value.empty() || Platform::Text::EqualsNoCase(value, "sim")) {
        auto backend = std::make_unique<SimBackend>(parts.server, parts.key);
        if (std::uint32_t code = backend->Start(std::move(parts.decide)); code != 0) {
            *error = "the control socket in filesim/ could not be made (error " + std::to_string(code) + ")";
            return nullptr;
        }
        return backend;
    }
    if (Platform::Text::EqualsNoCase(value, "fanotify")) {
        auto backend = std::make_unique<FanotifyBackend>(parts.table);
        std::string reason;
        if (!backend->Start(&reason)) {
            *error = "the fanotify backend cannot start: " + reason;
            return nullptr;
        }
        return backend;
    }
    if (Platform::Text::EqualsNoCase(value, "none"))
        return std::make_unique<NoBackend>();
    *error = "machine.ini [Drivers] Files=" + value + " is none of sim, fanotify, none";
    return nullptr;
}

} // namespace FileProtection
