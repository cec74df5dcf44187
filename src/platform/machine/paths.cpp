#include "platform/machine/paths.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/machine/drives.h"
#include "platform/machine/root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Platform {

namespace fs = std::filesystem;

namespace {

std::mutex currentLock;
std::string currentFolder = "C:\\";

// A full path, taken apart: a drive or a share, and the components below it.
struct FullPath {
    char drive = 0;
    std::string server;
    std::string share;
    std::vector<std::string> components;
    bool trailingSeparator = false;

    std::string Text() const {
        std::string out;
        if (drive != 0) {
            out = std::string(1, drive) + ":\\";
        } else {
            out = "\\\\" + server;
            if (!share.empty())
                out += "\\" + share;
        }
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i > 0 || drive == 0)
                out += '\\';
            out += components[i];
        }
        if (trailingSeparator && !components.empty())
            out += '\\';
        return out;
    }
};

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits at separators and folds "." and "..": ".." above the root is refused.
DWORD AddComponents(std::string_view text, std::vector<std::string>& components) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSeparator(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !IsSeparator(text[i]))
            ++i;
        std::string_view part = text.substr(start, i - start);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (components.empty())
                return ERROR_ACCESS_DENIED;
            components.pop_back();
            continue;
        }
        components.emplace_back(part);
    }
    return ERROR_SUCCESS;
}

// Characters no Windows name may hold; wildcards only where a search allows them.
DWORD CheckName(std::string_view name, bool allowWildcards) {
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|')
            return ERROR_INVALID_NAME;
        if ((c == '*' || c == '?') && !allowWildcards)
            return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

DWORD ParseFull(std::string_view path, FullPath& out);

// Starts from the current folder (its root only, when rootOnly).
DWORD FromCurrent(FullPath& out, bool rootOnly) {
    std::string current = GetCurrentDirectory();
    FullPath base;
    DWORD error = ParseFull(current, base);
    if (error != ERROR_SUCCESS)
        return error;
    if (rootOnly)
        base.components.clear();
    out = std::move(base);
    out.trailingSeparator = false;
    return ERROR_SUCCESS;
}

DWORD ParseFull(std::string_view path, FullPath& out) {
    out = FullPath();
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (path.find('\0') != std::string_view::npos)
        return ERROR_INVALID_NAME;
    std::string_view rest;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share\...; the device forms \\.\ and \\?\ are not paths here.
        std::size_t i = 2;
        std::size_t start = i;
        while (i < path.size() && !IsSeparator(path[i]))
            ++i;
        out.server = std::string(path.substr(start, i - start));
        if (out.server.empty())
            return ERROR_BAD_NETPATH;
        if (out.server == "." || out.server == "?")
            return ERROR_INVALID_NAME;
        if (out.server == "..")
            return ERROR_BAD_NETPATH; // no way up out of the network folder
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        start = i;
        while (i < path.size() && !IsSeparator(path[i]))
            ++i;
        out.share = std::string(path.substr(start, i - start));
        if (out.share == "." || out.share == "..")
            return ERROR_ACCESS_DENIED;
        if (CheckName(out.server, false) != ERROR_SUCCESS || CheckName(out.share, false) != ERROR_SUCCESS)
            return ERROR_INVALID_NAME;
        rest = path.substr(i);
    } else if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
        char letter = Text::Upper(path[0]);
        if (path.size() >= 3 && IsSeparator(path[2])) {
            out.drive = letter;
        } else {
            // "X:name": relative to the current folder when it is on that drive.
            DWORD error = FromCurrent(out, false);
            if (error != ERROR_SUCCESS)
                return error;
            if (out.drive != letter) {
                out = FullPath();
                out.drive = letter;
            }
        }
        rest = path.substr(2);
    } else if (IsSeparator(path[0])) {
        DWORD error = FromCurrent(out, true);
        if (error != ERROR_SUCCESS)
            return error;
        rest = path;
    } else {
        DWORD error = FromCurrent(out, false);
        if (error != ERROR_SUCCESS)
            return error;
        rest = path;
    }
    DWORD error = AddComponents(rest, out.components);
    if (error != ERROR_SUCCESS)
        return error;
    out.trailingSeparator = !rest.empty() && IsSeparator(rest.back());
    return ERROR_SUCCESS;
}

bool IsBeneath(const fs::path& path, const fs::path& base) {
    const std::string& p = path.native();
    const std::string& b = base.native();
    if (p.size() < b.size() || p.compare(0, b.size(), b) != 0)
        return false;
    return p.size() == b.size() || p[b.size()] == '/' || b == "/";
}

// Whether a link, followed to the end of its chain, stays below the folder. A
// link whose target does not exist counts too: creating a file through it makes
// that target. (weakly_canonical takes a dangling link for a plain name, so each
// such link is read and its target judged in turn.) A chain that does not end is
// refused.
bool LinkStaysBeneath(fs::path path, const fs::path& base) {
    std::error_code ec;
    for (int hops = 0; hops < 40; ++hops) {
        fs::path here = fs::weakly_canonical(path, ec);
        if (ec || !IsBeneath(here, base))
            return false;
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        fs::path target = fs::read_symlink(here, ec);
        if (ec)
            return false;
        path = target.is_absolute() ? target : here.parent_path() / target;
    }
    return false;
}

// The entry of a folder whose name matches without regard to case: the exact
// name when it exists, else the smallest matching name; *isLink tells whether it
// is a symbolic link.
bool FindEntry(const fs::path& folder, const std::string& name, std::string& found, bool* isLink,
               FolderListings* listings = nullptr) {
    struct stat st;
    if (::lstat((folder / name).c_str(), &st) == 0) {
        found = name;
        *isLink = S_ISLNK(st.st_mode);
        return true;
    }
    if (listings != nullptr)
        return listings->Find(folder, name, found, isLink);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool any = false;
    unsigned char type = DT_UNKNOWN;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view candidate = entry->d_name;
        if (candidate == "." || candidate == "..")
            continue;
        if (Text::EqualsNoCase(candidate, name) && (!any || candidate < found)) {
            found = std::string(candidate);
            type = entry->d_type;
            any = true;
        }
    }
    ::closedir(dir);
    if (any)
        *isLink = type == DT_LNK ||
                  (type == DT_UNKNOWN && ::lstat((folder / found).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    return any;
}

} // namespace

bool FolderListings::Find(const fs::path& folder, const std::string& name, std::string& found, bool* isLink) {
    auto [listing, fresh] = folders_.try_emplace(folder.native());
    if (fresh) {
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string_view candidate = entry->d_name;
                if (candidate == "." || candidate == "..")
                    continue;
                auto [at, added] = listing->second.try_emplace(Text::ToLower(candidate),
                                                               Listed{std::string(candidate), entry->d_type});
                if (!added && candidate < at->second.name)
                    at->second = Listed{std::string(candidate), entry->d_type};
            }
            ::closedir(dir);
        }
    }
    auto at = listing->second.find(Text::ToLower(name));
    if (at == listing->second.end())
        return false;
    found = at->second.name;
    struct stat st;
    *isLink =
        at->second.type == DT_LNK ||
        (at->second.type == DT_UNKNOWN && ::lstat((folder / found).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    return true;
}

namespace {

bool FindEntry(const fs::path& folder, const std::string& name, std::string& found) {
    bool isLink = false;
    return FindEntry(folder, name, found, &isLink);
}

// The canonical form of each drive folder seen, with the identity of the folder it
// was taken from: while the configured folder and the canonical one are still that
// same folder, the canonical form stands without resolving every level again.
struct CanonicalFolder {
    dev_t dev = 0;
    ino_t ino = 0;
    fs::path canonical;
};
std::mutex canonicalLock;
std::unordered_map<std::string, CanonicalFolder> canonicalFolders;

bool SameFolder(const struct stat& st, const CanonicalFolder& known) {
    return S_ISDIR(st.st_mode) && st.st_dev == known.dev && st.st_ino == known.ino;
}

// The canonical host folder of a drive, made when it is a fixed drive of the root.
DWORD DriveBase(char letter, fs::path& base) {
    auto drive = FindDrive(letter);
    if (!drive)
        return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    struct stat st;
    if (::stat(drive->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        bool mayMake = drive->inRoot && (drive->type == DRIVE_FIXED || drive->type == DRIVE_RAMDISK);
        if (!mayMake)
            return ERROR_NOT_READY;
        fs::create_directories(drive->folder, ec);
        if (ec)
            return ErrorFromErrno(ec.value());
        if (::stat(drive->folder.c_str(), &st) != 0)
            return ERROR_NOT_READY;
    }
    {
        std::lock_guard<std::mutex> lock(canonicalLock);
        auto it = canonicalFolders.find(drive->folder.native());
        if (it != canonicalFolders.end() && SameFolder(st, it->second)) {
            struct stat again;
            if (::stat(it->second.canonical.c_str(), &again) == 0 && SameFolder(again, it->second)) {
                base = it->second.canonical;
                return ERROR_SUCCESS;
            }
        }
    }
    base = fs::canonical(drive->folder, ec);
    if (ec)
        return ERROR_NOT_READY;
    std::lock_guard<std::mutex> lock(canonicalLock);
    if (canonicalFolders.size() >= 64)
        canonicalFolders.clear();
    canonicalFolders[drive->folder.native()] = CanonicalFolder{st.st_dev, st.st_ino, base};
    return ERROR_SUCCESS;
}

} // namespace

DWORD ResolvePath(std::string_view path, ResolvedPath& out, bool allowWildcards, FolderListings* listings) {
    out = ResolvedPath();
    FullPath full;
    DWORD error = ParseFull(path, full);
    if (error != ERROR_SUCCESS)
        return error;
    for (std::size_t i = 0; i < full.components.size(); ++i) {
        error = CheckName(full.components[i], allowWildcards && i + 1 == full.components.size());
        if (error != ERROR_SUCCESS)
            return error;
    }
    out.windows = full.Text();
    out.drive = full.drive;

    std::error_code ec;
    fs::path base;
    if (full.drive != 0) {
        error = DriveBase(full.drive, base);
        if (error != ERROR_SUCCESS)
            return error;
    } else {
        fs::path unc = RootPath("unc");
        std::string server, share;
        if (!FindEntry(unc, full.server, server) || !fs::is_directory(unc / server, ec))
            return ERROR_BAD_NETPATH;
        if (full.share.empty()) {
            out.isShareLevel = out.isRoot = true;
            out.base = out.host = fs::canonical(unc / server, ec);
            return ec ? ERROR_BAD_NETPATH : ERROR_SUCCESS;
        }
        if (!FindEntry(unc / server, full.share, share) || !fs::is_directory(unc / server / share, ec))
            return ERROR_BAD_NET_NAME;
        base = fs::canonical(unc / server / share, ec);
        if (ec)
            return ERROR_BAD_NET_NAME;
        out.isShareLevel = full.components.empty();
    }
    out.base = base;
    out.isRoot = full.components.empty();

    fs::path host = base;
    bool existing = true;
    for (std::size_t i = 0; i < full.components.size(); ++i) {
        const std::string& name = full.components[i];
        std::string found;
        bool isLink = false;
        if (existing && !(Text::HasWildcards(name)) && FindEntry(host, name, found, &isLink, listings)) {
            host /= found;
            if (isLink && !LinkStaysBeneath(host, base))
                return ERROR_ACCESS_DENIED;
        } else {
            existing = false;
            host /= name;
        }
    }
    out.host = host;
    return ERROR_SUCCESS;
}

DWORD GetFullPathName(std::string_view path, std::string& full, std::size_t* filePart) {
    FullPath parsed;
    DWORD error = ParseFull(path, parsed);
    if (error != ERROR_SUCCESS)
        return error;
    full = parsed.Text();
    if (filePart != nullptr) {
        if (parsed.components.empty() || parsed.trailingSeparator)
            *filePart = full.size();
        else
            *filePart = full.size() - parsed.components.back().size();
    }
    return ERROR_SUCCESS;
}

std::string GetCurrentDirectory() {
    std::lock_guard<std::mutex> lock(currentLock);
    return currentFolder;
}

DWORD SetCurrentDirectory(std::string_view path) {
    ResolvedPath resolved;
    DWORD error = ResolvePath(path, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    struct stat st;
    if (::stat(resolved.host.c_str(), &st) != 0)
        return ERROR_FILE_NOT_FOUND;
    if (!S_ISDIR(st.st_mode))
        return ERROR_DIRECTORY;
    std::string text = resolved.windows;
    if (text.size() > 3 && text.back() == '\\')
        text.pop_back();
    std::lock_guard<std::mutex> lock(currentLock);
    currentFolder = text;
    return ERROR_SUCCESS;
}

DWORD GetShortPathName(std::string_view path, std::string& shortPath) {
    ResolvedPath resolved;
    DWORD error = ResolvePath(path, resolved);
    if (error != ERROR_SUCCESS)
        return error;
    struct stat st;
    if (::stat(resolved.host.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    shortPath = resolved.windows;
    return ERROR_SUCCESS;
}

void SplitLastComponent(std::string_view path, std::string& folder, std::string& name) {
    std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos) {
        // "C:name" keeps its drive as the folder.
        if (path.size() >= 2 && path[1] == ':') {
            folder = std::string(path.substr(0, 2));
            name = std::string(path.substr(2));
        } else {
            folder.clear();
            name = std::string(path);
        }
        return;
    }
    name = std::string(path.substr(cut + 1));
    bool driveRoot = cut == 2 && path[1] == ':';
    bool top = cut == 0;
    folder = std::string(path.substr(0, (driveRoot || top) ? cut + 1 : cut));
}

DWORD GetDriveType(std::string_view root) {
    std::string text(root);
    if (text.empty()) {
        text = GetCurrentDirectory();
        if (text.size() >= 2 && text[1] == ':')
            text = text.substr(0, 3);
    }
    for (char& c : text)
        if (c == '/')
            c = '\\';
    if (text.size() >= 2 && text[1] == ':' && (text.size() == 2 || (text.size() == 3 && text[2] == '\\'))) {
        auto drive = FindDrive(text[0]);
        return drive ? drive->type : DRIVE_NO_ROOT_DIR;
    }
    if (text.size() > 2 && text[0] == '\\' && text[1] == '\\') {
        // \\server\share with or without its final backslash, and nothing more.
        std::string body = text.substr(2);
        if (!body.empty() && body.back() == '\\')
            body.pop_back();
        std::size_t cut = body.find('\\');
        if (cut == std::string::npos || cut == 0 || body.find('\\', cut + 1) != std::string::npos)
            return DRIVE_NO_ROOT_DIR;
        ResolvedPath resolved;
        if (ResolvePath(text, resolved) != ERROR_SUCCESS)
            return DRIVE_NO_ROOT_DIR;
        return DRIVE_REMOTE;
    }
    return DRIVE_NO_ROOT_DIR;
}

} // namespace Platform
