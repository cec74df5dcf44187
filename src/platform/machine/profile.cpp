#include "platform/machine/profile.h"

#include "platform/base/atomic_file.h"
#include "platform/base/dos_attributes.h"
#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace Platform {

namespace fs = std::filesystem;

using namespace ProfileText;

namespace {

// ---- Cache -----------------------------------------------------------------

struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Stamp StampOf(const struct stat& st) {
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

struct CacheEntry {
    Stamp stamp;
    std::shared_ptr<const ProfileView> view;
    std::uint64_t lastUse = 0;
};

constexpr std::size_t kMaxCached = 64;
// Time stamps closer than this to the moment of reading cannot tell this version
// of the file from one written a moment later: such a file is not cached.
constexpr std::int64_t kDefaultFineWindowNs = 50'000'000; // file systems with fine time stamps
std::atomic<std::int64_t> fineWindowNs{kDefaultFineWindowNs};
constexpr std::int64_t kCoarseWindowNs = 2'000'000'000; // whole-second (or coarser) time stamps

std::mutex cacheLock;
std::unordered_map<std::string, CacheEntry> cache;
std::uint64_t useCounter = 0;
std::mutex writeLock; // one writer at a time inside the process

std::int64_t Nanoseconds(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool SafeToCache(const Stamp& stamp, const timespec& readStart) {
    bool coarse = stamp.mtime.tv_nsec == 0 && stamp.ctime.tv_nsec == 0;
    std::int64_t fine = fineWindowNs.load();
    std::int64_t window = (coarse && fine > 0) ? std::max(fine, kCoarseWindowNs) : fine;
    std::int64_t changed = std::max(Nanoseconds(stamp.mtime), Nanoseconds(stamp.ctime));
    return changed + window <= Nanoseconds(readStart);
}

void Forget(const fs::path& host) {
    std::lock_guard<std::mutex> lock(cacheLock);
    cache.erase(host.native());
}

DWORD ReadAll(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ErrorFromErrno(errno);
        if (n == 0)
            return ERROR_SUCCESS;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads a host file; a missing file gives 2.
DWORD ReadHostFile(const fs::path& host, std::string& text, struct stat* st) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ErrorFromErrno(errno);
    struct stat local;
    if (::fstat(fd, &local) != 0) {
        DWORD error = ErrorFromErrno(errno);
        ::close(fd);
        return error;
    }
    if (S_ISDIR(local.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    DWORD error = ReadAll(fd, text);
    ::close(fd);
    if (st != nullptr)
        *st = local;
    return error;
}

// ---- Writing ----------------------------------------------------------------

struct Edit {
    std::size_t from;
    std::size_t to;
    std::string with;
};

std::string ApplyEdits(const std::string& text, std::vector<Edit> edits) {
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    std::string out;
    out.reserve(text.size() + 128);
    std::size_t pos = 0;
    for (const Edit& e : edits) {
        out.append(text, pos, e.from - pos);
        out += e.with;
        pos = e.to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool NameIsWritable(std::string_view name, bool isKey) {
    if (name.empty())
        return false;
    for (char c : name)
        if (c == '\r' || c == '\n' || c == '\0' || (isKey ? c == '=' : c == ']'))
            return false;
    return !isKey || (name.front() != '[' && name.front() != ';');
}

// What ends the text's last line before a line is added after it: nothing when
// it already ends with LF (or the text is empty), LF alone after a CR that the
// reader took for the line end (else that CR would join the line's value), the
// file's line end otherwise.
std::string EndOfLastLine(const std::string& text, const std::string& eol) {
    if (text.empty() || text.back() == '\n')
        return {};
    return text.back() == '\r' ? "\n" : eol;
}

// The new text of the file, or false when nothing changes.
bool Rewrite(const std::string& text, std::string_view section, const std::string* key,
             const std::string* value, std::string& out) {
    std::vector<Line> lines = ScanLines(text);
    std::size_t lf = text.find('\n');
    std::string eol = (lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') || lf == std::string::npos
                          ? "\r\n"
                          : "\n";
    // Sections: [header, end) as line indexes.
    std::vector<std::pair<std::size_t, std::size_t>> matching;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Kind::Section || !Text::EqualsNoCase(lines[i].name, section))
            continue;
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j].kind != Kind::Section)
            ++j;
        matching.emplace_back(i, j);
    }
    std::vector<Edit> edits;
    if (key == nullptr) {
        for (const auto& [from, to] : matching)
            edits.push_back({lines[from].begin, lines[to - 1].next, {}});
    } else if (value == nullptr) {
        if (!matching.empty())
            for (std::size_t i = matching[0].first + 1; i < matching[0].second; ++i)
                if (lines[i].kind == Kind::Entry && Text::EqualsNoCase(lines[i].name, *key))
                    edits.push_back({lines[i].begin, lines[i].next, {}});
    } else if (matching.empty()) {
        std::string add = EndOfLastLine(text, eol);
        if (!lines.empty() && lines.back().kind != Kind::Blank)
            add += eol;
        add += "[" + std::string(section) + "]" + eol + *key + "=" + *value + eol;
        edits.push_back({text.size(), text.size(), add});
    } else {
        auto [from, to] = matching[0];
        std::size_t hit = to;
        for (std::size_t i = from + 1; i < to && hit == to; ++i)
            if (lines[i].kind == Kind::Entry && Text::EqualsNoCase(lines[i].name, *key))
                hit = i;
        if (hit != to) {
            const Line& line = lines[hit];
            std::size_t keyStart = text.find_first_not_of(" \t", line.begin);
            std::string content = text.substr(keyStart, text.find('=', keyStart) - keyStart);
            while (!content.empty() && IsBlank(content.back()))
                content.pop_back();
            content += "=" + *value;
            if (text.compare(keyStart, line.contentEnd - keyStart, content) == 0)
                return false;
            edits.push_back({keyStart, line.contentEnd, content});
        } else {
            std::size_t last = from;
            for (std::size_t i = from + 1; i < to; ++i)
                if (lines[i].kind != Kind::Blank)
                    last = i;
            std::size_t at = lines[last].next;
            std::string add = at == text.size() ? EndOfLastLine(text, eol) : std::string();
            add += *key + "=" + *value + eol;
            edits.push_back({at, at, add});
        }
    }
    if (edits.empty())
        return false;
    out = ApplyEdits(text, std::move(edits));
    return true;
}

} // namespace

// ---- Reading -----------------------------------------------------------------

namespace {

std::string RootFileValue(const char* file, std::string_view section, std::string_view key) {
    std::string value;
    if (auto profile = LoadProfileFile(RootPath(file)))
        profile->Value(section, key, value);
    return value;
}

} // namespace

std::string MachineValue(std::string_view section, std::string_view key) {
    return RootFileValue("machine.ini", section, key);
}

std::string MachineSecret(std::string_view key) {
    return RootFileValue("secrets.ini", "Secrets", key);
}

namespace {

// The value as the reader gives it back: one pair of enclosing quotes is
// removed, so enclosing it in quotes keeps it whatever it holds.
void AppendEntry(std::string& text, const std::string& key, const std::string& value) {
    text += key;
    text += "=\"";
    text += value;
    text += "\"\n";
}

} // namespace

namespace {

// The cached parse of the file at the host path while its status is the one given.
std::shared_ptr<const ProfileView> CachedParse(const fs::path& host, const struct stat& st) {
    std::lock_guard<std::mutex> lock(cacheLock);
    auto it = cache.find(host.native());
    if (it == cache.end() || !(it->second.stamp == StampOf(st)))
        return nullptr;
    it->second.lastUse = ++useCounter;
    return it->second.view;
}

} // namespace

std::shared_ptr<const ProfileView> LoadProfileFileAsWritten(const fs::path& host, DWORD* error) {
    std::string text;
    const DWORD code = ReadHostFile(host, text, nullptr);
    if (error != nullptr)
        *error = code;
    return code == ERROR_SUCCESS ? ProfileView::Parse(text) : nullptr;
}

std::shared_ptr<const ProfileView> WithIncludedSettings(std::shared_ptr<const ProfileView> machine) {
    std::string included;
    if (!machine->Value(kIncludeSection, kIncludeKey, included) || included.empty() || included[0] != '/')
        return machine;
    std::string text;
    if (ReadHostFile(included, text, nullptr) != ERROR_SUCCESS)
        return machine;
    // The included file's sections and keys first: the first of a name wins.
    auto first = ProfileView::Parse(text);
    std::string merged;
    std::vector<std::string> done;
    auto addSection = [&](const std::string& section) {
        for (const std::string& seen : done)
            if (Text::EqualsNoCase(seen, section))
                return;
        done.push_back(section);
        merged += "[" + section + "]\n";
        for (const auto* view : {first.get(), machine.get()})
            view->ForEachEntry(section, [&](const std::string& key, const std::string& value) {
                AppendEntry(merged, key, value);
            });
    };
    for (const std::string& section : first->Sections())
        if (!Text::EqualsNoCase(section, kIncludeSection))
            addSection(section);
    for (const std::string& section : machine->Sections())
        addSection(section);
    return ProfileView::Parse(merged);
}

std::shared_ptr<const ProfileView> LoadProfileFile(const fs::path& host, DWORD* error) {
    auto fail = [&](DWORD code) {
        if (error != nullptr)
            *error = code;
        return std::shared_ptr<const ProfileView>();
    };
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return fail(ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    if (auto cached = CachedParse(host, st)) {
        if (error != nullptr)
            *error = ERROR_SUCCESS;
        return cached;
    }
    timespec readStart;
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    std::string text;
    struct stat opened;
    DWORD code = ReadHostFile(host, text, &opened);
    if (code != ERROR_SUCCESS)
        return fail(code);
    auto view = ProfileView::Parse(text);
    if (host == RootPath("machine.ini"))
        view = WithIncludedSettings(std::move(view));
    Stamp stamp = StampOf(opened);
    std::lock_guard<std::mutex> lock(cacheLock);
    if (SafeToCache(stamp, readStart)) {
        if (cache.size() >= kMaxCached && cache.find(host.native()) == cache.end()) {
            auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            cache.erase(oldest);
        }
        cache[host.native()] = CacheEntry{stamp, view, ++useCounter};
    } else {
        cache.erase(host.native());
    }
    if (error != nullptr)
        *error = ERROR_SUCCESS;
    return view;
}

std::shared_ptr<const ProfileView> CachedProfileFile(const fs::path& host) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0)
        return nullptr;
    return CachedParse(host, st);
}

void SetProfileCacheWindow(std::int64_t nanoseconds) {
    fineWindowNs.store(nanoseconds < 0 ? kDefaultFineWindowNs : nanoseconds);
}

void ClearProfileCache() {
    std::lock_guard<std::mutex> lock(cacheLock);
    cache.clear();
}

// ---- Writing ----------------------------------------------------------------

DWORD UpdateProfileFile(const fs::path& host, std::string_view section, const std::string* key,
                        const std::string* value) {
    std::string sectionName(Trim(section));
    std::string keyName = key != nullptr ? std::string(Trim(*key)) : std::string();
    if (!NameIsWritable(sectionName, false) || (key != nullptr && !NameIsWritable(keyName, true)))
        return ERROR_INVALID_PARAMETER;
    if (value != nullptr && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return ERROR_INVALID_PARAMETER;

    std::lock_guard<std::mutex> lock(writeLock);
    // Write through a link to the file it names (the path was checked to stay on its drive).
    std::error_code ec;
    fs::path target = fs::exists(host, ec) ? fs::canonical(host, ec) : host;
    if (ec)
        target = host;
    std::string text;
    struct stat st;
    DWORD error = ReadHostFile(target, text, &st);
    bool exists = error == ERROR_SUCCESS;
    if (!exists && error != ERROR_FILE_NOT_FOUND)
        return error;
    if (!exists) {
        if (key == nullptr || value == nullptr)
            return ERROR_SUCCESS; // nothing to remove from a file that is not there
        struct stat folder;
        if (::stat(target.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
            return ERROR_PATH_NOT_FOUND;
    } else {
        // The DOS read-only attribute binds every process; the mode binds all but root.
        if ((ReadDosAttributes(target) & FILE_ATTRIBUTE_READONLY) != 0)
            return ERROR_ACCESS_DENIED;
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return ErrorFromErrno(errno);
    }
    std::string updated;
    if (!Rewrite(text, sectionName, key != nullptr ? &keyName : nullptr, value, updated))
        return ERROR_SUCCESS;
    error = ReplaceFileAtomically(target, updated);
    Forget(target);
    Forget(host);
    return error;
}

} // namespace Platform
