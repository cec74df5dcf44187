#include "platform/loader/library.h"

#include "platform/base/errors.h"
#include "platform/base/text.h"
#include "platform/loader/system_tables.h"
#include "platform/machine/drives.h"
#include "platform/machine/paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <link.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Platform {

struct ModuleObject {
    struct Export {
        FARPROC function = nullptr;
        bool (*available)() = nullptr;
    };

    // A loaded shared object.
    void* dl = nullptr;
    int references = 0;
    // A system table.
    const char* systemName = nullptr;
    std::map<std::string, Export> exports;
};

namespace {

constexpr std::array<const char*, 4> kSystemLibraries = {"KERNEL32.DLL", "SHELL32.DLL", "ADVAPI32.DLL",
                                                         "IPHLPAPI.DLL"};

struct LoaderState {
    std::mutex mutex;
    std::array<ModuleObject, kSystemLibraries.size()> systemTables;
    std::map<void*, ModuleObject*> loaded; // by dlopen handle
    std::set<const ModuleObject*> live;    // the same modules, to check a handle without touching it

    LoaderState() {
        for (std::size_t i = 0; i < kSystemLibraries.size(); ++i)
            systemTables[i].systemName = kSystemLibraries[i];
    }

    ModuleObject* SystemTable(std::string_view canonical) {
        for (auto& table : systemTables)
            if (canonical == table.systemName)
                return &table;
        return nullptr;
    }

    bool IsSystemTable(const ModuleObject* module) const {
        std::less<const ModuleObject*> before;
        return !before(module, systemTables.data()) &&
               before(module, systemTables.data() + systemTables.size());
    }

    bool IsLoaded(const ModuleObject* module) const { return live.count(module) != 0; }
};

// Never destroyed: libraries may be freed from static destructors of other files.
LoaderState& State() {
    static auto* state = new LoaderState;
    return *state;
}

// The platform's own exports, put into the tables once, before the first look
// into a table, and never under the loader's lock.
void RegisterBuiltinExports() {
    static std::once_flag once;
    std::call_once(once, [] { RegisterPlatformExports(); });
}

thread_local std::string lastFailure;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

using Text::EqualsNoCase;

std::string_view BaseName(std::string_view name) {
    auto slash = std::find_if(name.rbegin(), name.rend(), IsSeparator);
    return name.substr(static_cast<std::size_t>(name.rend() - slash));
}

// The base name without a ".dll" (any case) or a bare trailing period.
std::string_view Stem(std::string_view base) {
    if (base.size() >= 4 && EqualsNoCase(base.substr(base.size() - 4), ".dll"))
        return base.substr(0, base.size() - 4);
    if (!base.empty() && base.back() == '.')
        return base.substr(0, base.size() - 1);
    return base;
}

// The drive or share a Windows path lies on, as a person names it: "drive C:",
// "share \\server\share".
std::string DriveOf(const ResolvedPath& resolved, std::string_view windows) {
    if (resolved.drive != 0)
        return std::string("drive ") + resolved.drive + ":";
    std::string full;
    if (GetFullPathName(windows, full) == ERROR_SUCCESS && full.size() > 2) {
        std::size_t server = full.find('\\', 2);
        std::size_t share = server == std::string::npos ? server : full.find('\\', server + 1);
        return "share " + full.substr(0, share);
    }
    return "its drive";
}

// Why a Windows path did not resolve, for a person.
std::string WhyNotResolved(std::string_view windows, DWORD error, const ResolvedPath& resolved) {
    std::string path(windows);
    std::string full;
    switch (error) {
    case ERROR_PATH_NOT_FOUND:
        return "no drive " + path.substr(0, 2) + " on this machine (machine.ini [Drives] names its drives)";
    case ERROR_NOT_READY: {
        std::string why = "drive " + path.substr(0, 2) + " is not ready";
        if (auto drive = FindDrive(path[0]))
            why += " (its host folder " + drive->folder.string() + " is missing)";
        return why;
    }
    case ERROR_ACCESS_DENIED:
        if (GetFullPathName(windows, full) != ERROR_SUCCESS)
            return path + " climbs above the root of its drive or share";
        return path + " leads through a symbolic link out of " + DriveOf(resolved, windows) +
               ", which is refused";
    case ERROR_BAD_NETPATH:
        return "no server of " + path + " on this machine (unc/<server> below the machine root)";
    case ERROR_BAD_NET_NAME:
        return "no share of " + path + " on this machine (unc/<server>/<share> below the machine root)";
    case ERROR_INVALID_NAME:
        return path + " is no valid Windows path";
    default:
        return path + " cannot be resolved (error " + std::to_string(error) + ")";
    }
}

// A Windows folder part must be full ("X:\..." or "\\server\share\..."): any
// other would depend on the current folder.
bool IsFullWindowsFolder(std::string_view folder) {
    if (folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':')
        return IsSeparator(folder[2]);
    return folder.size() >= 2 && IsSeparator(folder[0]) && IsSeparator(folder[1]);
}

// The host path of a library named with a Windows folder, resolved as every
// Windows path of the machine is (platform/machine/paths.h): the folder found
// without regard to case on its drive or share, ".." never above its root, a
// link out of it refused. The file itself is the shared-object name as it is.
// Nothing, with the reason in why, when there is no such library.
std::optional<fs::path> WindowsLibrary(std::string_view folder, const std::string& file, std::string& why) {
    if (!IsFullWindowsFolder(folder)) {
        why = "the folder " + std::string(folder) + " is relative; a library is loaded from a full path only";
        return std::nullopt;
    }
    ResolvedPath resolved;
    if (DWORD error = ResolvePath(folder, resolved); error != ERROR_SUCCESS) {
        why = WhyNotResolved(folder, error, resolved);
        return std::nullopt;
    }
    struct stat st;
    if (::stat(resolved.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "no folder " + resolved.windows + " (" + resolved.host.string() + ")";
        return std::nullopt;
    }
    std::string windows = resolved.windows;
    if (windows.back() != '\\')
        windows += '\\';
    windows += file;
    if (::lstat((resolved.host / file).c_str(), &st) != 0) {
        why = "no " + file + " in " + resolved.windows + " (" + resolved.host.string() + ")";
        return std::nullopt;
    }
    ResolvedPath library;
    if (DWORD error = ResolvePath(windows, library); error != ERROR_SUCCESS) {
        why = WhyNotResolved(windows, error, library);
        return std::nullopt;
    }
    std::error_code ec;
    if (library.isShareLevel || !fs::is_regular_file(library.host, ec)) {
        why = windows + " is no file";
        return std::nullopt;
    }
    return library.host;
}

fs::path ProgramFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The folders a bare name is looked for in, in order.
std::vector<fs::path> SearchFolders() {
    std::vector<fs::path> folders;
    if (const char* list = std::getenv("MORVIK_LIBDIR")) {
        std::string_view rest(list);
        while (true) {
            std::size_t colon = rest.find(':');
            fs::path entry(std::string(rest.substr(0, colon)));
            // Relative entries would depend on the current folder: skipped.
            if (entry.is_absolute())
                folders.push_back(entry);
            if (colon == std::string_view::npos)
                break;
            rest = rest.substr(colon + 1);
        }
    }
#ifdef MORVIK_INSTALL_LIBDIR
    folders.emplace_back(MORVIK_INSTALL_LIBDIR);
#endif
    if (auto program = ProgramFolder(); !program.empty())
        folders.push_back(program);
    return folders;
}

// The host path of the library, or nothing with the reason in why.
std::optional<fs::path> FindLibrary(std::string_view name, std::string& why) {
    std::string file = SharedObjectName(name);
    std::string_view base = BaseName(name);
    std::error_code ec;
    if (base.size() == name.size()) {
        std::string folders;
        for (const auto& folder : SearchFolders()) {
            if (fs::is_regular_file(folder / file, ec))
                return folder / file;
            folders += (folders.empty() ? "" : ", ") + folder.string();
        }
        why = file + " is in none of: " + (folders.empty() ? std::string("(no folder)") : folders) +
              " (MORVIK_LIBDIR names the folders of the components)";
        return std::nullopt;
    }
    std::string_view folder = name.substr(0, name.size() - base.size());
    // A host folder ("/opt/agent/") stands as it is.
    if (folder.front() == '/' && (folder.size() < 2 || folder[1] != '/')) {
        if (fs::is_regular_file(fs::path(folder) / file, ec))
            return fs::path(folder) / file;
        why = std::string(name) + ": no " + file + " in the host folder " + std::string(folder);
        return std::nullopt;
    }
    auto found = WindowsLibrary(folder, file, why);
    if (!found)
        why = std::string(name) + ": " + why;
    return found;
}

// True when the symbol lies in the module itself rather than in one of the
// libraries it depends on.
bool DefinedIn(void* dl, void* symbol) {
    link_map* own = nullptr;
    link_map* found = nullptr;
    Dl_info info{};
    if (dlinfo(dl, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0)
        return false;
    return own == found;
}

} // namespace

std::string SharedObjectName(std::string_view libraryName) {
    std::string_view stem = Stem(BaseName(libraryName));
    if (stem.empty())
        return {};
    std::string file = "lib";
    for (char c : stem)
        file += Text::Lower(c);
    return file + ".so";
}

std::string SystemLibraryName(std::string_view libraryName) {
    std::string_view stem = Stem(BaseName(libraryName));
    for (const char* system : kSystemLibraries) {
        std::string_view known(system);
        if (EqualsNoCase(stem, known.substr(0, known.size() - 4)))
            return system;
    }
    return {};
}

bool RegisterSystemExport(std::string_view module, const char* name, FARPROC function, bool (*available)()) {
    std::string canonical = SystemLibraryName(module);
    if (canonical.empty() || name == nullptr || *name == '\0' || function == nullptr)
        return false;
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.SystemTable(canonical)->exports[name] = {function, available};
    return true;
}

HMODULE LoadLibrary(const char* name, DWORD /*flags*/) {
    if (name == nullptr || *name == '\0' || SharedObjectName(name).empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The system libraries are always there and never files, whatever folder
    // the name carries: no file can stand in for them.
    if (std::string system = SystemLibraryName(name); !system.empty()) {
        RegisterBuiltinExports();
        auto& state = State();
        std::lock_guard lock(state.mutex);
        return state.SystemTable(system);
    }
    std::string why;
    auto path = FindLibrary(name, why);
    if (!path) {
        lastFailure = why;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* dl = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* why = dlerror();
        lastFailure = why != nullptr ? why : path->string() + ": cannot be loaded";
        bool badImage = why != nullptr && (std::strstr(why, "invalid ELF header") != nullptr ||
                                           std::strstr(why, "file too short") != nullptr ||
                                           std::strstr(why, "wrong ELF class") != nullptr);
        SetLastError(badImage ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    lastFailure.clear();
    auto& state = State();
    std::lock_guard lock(state.mutex);
    auto [it, fresh] = state.loaded.try_emplace(dl, nullptr);
    if (fresh) {
        it->second = new ModuleObject;
        it->second->dl = dl;
        state.live.insert(it->second);
    } else {
        dlclose(dl); // the module already holds one reference of its own
    }
    ++it->second->references;
    return it->second;
}

std::string LoadLibraryFailure() {
    return lastFailure;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto& state = State();
    if (state.IsSystemTable(module)) {
        RegisterBuiltinExports();
        ModuleObject::Export found;
        {
            std::lock_guard lock(state.mutex);
            auto it = module->exports.find(name);
            if (it != module->exports.end())
                found = it->second;
        }
        if (found.function == nullptr || (found.available != nullptr && !found.available())) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return found.function;
    }
    std::lock_guard lock(state.mutex);
    if (!state.IsLoaded(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(module->dl, name);
    if (symbol == nullptr || !DefinedIn(module->dl, symbol)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

bool FreeLibrary(HMODULE module) {
    auto& state = State();
    if (state.IsSystemTable(module))
        return true;
    std::lock_guard lock(state.mutex);
    if (!state.IsLoaded(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (--module->references == 0) {
        state.loaded.erase(module->dl);
        state.live.erase(module);
        dlclose(module->dl);
        delete module;
    }
    return true;
}

} // namespace Platform
