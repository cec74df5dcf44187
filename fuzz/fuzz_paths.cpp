// Windows path resolution with hostile paths and links, inside a throw-away
// machine root. The root has drives C: and D: below it, a removable E: in a host
// folder of its own and a share \\server\share, and drive C: holds links of every
// kind: out of the drive by absolute and relative targets, to the other drive,
// dangling ones, a loop, and harmless ones. The input may place one more link of
// its own (any target) in a folder of C: or of the share, then names a path.
//
// Whenever a path resolves, its host path must lie below the drive's folder, and
// so must the place that opening or creating it would reach: every link on the
// way followed to its end, dangling links included (creating a file through a
// dangling link makes its target). The full Windows form must be the one
// GetFullPathName gives.
#include "platform/machine/paths.h"
#include "support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using FuzzSupport::Check;

fs::path root;

bool Beneath(const fs::path& path, const fs::path& base) {
    const std::string& p = path.native();
    const std::string& b = base.native();
    return p.compare(0, b.size(), b) == 0 && (p.size() == b.size() || p[b.size()] == '/');
}

// Where opening (or creating) the host path lands: each component looked up in
// turn, every link replaced by its target, a missing component taken as named.
// Empty when a chain of links does not end (the open would fail).
fs::path Landing(const fs::path& path) {
    std::deque<std::string> rest;
    for (const auto& part : path.relative_path())
        rest.push_back(part.string());
    fs::path at = "/";
    int links = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        fs::path next = at / part;
        struct stat st;
        if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return {};
            char target[4096];
            ssize_t length = ::readlink(next.c_str(), target, sizeof target);
            if (length <= 0)
                return {};
            fs::path link(std::string(target, static_cast<std::size_t>(length)));
            if (link.is_absolute())
                at = "/";
            std::deque<std::string> parts;
            for (const auto& piece : link.relative_path())
                parts.push_back(piece.string());
            rest.insert(rest.begin(), parts.begin(), parts.end());
            continue;
        }
        at = next;
    }
    return at;
}

void Link(const std::string& target, const fs::path& at) {
    std::error_code ec;
    fs::create_symlink(target, at, ec);
}

const char* const kLinkFolders[] = {"drives/c/Data", "drives/c", "drives/c/Data/Deep/Deeper",
                                    "unc/server/share"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string machine = "[System]\nFamily=NT\nMajor=5\nMinor=1\n[Drives]\nC=fixed\nD=fixed\n";
    root = FuzzSupport::MakeRoot(machine);
    FuzzSupport::WriteFile(root / "machine.ini", machine + "E=removable:" + (root / "stick").string() + "\n");
    for (const char* folder : {"drives/c/Windows/System32", "drives/c/Data/Deep/Deeper", "drives/c/DATA2",
                               "drives/d/Other", "stick/Files", "unc/server/share/Docs", "secret"})
        fs::create_directories(root / folder);
    FuzzSupport::WriteFile(root / "drives/c/Data/file.txt", "x");
    FuzzSupport::WriteFile(root / "secret/file.txt", "secret");
    fs::path data = root / "drives/c/Data";
    Link("/etc", data / "ToEtc");
    Link("../..", data / "Up");
    Link("../../../secret", data / "Secret");
    Link((root / "drives/d").string(), data / "ToD");
    Link("../Windows", data / "Inside");
    Link("Inside/../../../secret", data / "Through");
    Link("Loop", data / "Loop");
    Link("PingA", data / "PingB");
    Link("PingB", data / "PingA");
    Link((root / "secret/new.txt").string(), data / "Dangling");
    Link("../../../secret/newdir/new.txt", data / "DanglingDeep");
    Link("missing.txt", data / "DanglingInside");
    Link("Dangling", data / "ToDangling");
    Link("../../../../..", root / "unc/server/share/Out");
    Link("Docs", root / "unc/server/share/Inside");
    Link("/", root / "stick/Root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    bool wildcards = input.ConsumeBool();
    bool placeLink = input.ConsumeBool();
    fs::path placed;
    if (placeLink) {
        placed = root /
                 kLinkFolders[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kLinkFolders) - 1)] /
                 "Fz";
        std::string target = input.ConsumeRandomLengthString(64).c_str();
        if (!target.empty())
            Link(target, placed);
    }
    std::string path = input.ConsumeRemainingBytesAsString();

    Platform::ResolvedPath resolved;
    Platform::DWORD error = Platform::ResolvePath(path, resolved, wildcards);
    std::string full;
    Platform::DWORD fullError = Platform::GetFullPathName(path, full);
    if (error == 0) {
        Check(fullError == 0 && full == resolved.windows, "the Windows form is not GetFullPathName's",
              path + " -> " + resolved.windows + " / " + full);
        Check(resolved.base.is_absolute() && Beneath(resolved.host, resolved.base),
              "the host path is not below the drive", path + " -> " + resolved.host.native());
        for (const auto& part : resolved.host)
            Check(part != "." && part != "..", "the host path has dot components", resolved.host.native());
        fs::path landing = Landing(resolved.host);
        Check(landing.empty() || Beneath(landing, resolved.base), "the path leads out of the drive",
              path + " -> " + resolved.host.native() + " -> " + landing.native());
    }
    if (placeLink) {
        std::error_code ec;
        fs::remove(placed, ec);
    }
    return 0;
}
