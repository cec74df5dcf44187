// rulesctl init: lays out a fresh machine root as the agent's installer would:
// the machine's facts, its secrets, drive C: with its folders, the setup
// registry keys, DIDazu.ini and the agent folder.
#include "command.h"

#include "agent/layout.h"
#include "agent/products.h"
#include "common/ini.h"
#include "common/registry.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/os_version.h"
#include "platform/root.h"
#include "platform/security.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kHelp = R"HELP(init - lay out a fresh machine root

  rulesctl init [--root DIR] [--family NT|9x] [--computer NAME]
                [--addresses A,B,...] [--force]
      Lays out the machine root as the agent's installer would and prints
      what it made:
        machine.ini     [System] Family, Major, Minor, ComputerName;
                        [Drives] C=fixed; [Paths] Exe (the agent's program,
                        C:\Program Files\Morvik\Rules.exe); [Network] Addresses
                        (only with --addresses); [Security] UsersGroup=users
        secrets.ini     mode 0600: a new random cipher key, archive password
                        and driver password (never shown)
        drives/c        drive C: with the Windows, system, temporary, program
                        and profile folders
        registry.db     HKLM\Software\Morvik\Setup: Path (the agent's data
                        folder), Logs (the agent folder) and Products (the
                        rules module's bit)
        DIDazu.ini      C:\WINDOWS\DIDazu.ini, section SUITE: Path, Logs and
                        Product (the rules module's code)
        the agent folder, readable and writable by the group "users" where the
                        file system has access lists

      --root DIR        the machine root (as the global option; made if missing)
      --family NT|9x    the system family; NT is version 10.0, 9x is 4.10.
                        Default NT.
      --computer NAME   the computer name: 1 to 15 letters, digits, "-" or "_".
                        Default: the host's name, upper case.
      --addresses A,B   the machine's IPv4 addresses (dotted, optionally with
                        "/bits"), separated by commas; without it the MIB agent
                        reports the host's own interfaces.
      --force           lay out a root that is already laid out: every file
                        above is written again, except secrets.ini, which is
                        kept (a new cipher key would make the saved settings
                        unreadable).

      A root that already holds machine.ini, secrets.ini or registry.db is left
      unchanged without --force, and the command ends with code 1.

  Examples:
      rulesctl init --root /tmp/ws1 --computer WS1 --addresses 10.0.0.5
      rulesctl --root /tmp/ws9x init --family 9x --force
)HELP";

struct Options {
    bool nineX = false;
    std::string computer;
    std::vector<std::string> addresses;
    bool force = false;
};

constexpr const char* kExePath = "C:\\Program Files\\Morvik\\Rules.exe";
constexpr const char* kUsersGroup = "users";
constexpr std::size_t kMaxComputerName = 15;

bool IsDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNameCharacter(char c) {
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

// "a.b.c.d" with four decimal numbers of 0 to 255, optionally "/bits" (0 to 32).
bool IsAddress(const std::string& text) {
    std::string address = text.substr(0, text.find('/'));
    if (address.size() < text.size()) {
        std::string bits = text.substr(address.size() + 1);
        if (bits.size() > 2 || !IsDigits(bits) || std::stoi(bits) > 32)
            return false;
    }
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t dot = address.find('.', at);
        std::string part = address.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.size() > 3 || !IsDigits(part) || std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return parts == 4;
}

// The host's name as a computer name: up to the first dot, upper case, other
// characters as "-", at most 15 characters.
std::string DefaultComputerName() {
    char host[256] = {};
    std::string name;
    if (::gethostname(host, sizeof(host) - 1) == 0)
        name = host;
    name = name.substr(0, name.find('.')).substr(0, kMaxComputerName);
    for (char& c : name)
        c = IsNameCharacter(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '-';
    return name.empty() ? std::string("WORKSTATION") : name;
}

// Returns 0 or the usage error's exit code (after printing it).
int Parse(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return false;
            out = args[++i];
            return true;
        };
        std::string text;
        if (arg == "--force") {
            options.force = true;
        } else if (arg == "--root") {
            if (!value(text))
                return Fail(kExitUsage, "--root needs a folder");
            setenv("MORVIK_ROOT", text.c_str(), 1);
        } else if (arg == "--family") {
            if (!value(text) || !(Common::EqualsNoCase(text, "NT") || Common::EqualsNoCase(text, "9x")))
                return Fail(kExitUsage, "--family needs NT or 9x");
            options.nineX = Common::EqualsNoCase(text, "9x");
        } else if (arg == "--computer") {
            if (!value(text) || !IsComputerName(text))
                return Fail(kExitUsage, "--computer needs a name of 1 to 15 letters, digits, '-' or '_'");
            options.computer = text;
        } else if (arg == "--addresses") {
            if (!value(text))
                return Fail(kExitUsage, "--addresses needs a list of IPv4 addresses");
            options.addresses.clear();
            std::stringstream list(text);
            std::string address;
            while (std::getline(list, address, ','))
                if (!address.empty()) {
                    if (!IsAddress(address))
                        return Fail(kExitUsage, "--addresses: not an IPv4 address: " + address);
                    options.addresses.push_back(address);
                }
            if (options.addresses.empty())
                return Fail(kExitUsage, "--addresses needs a list of IPv4 addresses");
        } else {
            return Fail(kExitUsage, "init: unknown argument " + arg + " (see rulesctl help init)");
        }
    }
    return kExitOk;
}

// Writes the file through a temporary file in the same folder, created by
// mkstemp (owner-only from the first byte on), given its final mode, synced and
// renamed over the name: no reader ever sees a partial file or a wider mode.
void WriteFileAtomically(const fs::path& path, const std::string& text, mode_t mode) {
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
    };
    if (::fchmod(fd, mode) != 0)
        fail("cannot set the mode of");
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        fail("cannot write");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
}

// count characters drawn uniformly from the alphabet with the system's random source.
std::string RandomText(std::size_t count, std::string_view alphabet) {
    // Bytes at or above the largest multiple of the alphabet's size are drawn again.
    const unsigned limit = 256 / alphabet.size() * alphabet.size();
    std::string text;
    unsigned char pool[64];
    while (text.size() < count) {
        ssize_t n = ::getrandom(pool, sizeof(pool), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::generic_category(), "no random source");
        for (ssize_t i = 0; i < n && text.size() < count; ++i)
            if (pool[i] < limit)
                text += alphabet[pool[i] % alphabet.size()];
    }
    return text;
}

std::string MachineIni(const Options& options) {
    std::string text = "; The facts of this machine, as rulesctl init laid them out.\n[System]\n";
    text += options.nineX ? "Family=9x\nMajor=4\nMinor=10\n" : "Family=NT\nMajor=10\nMinor=0\n";
    text += "ComputerName=" + options.computer + "\n\n[Drives]\nC=fixed\n\n[Paths]\nExe=" + kExePath + "\n";
    if (!options.addresses.empty()) {
        text += "\n[Network]\nAddresses=";
        for (std::size_t i = 0; i < options.addresses.size(); ++i)
            text += (i > 0 ? "," : "") + options.addresses[i];
        text += "\n";
    }
    text += "\n[Security]\nUsersGroup=" + std::string(kUsersGroup) + "\n";
    return text;
}

std::string SecretsIni() {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    constexpr std::string_view kLettersAndDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
    return "; The secrets of this machine: keep this file private (mode 0600).\n[Secrets]\nCipherKey=" +
           RandomText(64, kHex) + "\nArchivePassword=" + RandomText(46, kLettersAndDigits) +
           "\nDriverPassword=" + RandomText(32, kLettersAndDigits) + "\n";
}

int RunInit(const std::vector<std::string>& args) {
    Options options;
    if (int code = Parse(args, options); code != kExitOk)
        return code;
    if (options.computer.empty())
        options.computer = DefaultComputerName();

    const fs::path root = Platform::MachineRoot();
    std::error_code ec;
    for (const char* name : {"machine.ini", "secrets.ini", "registry.db"}) {
        if (fs::exists(root / name, ec) && !options.force)
            return Fail(kExitFailed, "the machine root " + root.string() + " is already laid out (" + name +
                                         " exists); nothing changed. Run with --force to lay it out again.");
    }
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec))
        return Fail(kExitFailed, "cannot make the machine root " + root.string());

    std::cout << "Machine root " << root.string() << ":\n";
    WriteFileAtomically(root / "machine.ini", MachineIni(options), 0644);
    std::cout << "  machine.ini       " << (options.nineX ? "9x family 4.10" : "NT family 10.0")
              << ", computer " << options.computer << ", drive C: fixed";
    if (!options.addresses.empty()) {
        std::cout << ", addresses";
        for (std::size_t i = 0; i < options.addresses.size(); ++i)
            std::cout << (i > 0 ? ", " : " ") << options.addresses[i];
    }
    std::cout << ", users group " << kUsersGroup << "\n";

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
        return Fail(kExitFailed, "cannot make the folders of drive C: " + Platform::SystemMessage(error));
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
    // own set-up (which also gives the users group its access) finds it then.
    Common::CDirectory(agentFolder).CreateTree();
    Common::CDirectory agent = Rules::InitAgentFolder();
    std::cout << "  agent folder      " << agentFolder.str()
              << (Platform::UsersHaveFolderAccess(agent.Path().str())
                      ? std::string(", readable and writable by the group ") + kUsersGroup
                      : std::string())
              << "\n";

    // The components (the cipher, archive, unzip and MIB libraries) are loaded
    // from the build's or the installation's library folder, which MORVIK_LIBDIR
    // names; the system's own programs have nothing to be copied into the root yet.
    return kExitOk;
}

const Registrar registrar({"init", "lay out a fresh machine root as the agent's installer would", kHelp,
                           &RunInit});

} // namespace

} // namespace Rulesctl
