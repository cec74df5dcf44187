// rulesctl init: lays out a fresh machine root as the agent's installer would:
// the machine's facts, its secrets, drive C: with its folders, the setup
// registry keys, DIDazu.ini and the agent folder.
#include "command.h"

#include "agent/layout.h"
#include "agent/products.h"
#include "common/ini.h"
#include "common/registry.h"
#include "common/strings.h"
#include "inetmib1/address_list.h"
#include "ipc/pipe_library.h"
#include "platform/base/atomic_file.h"
#include "platform/base/errors.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "platform/files/folders.h"
#include "platform/loader/version_resource.h"
#include "platform/machine/os_version.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"
#include "platform/machine/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp = R"HELP(init - lay out a fresh machine root

  rulesctl init [--root DIR] [--family NT|9x] [--computer NAME]
                [--addresses A,B,...] [--force]
  rulesctl init [--root DIR] --repair
      Lays out the machine root as the agent's installer would and prints
      what it made:
        machine.ini     [System] Family, Major, Minor, ComputerName;
                        [Drives] C=fixed; [Paths] Exe (the agent's program,
                        C:\Program Files\Morvik\Rules.exe); [Network] Addresses
                        (only with --addresses); [Security] UsersGroup=users
        secrets.ini     mode 0600: a new random cipher key, archive password
                        and driver password (20 characters; never shown)
        drives/c        drive C: with the Windows, system, temporary, program
                        and profile folders; on the 9x family CONTROL.INI in
                        the Windows folder (kept when it is there)
        registry.db     HKLM\Software\Morvik\Setup: Path (the agent's data
                        folder), Logs (the agent folder) and Products (the
                        rules module's bit); HKCR: the pipe library's classes
                        IPC.Pipe and IPC.MultiPipeServer (IpcLib.dll)
        DIDazu.ini      C:\WINDOWS\DIDazu.ini, section SUITE: Path, Logs and
                        Product (the rules module's code)
        the agent folder, root's alone (the group "users" gets nothing of the
                        root but the sockets it may reach)
        the program closer C:\WINDOWS\Haltapp.exe (from beside rulesctl)
        the policy definitions C:\Program Files\Morvik\Policies.rls (from
                        share/morvik/Policies.rls of the build or of the
                        installation, made from examples/policies)

      --root DIR        the machine root (as the global option; made if missing)
      --family NT|9x    the system family; NT is version 10.0, 9x is 4.10.
                        Default NT.
      --computer NAME   the computer name: 1 to 15 letters, digits, "-" or "_".
                        Default: the host's name, upper case.
      --addresses A,B   the machine's IPv4 addresses, separated by commas:
                        each four decimal numbers of 0 to 255 without leading
                        zeros (10.0.0.5, not 010.0.0.5), optionally with "/bits"
                        (0 to 32) for the netmask; the MIB agent reads them with
                        the same rules. Without it the MIB agent reports the
                        host's own interfaces.
      --force           lay out a root that is already laid out: every file
                        above is written again, except secrets.ini, which is
                        kept (a new cipher key would make the saved settings
                        unreadable). Every fact of machine.ini that is not
                        given again is kept: family (with its version),
                        computer name, addresses, drives, paths, users group,
                        drivers and any other entry. When the family changes,
                        the folders of drive C: that only the old family has
                        are removed where they are empty (those holding files
                        are kept and named), so that no 9x folder is left
                        beside the NT ones or the other way round.

      --repair          lays nothing out: makes an existing root the agent's
                        own again (as the agent does at each start) and says
                        what it changed, one line each, nothing when all was
                        right: every folder and file owned by root and
                        writable by root alone, secrets.ini, the registry,
                        the lock files and the agent's own files owner-only
                        (0600), mutexes/ 0700, the access entry an earlier
                        version gave the group "users" on the agent folder
                        removed. Ends with code 1 when the root is not laid
                        out. Every init ends with the same repair.

      A root that already holds machine.ini, secrets.ini or registry.db is left
      unchanged without --force, and the command ends with code 1.

  Examples:
      rulesctl init --root /tmp/ws1 --computer WS1 --addresses 10.0.0.5
      rulesctl --root /tmp/ws9x init --family 9x --force
      rulesctl --root /var/lib/morvik init --repair
)HELP";

// The options as given; an empty optional was not given.
struct Given {
    std::string root;
    std::optional<std::string> family;
    std::optional<std::string> computer;
    std::optional<std::string> addresses;
    bool force = false;
    bool repair = false;
};

// The facts to write.
struct Options {
    // False until --family or, on a forced run, the existing machine.ini says otherwise, so a
    // fresh root is of the NT family.
    bool nineX = false;
    // Check leaves it empty when no name was given. RunInit then fills it from the existing file
    // or, failing that, from the host's name.
    std::string computer;
    std::vector<std::string> addresses;
    bool force = false;
    // machine.ini as it was (with --force), null for a fresh root.
    std::shared_ptr<const Platform::ProfileView> existing;
    // Tells "NT was asked for" from "nothing was asked for", since nineX is false in both cases.
    // MachineIni keeps the old version numbers only in the second case.
    bool familyGiven = false;
};

// Used only when machine.ini names no program yet; an Exe entry already there wins.
constexpr const char* kExePath = "C:\\Program Files\\Morvik\\Rules.exe";
constexpr const char* kUsersGroup = "users";
// The length limit of a NetBIOS computer name, applied both to a name given and to one taken from
// the host.
constexpr std::size_t kMaxComputerName = 15;

bool IsNameCharacter(char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 can have.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

bool IsComputerName(const std::string& name) {
    if (name.empty() || name.size() > kMaxComputerName)
        return false;
    for (char c : name)
        if (!IsNameCharacter(c))
            return false;
    return true;
}

// The host's name as a computer name: up to the first dot, upper case, other
// characters as "-", at most 15 characters.
std::string DefaultComputerName() {
    // The zeroed buffer and the size less one keep the text terminated even when the host's name
    // is cut short.
    char host[256] = {};
    std::string name;
    if (::gethostname(host, sizeof(host) - 1) == 0)
        name = host;
    // Without a dot, find returns npos and the whole name stays. With one,
    // "build-server-number7.lan" is cut to "build-server-number7", then to 15 characters, and ends
    // as "BUILD-SERVER-NU" after the loop below.
    name = name.substr(0, name.find('.')).substr(0, kMaxComputerName);
    for (char& c : name)
        c = IsNameCharacter(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '-';
    // Reached with an empty name when gethostname fails or the host's name starts with a dot.
    return name.empty() ? std::string("WORKSTATION") : name;
}

// Checks the options given; 0 or the usage error's exit code (after printing it).
int Check(const Given& given, Options& options) {
    // The first bad option ends the check with its usage error. RunInit calls this before it
    // touches the environment or the disk, so bad usage changes nothing.
    if (given.family) {
        if (!Common::EqualsNoCase(*given.family, "NT") && !Common::EqualsNoCase(*given.family, "9x"))
            return Fail(kExitUsage, "--family " + *given.family + ": the family is NT or 9x");
        options.nineX = Common::EqualsNoCase(*given.family, "9x");
        options.familyGiven = true;
    }
    if (given.computer) {
        if (!IsComputerName(*given.computer))
            return Fail(kExitUsage, "--computer " + *given.computer +
                                        ": a computer name is 1 to 15 letters, digits, '-' or '_'");
        options.computer = *given.computer;
    }
    if (given.addresses) {
        // Each address is stored as it was typed, with its "/bits" if any; the parser is used here
        // only to accept or reject it.
        for (const std::string& address : InetMib1::SplitAddressList(*given.addresses)) {
            if (!InetMib1::ParseAddressEntry(address, nullptr))
                return Fail(kExitUsage, "--addresses: " + address +
                                            " is not an IPv4 address (four numbers of 0 to 255 without "
                                            "leading zeros, as 10.0.0.5, optionally /0 to /32)");
            options.addresses.push_back(address);
        }
        // Catches a list in which the splitter found no entry at all, which would otherwise look
        // as if --addresses had not been given.
        if (options.addresses.empty())
            return Fail(kExitUsage, "--addresses needs a list of IPv4 addresses, as 10.0.0.5,10.0.1.7/16");
    }
    options.force = given.force;
    return kExitOk;
}

// Writes the file in one step with its final mode: no reader ever sees a
// partial file or a wider mode.
void WriteFileAtomically(const fs::path& path, const std::string& text, mode_t mode) {
    // The error code becomes an exception, which RunInit does not catch; it leaves the command by
    // that way instead of through Fail.
    const Platform::DWORD error = Platform::ReplaceFileAtomically(path, text, mode);
    if (error != Platform::ERROR_SUCCESS)
        throw std::runtime_error("cannot write " + path.string() + ": " + Platform::SystemMessage(error) +
                                 " (" + std::to_string(error) + ")");
}

// count characters drawn uniformly from the alphabet with the system's random source.
std::string RandomText(std::size_t count, std::string_view alphabet) {
    // Bytes at or above the largest multiple of the alphabet's size are drawn again.
    const unsigned limit = 256 / alphabet.size() * alphabet.size();
    std::string text;
    unsigned char pool[64];
    // One pool may not be enough, as some bytes can be rejected, so new pools are drawn until the
    // text is full. The alphabet must not be empty, because its size is a divisor above.
    while (text.size() < count) {
        if (Platform::RandomBytes(pool, sizeof pool) != Platform::ERROR_SUCCESS)
            throw std::runtime_error("the system's random source failed");
        // With 36 characters the limit is 7 * 36 = 252: byte 251 gives index 35, the last
        // character, while 252 to 255 are dropped. Keeping those would make the first four
        // characters more likely than the others. With 16 characters the limit is 256 and no byte
        // is dropped.
        for (unsigned char c : pool)
            if (c < limit && text.size() < count)
                text += alphabet[c % alphabet.size()];
    }
    return text;
}

// An existing value of machine.ini, empty when there is none.
std::string Existing(const Options& options, const char* section, const char* key) {
    // The caller can't tell a missing entry from one with an empty value; MachineIni replaces both
    // with its default.
    std::string value;
    if (options.existing != nullptr)
        options.existing->Value(section, key, value);
    return value;
}

// The lines of a section: the entries given first (in their order), then every
// other entry the existing file holds (when laid out again), in its order.
std::string Section(const Options& options, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "[" + name + "]\n";
    for (const auto& [key, value] : entries)
        text += key + "=" + value + "\n";
    // With the entry C=fixed given and C=fixed, D=cdrom in the old file, the result is C=fixed,
    // then D=cdrom. The old C is skipped because its key was already written.
    if (options.existing != nullptr)
        for (const Platform::ProfileEntry& entry : options.existing->Entries(name)) {
            // Keys are compared without regard to case, so an old "computername" does not come
            // back as a second entry beside the new ComputerName.
            bool given = std::any_of(entries.begin(), entries.end(),
                                     [&](const auto& e) { return Common::EqualsNoCase(e.first, entry.key); });
            if (!given)
                text += entry.key + "=" + entry.value + "\n";
        }
    return text + "\n";
}

std::string MachineIni(const Options& options) {
    std::string text = "; The facts of this machine, as rulesctl init laid them out.\n";
    // The defaults are 4.10 for the 9x family and 10.0 for NT; they also fill in whichever half of
    // a kept version is missing.
    std::string major = options.nineX ? "4" : "10", minor = options.nineX ? "10" : "0";
    // Naming the family resets the version even if the family stays the same: a file with NT 6.1
    // keeps 6.1 on a plain --force run, but gets 10.0 with "--family NT --force".
    if (!options.familyGiven && options.existing != nullptr) {
        // The family is kept, and with it the version the file gives.
        std::string oldMajor = Existing(options, "System", "Major"),
                    oldMinor = Existing(options, "System", "Minor");
        major = oldMajor.empty() ? major : oldMajor;
        minor = oldMinor.empty() ? minor : oldMinor;
    }
    text += Section(options, "System",
                    {{"Family", options.nineX ? "9x" : "NT"},
                     {"Major", major},
                     {"Minor", minor},
                     {"ComputerName", options.computer}});
    // No option sets the drive, the program's path or the users group, so for these three the
    // existing value comes first and the default serves only where there is none.
    std::string drive = Existing(options, "Drives", "C");
    text += Section(options, "Drives", {{"C", drive.empty() ? "fixed" : drive}});
    std::string exe = Existing(options, "Paths", "Exe");
    text += Section(options, "Paths", {{"Exe", exe.empty() ? kExePath : exe}});
    // New addresses replace the old list as a whole. Otherwise an existing Network section is
    // carried over, and without one the section is left out, which makes the MIB agent report the
    // host's own interfaces.
    if (!options.addresses.empty()) {
        std::string list;
        for (std::size_t i = 0; i < options.addresses.size(); ++i)
            list += (i > 0 ? "," : "") + options.addresses[i];
        text += Section(options, "Network", {{"Addresses", list}});
    } else if (options.existing != nullptr && !options.existing->Entries("Network").empty()) {
        text += Section(options, "Network", {});
    }
    std::string group = Existing(options, "Security", "UsersGroup");
    text += Section(options, "Security", {{"UsersGroup", group.empty() ? kUsersGroup : group}});
    // Sections other than the five handled above are copied entry by entry after them. Any new
    // section this function writes itself must also join the list of known names, or a forced run
    // would write it twice.
    if (options.existing != nullptr)
        for (const std::string& name : options.existing->Sections()) {
            bool written = false;
            for (const char* known : {"System", "Drives", "Paths", "Network", "Security"})
                written = written || Common::EqualsNoCase(name, known);
            if (!written)
                text += Section(options, name, {});
        }
    return text;
}

// Every call draws new secrets, so RunInit calls it only when secrets.ini is missing. The cipher
// key is 64 hexadecimal digits, which spell 32 bytes.
std::string SecretsIni() {
    constexpr std::string_view kLettersAndDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
    return "; The secrets of this machine: keep this file private (mode 0600).\n[Secrets]\nCipherKey=" +
           RandomText(64, Platform::Text::kHexDigits) +
           "\nArchivePassword=" + RandomText(46, kLettersAndDigits) +
           "\nDriverPassword=" + RandomText(20, kLettersAndDigits) + "\n";
}

// The host folders of the machine's folders of drive C: for the facts loaded now.
std::vector<fs::path> HostMachineFolders() {
    // The result depends on the facts loaded at the time of the call. RunInit uses this by calling
    // it once before machine.ini is replaced and once after the reload, to get the old and the new
    // family's folders.
    std::vector<fs::path> folders;
    for (const std::string& folder : Platform::MachineFolders()) {
        Platform::ResolvedPath resolved;
        // A folder that does not resolve to a host path is left out. The others are normalised as
        // text, because RemoveOldFamilyFolders looks them up by comparing paths.
        if (Platform::ResolvePath(folder, resolved) == 0)
            folders.push_back(resolved.host.lexically_normal());
    }
    return folders;
}

// Removes the folders of the old family that the new one does not have, with
// their parents, where they are empty; returns those that hold files.
std::vector<fs::path> RemoveOldFamilyFolders(const std::vector<fs::path>& oldFolders,
                                             const std::vector<fs::path>& newFolders, const fs::path& drive) {
    // Holds each new folder and its parents below the drive, so that the climb below stops at the
    // first folder that the new family still needs.
    std::set<fs::path> keep;
    for (fs::path folder : newFolders)
        for (; !folder.empty() && folder != drive && folder != folder.parent_path();
             folder = folder.parent_path())
            keep.insert(folder);
    std::vector<fs::path> stale(oldFolders.begin(), oldFolders.end());
    // Longer paths come first, so a folder inside another is tried before the one that holds it;
    // the outer folder could not be removed while the inner one is still there.
    std::sort(stale.begin(), stale.end(),
              [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
    std::vector<fs::path> left;
    for (fs::path folder : stale) {
        // Climbs from the old folder towards the drive and ends at the drive itself or at a kept
        // folder. The length test is what keeps the drive's own folder from being removed.
        for (bool first = true; folder.string().size() > drive.string().size() && keep.count(folder) == 0;
             folder = folder.parent_path(), first = false) {
            std::error_code ec;
            // A folder that is already gone, perhaps removed on the climb from a deeper one, is
            // passed over, and the climb goes on with its parent.
            if (!fs::exists(folder, ec))
                continue;
            // fs::remove takes a directory only when it is empty, so files are never deleted with
            // it. A failure ends this climb, since the parents then are not empty either.
            if (!fs::remove(folder, ec)) {
                // Only the old folder itself is reported. A parent that can't be removed is left
                // without a word, as it may hold things that were never part of the old layout.
                if (first)
                    left.push_back(folder);
                break;
            }
        }
    }
    return left;
}

// The repair of the root laid out now; prints one line per change.
void RepairRoot() {
    const std::vector<std::string> changes = Rules::RepairInstallation();
    if (changes.empty()) {
        std::cout << "  modes             every folder and file as it should be\n";
        return;
    }
    for (const std::string& change : changes)
        std::cout << "  repaired          " << change << "\n";
}

int RunRepair(const Given& given) {
    if (given.family || given.computer || given.addresses || given.force)
        return Fail(kExitUsage, "--repair lays nothing out: it takes no other option but --root");
    if (!given.root.empty())
        setenv("MORVIK_ROOT", given.root.c_str(), 1);
    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    if (!fs::exists(root / "machine.ini", ec))
        return Fail(kExitFailed,
                    "the machine root " + root.string() +
                        " is not laid out (no machine.ini); nothing changed. Run rulesctl init.");
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();
    Rules::InitAgentFolder();
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    std::cout << "Machine root " << root.string() << ":\n";
    RepairRoot();
    return kExitOk;
}

int RunInit(const Given& given) {
    // Whatever is made from here on is never writable by group or others, whatever
    // umask rulesctl was started with.
    ::umask(::umask(022) | 022);
    if (given.repair)
        return RunRepair(given);
    Options options;
    if (int code = Check(given, options); code != kExitOk)
        return code;
    if (!given.root.empty())
        setenv("MORVIK_ROOT", given.root.c_str(), 1);

    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    for (const char* name : {"machine.ini", "secrets.ini", "registry.db"}) {
        if (fs::exists(root / name, ec) && !options.force)
            return Fail(kExitFailed, "the machine root " + root.string() + " is already laid out (" + name +
                                         " exists); nothing changed. Run with --force to lay it out again.");
    }
    if (!fs::create_directories(root, ec) && ec)
        return Fail(kExitFailed, "cannot make the machine root " + root.string() + ": " + ec.message());
    if (!fs::is_directory(root, ec))
        return Fail(kExitFailed, "cannot make the machine root " + root.string() + ": " +
                                     (ec ? ec.message() : std::string("it exists and is not a folder")));

    // Laid out again: what is not given again is kept.
    std::vector<fs::path> oldFolders;
    bool oldNineX = false;
    if (options.force && fs::exists(root / "machine.ini", ec)) {
        Platform::DWORD error = 0;
        // As written: the settings of a file it includes stay there.
        options.existing = Platform::LoadProfileFileAsWritten(root / "machine.ini", &error);
        if (options.existing == nullptr)
            return Fail(kExitFailed, "cannot read " + (root / "machine.ini").string() + ": " +
                                         Platform::SystemMessage(error) + " (" + std::to_string(error) + ")");
        oldNineX = Common::EqualsNoCase(Existing(options, "System", "Family"), "9x");
        if (!options.familyGiven)
            options.nineX = oldNineX;
        if (!given.computer)
            options.computer = Existing(options, "System", "ComputerName");
        Platform::ReloadMachineFacts();
        oldFolders = HostMachineFolders();
    }
    if (options.computer.empty())
        options.computer = DefaultComputerName();

    std::cout << "Machine root " << root.string() << ":\n";
    WriteFileAtomically(root / "machine.ini", MachineIni(options), 0644);
    std::string addresses;
    if (auto written = Platform::LoadProfileFile(root / "machine.ini"))
        written->Value("Network", "Addresses", addresses);
    std::cout << "  machine.ini       " << (options.nineX ? "9x family" : "NT family") << ", computer "
              << options.computer << ", drive C: fixed";
    if (!addresses.empty())
        std::cout << ", addresses " << addresses;
    std::cout << "\n";

    if (fs::exists(root / "secrets.ini", ec)) {
        std::cout << "  secrets.ini       kept as it was\n";
    } else {
        WriteFileAtomically(root / "secrets.ini", SecretsIni(), 0600);
        std::cout << "  secrets.ini       new cipher key, archive and driver passwords (mode 0600)\n";
    }

    // Everything below reads the facts just written.
    Platform::ReloadMachineFacts();
    Rules::ReloadInstallationLayout();

    Platform::DWORD error = Platform::CreateMachineFolders();
    if (error != Platform::ERROR_SUCCESS)
        return Fail(kExitFailed, "cannot make the folders of drive C: in " +
                                     (root / "drives" / "c").string() + ": " +
                                     Platform::SystemMessage(error) + " (" + std::to_string(error) + ")");
    if (!oldFolders.empty() && oldNineX != options.nineX) {
        std::vector<fs::path> left =
            RemoveOldFamilyFolders(oldFolders, HostMachineFolders(), root / "drives" / "c");
        std::cout << "  drive C:          the folders only the " << (oldNineX ? "9x" : "NT")
                  << " family has were removed";
        if (!left.empty()) {
            std::cout << ", except those holding files:";
            for (const fs::path& folder : left)
                std::cout << " " << folder.string();
        }
        std::cout << "\n";
    }
    if (options.nineX) {
        // The 9x family keeps the control panel's settings, its "don't load"
        // list among them, in CONTROL.INI of the Windows folder.
        Platform::ResolvedPath controlIni;
        if (Platform::ResolvePath(Rules::WindowsFolder().Combine("CONTROL.INI").str(), controlIni) == 0 &&
            !fs::exists(controlIni.host, ec))
            WriteFileAtomically(controlIni.host, "[don't load]\n", 0644);
    }
    std::cout << "  drive C:          " << Platform::GetWindowsDirectory() << ", "
              << Platform::GetSystemDirectory() << ", " << Platform::GetProgramFilesDirectory()
              << ", the temporary and profile folders\n";

    const Common::CAnsiString exeFolder = Rules::ExeFolder().Path();
    const Common::CAnsiString agentFolder = Rules::ExeFolder().Combine("Agent");
    const Platform::DWORD products = Platform::DWORD{1} << Rules::kProductRules;
    {
        Common::CRegistry setup;
        setup.Open(Common::HKEY_LOCAL_MACHINE, Rules::kSetupKey, 1, Common::KEY_ALL_ACCESS);
        setup.WriteString("Path", exeFolder);
        setup.WriteString("Logs", agentFolder);
        setup.WriteDword("Products", products);
    }
    std::cout << "  registry          HKLM\\" << Rules::kSetupKey << ": Path=" << exeFolder.str()
              << ", Logs=" << agentFolder.str() << ", Products=" << products << "\n";
    {
        Common::CRegistry currentVersion;
        currentVersion.Open(Common::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 1,
                            Common::KEY_ALL_ACCESS);
        currentVersion.WriteString("ProgramFilesDir", Platform::GetProgramFilesDirectory());
        currentVersion.WriteString("CommonFilesDir", Platform::GetCommonFilesDirectory());
    }
    if (Platform::DWORD error = IPCLib::RegisterPipeLibrary(); error != 0)
        throw std::runtime_error("cannot register the pipe library: " + Platform::SystemMessage(error));
    std::cout << "  registry          HKCR: " << IPCLib::kPipeProgId << " and "
              << IPCLib::kMultiPipeServerProgId << " in " << IPCLib::kLibraryName << "\n";
    std::cout << "  registry          HKLM\\Software\\Microsoft\\Windows\\CurrentVersion: ProgramFilesDir="
              << Platform::GetProgramFilesDirectory()
              << ", CommonFilesDir=" << Platform::GetCommonFilesDirectory() << "\n";

    const Common::CAnsiString settings = Rules::AgentSettingsFile();
    Common::WriteIniValue(settings, Rules::kSuiteSection, "Path", exeFolder);
    Common::WriteIniValue(settings, Rules::kSuiteSection, "Logs", agentFolder);
    Common::WriteIniValue(settings, Rules::kSuiteSection, "Product", Rules::kRulesCode);
    std::cout << "  DIDazu.ini        " << settings.str() << " [" << Rules::kSuiteSection
              << "] Path, Logs, Product=" << Rules::kRulesCode << "\n";

    // Made here first so that the folder keeps the case of its name; the agent's
    // own set-up finds it then.
    Common::CDirectory(agentFolder).CreateTree();
    Rules::InitAgentFolder();
    std::cout << "  agent folder      " << agentFolder.str() << ", root's alone\n";

    // The components (the cipher, archive, unzip and MIB libraries) are loaded
    // from the build's or the installation's library folder, which MORVIK_LIBDIR
    // names. The agent's programs go where it starts them: the program closer
    // into the Windows folder.
    const fs::path closer = fs::path(Platform::ExecutablePath()).parent_path() / "haltapp";
    const Common::CAnsiString closerPath = Rules::WindowsFolder().Combine("Haltapp.exe");
    Platform::ResolvedPath closerTarget;
    ec.clear();
    if (fs::exists(closer, ec) && Platform::ResolvePath(closerPath.str(), closerTarget) == 0 &&
        fs::copy_file(closer, closerTarget.host, fs::copy_options::overwrite_existing, ec)) {
        std::cout << "  program closer    " << closerPath.str() << "\n";
    } else {
        std::cout << "  program closer    not installed (" << closer.string() << " not found)\n";
    }

    // The policy definitions of the registry policies: share/morvik beside the
    // build's bin folder, or below the prefix of an installation, whose
    // programs live in lib/morvik.
    const fs::path programFolder = fs::path(Platform::ExecutablePath()).parent_path();
    fs::path definitions = programFolder.parent_path() / "share" / "morvik" / "Policies.rls";
    if (!fs::exists(definitions, ec))
        definitions = programFolder.parent_path().parent_path() / "share" / "morvik" / "Policies.rls";
    // The data folder is the setup key's Path written above.
    const Common::CAnsiString definitionsPath = Common::CDirectory(exeFolder).Combine("Policies.rls");
    Platform::ResolvedPath definitionsTarget;
    ec.clear();
    if (fs::exists(definitions, ec) && Platform::ResolvePath(definitionsPath.str(), definitionsTarget) == 0 &&
        fs::copy_file(definitions, definitionsTarget.host, fs::copy_options::overwrite_existing, ec)) {
        // In the agent's data folder, whose files are the agent's alone.
        fs::permissions(definitionsTarget.host, fs::perms::owner_read | fs::perms::owner_write, ec);
        std::cout << "  policy definitions " << definitionsPath.str() << "\n";
    } else {
        std::cout << "  policy definitions not installed (no share/morvik/Policies.rls near "
                  << programFolder.string() << ")\n";
    }
    Rules::InitBaseFolder();
    Rules::DeriveFolders();
    RepairRoot();
    return kExitOk;
}

Action DefineInit(CLI::App& command) {
    auto given = std::make_shared<Given>();
    command.add_option("--root", given->root)->type_name("DIR");
    command.add_option("--family", given->family)->type_name("NT|9x");
    command.add_option("--computer", given->computer)->type_name("NAME");
    command.add_option("--addresses", given->addresses)->type_name("A,B,...");
    command.add_flag("--force", given->force)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    command.add_flag("--repair", given->repair)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return [given] { return RunInit(*given); };
}

// Constructed during static initialisation, before main runs; this object is what ties the name,
// the help text and DefineInit together, as nothing else here refers to them.
const Registrar registrar({"init", "lay out a fresh machine root as the agent's installer would", kHelp,
                           &DefineInit});

} // namespace

} // namespace Rulesctl
