// The library loader of the machine. A library is asked for by its Windows name
// ("Sealkit.dll", "C:\Program Files\Morvik\Agent\Dunzip32.dll") and served by the
// shared object of the same base name, lower-cased, with "lib" in front and
// ".so" instead of ".dll" (libsealkit.so, libdunzip32.so).
//
// A name with a folder part is loaded from that folder only. A Windows folder
// ("C:\...", "\\server\share\...") resolves as every Windows path of the machine
// does (ResolvePath, platform/machine/paths.h): on the drive's host folder, which
// machine.ini [Drives] may map anywhere, or below unc/ of the machine root; its
// components found without regard to case; ".." above the root of the drive or
// share and a symbolic link that leads out of it refused. The shared object
// itself is looked for under its name as it is. A folder part that begins with
// a single '/' is a host folder and stands as it is; any other (relative) folder
// part is refused. A bare name is looked for in the folders of $MORVIK_LIBDIR (a
// ':'-separated list of absolute folders), then the install folder, then the
// folder of the running program; never in the process's general library path.
//
// The system libraries KERNEL32.DLL, SHELL32.DLL, ADVAPI32.DLL and IPHLPAPI.DLL
// are no files: they are tables of the platform's own functions behind the same
// loader. Platform files put their functions into these tables with
// RegisterSystemExport.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>

namespace Platform {

struct ModuleObject;
// A loaded library; null when loading failed.
using HMODULE = ModuleObject*;
// The address of an export; cast it to the export's own function type.
using FARPROC = void (*)();

// Load flags. They are accepted for the callers' sake and change nothing: a
// component finds its own dependencies through its run path.
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008u;

// Loads the library (see above). Loading a loaded library again returns the same
// handle and counts one more reference. Null with last error 87 for an empty
// name, 126 when the library is not found (or a folder part is relative or does
// not resolve: no such drive or share, a drive without media, ".." above its
// root, a link out of it), 193 when the file is no loadable library.
HMODULE LoadLibrary(const char* name, DWORD flags = 0);

// Why the calling thread's last LoadLibrary failed, for a person: the folders
// searched for a bare name that was not found ("libsealkit.so is in none of:
// ..."), the name and what stood in its folder's way ("C:\Agent\Plugins\x.dll:
// C:\Agent\Plugins\ leads through a symbolic link out of drive C:, which is
// refused"), or the dynamic loader's own text (dlerror) for a file that did not
// load.
// Empty after a successful load.
std::string LoadLibraryFailure();

// The address of the export of that name (compared with case), null with last
// error 127 when the library does not export it, 6 for a handle that is not a
// loaded library. Only the library's own exports count, not those of the
// libraries it depends on.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Drops one reference; the library is unloaded with the last one. The system
// tables stay. False with last error 6 for a handle that is not a loaded library.
bool FreeLibrary(HMODULE module);

// The shared-object file name for a library name: the base name (after the
// last '\' or '/'), lower-cased, without its ".dll", between "lib" and ".so".
// "Sealkit.dll" -> "libsealkit.so". Empty for an empty base name.
std::string SharedObjectName(std::string_view libraryName);

// The canonical name of the system table for a library name ("kernel32",
// "Kernel32.dll", "C:\WINDOWS\SYSTEM32\KERNEL32.DLL" -> "KERNEL32.DLL"); empty
// for a name that is no system library.
std::string SystemLibraryName(std::string_view libraryName);

// Puts a function into a system table (module: any spelling that
// SystemLibraryName accepts). When available is given, the export exists only
// while it returns true (exports that depend on the machine's family). A second
// registration of a name replaces the first. False for a module that is no
// system library or a missing name or function.
bool RegisterSystemExport(std::string_view module, const char* name, FARPROC function,
                          bool (*available)() = nullptr);

} // namespace Platform
