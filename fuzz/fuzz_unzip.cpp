// The unzip component (Dunzip32.dll's `dunzip`) on arbitrary bytes as a zip
// archive, extracted member by member as the archive wrapper does, into a
// destination that already holds links pointing out of it. Whatever the archive
// says, nothing may appear outside the destination, the links must not be
// followed, and the destination may hold only folders, regular files within the
// per-member limit and the links placed there (or files that replaced them), with
// no temporary file left behind.
#include "dunzip/dunzip_record.h"
#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" int dunzip(void* command);

namespace {

namespace fs = std::filesystem;
using FuzzSupport::Check;

constexpr std::uintmax_t kMaxEntry = 1 << 20; // lowered for the run, so that no input fills the disk

void CheckDestination(const fs::path& destination) {
    const std::string temporary = ".dunzip-" + std::to_string(::getpid()) + "-";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(destination, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            FuzzSupport::Fail("cannot walk the destination", ec.message());
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        // The unzip's own temporaries: ".dunzip-<pid>-<n>.tmp". A member may be
        // named ".dunzip-..." itself; it is created exclusively, so it is harmless.
        Check(!(name.rfind(temporary, 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0),
              "a temporary file was left behind", path.native());
        struct stat st;
        Check(::lstat(path.c_str(), &st) == 0, "an entry vanished while walking", path.native());
        if (S_ISLNK(st.st_mode)) {
            Check(path.parent_path() == destination && (name == "up" || name == "escape"),
                  "a link appeared in the destination", path.native());
            continue;
        }
        Check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "neither a file nor a folder", path.native());
        if (S_ISREG(st.st_mode))
            Check(static_cast<std::uintmax_t>(st.st_size) <= kMaxEntry, "a member over the size limit",
                  path.native());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::MakeRoot("[System]\nFamily=NT\n");
    ::setenv("MORVIK_DUNZIP_MAX_ENTRY", std::to_string(kMaxEntry).c_str(), 1);
    ::setenv("MORVIK_DUNZIP_MAX_TOTAL", std::to_string(4 * kMaxEntry).c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::path work = FuzzSupport::FreshFolder("unzip");
    fs::path zip = work / "package.zip";
    fs::path destination = work / "out";
    fs::path outside = work / "outside";
    fs::create_directories(destination);
    fs::create_directories(outside);
    fs::create_symlink("../outside", destination / "up");
    fs::create_symlink("../outside/file", destination / "escape");
    FuzzSupport::WriteFile(zip, std::string_view(reinterpret_cast<const char*>(data), size));

    unsigned char record[Dunzip::RecordSize];
    Dunzip::FillRecord(record, Dunzip::CommandCount, -1, zip.c_str(), destination.c_str());
    if (dunzip(record) == Dunzip::Success) {
        std::uint32_t count = Dunzip::GetCount(record);
        // Every member, also after one failed: a failure must leave nothing half done.
        for (std::uint32_t i = 0; i < count && i < 64; ++i) {
            Dunzip::FillRecord(record, Dunzip::CommandExtract, static_cast<std::int32_t>(i), zip.c_str(),
                               destination.c_str());
            dunzip(record);
        }
    }

    CheckDestination(destination);
    Check(fs::is_empty(outside), "a member was written outside the destination", outside.native());
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(work)) {
        (void)entry;
        ++entries;
    }
    Check(entries == 3, "something appeared beside the destination", work.native());
    return 0;
}
