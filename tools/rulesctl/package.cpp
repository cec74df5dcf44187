// rulesctl package and rulesctl open: rules packages made by hand, and the
// agent's ciphered archives (audit reports) opened with the machine's archive
// password. Both work on host paths. The zip work that needs libzip lives in
// Ctlzip.dll (tools/ctlzip), loaded only here; unpacking is the agent's own
// unzip component's.
#include "package.h"
#include "command.h"
#include "scratch_folder.h"

#include "agent/archive.h"
#include "ctlzip/ctlzip.h"
#include "platform/loader/library.h"
#include "platform/machine/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace Rulesctl {

namespace {

namespace fs = std::filesystem;

const char* const kPackageHelp = R"HELP(package - build a rules package

  rulesctl package RULES [FILE|FOLDER ...] -o PACKAGE.zip
      Builds a zip archive that the agent takes as a rules package: the file
      RULES is stored at the top of the archive as "Rules.rls" (whatever its
      own name); every further FILE is stored at the top under its own name,
      every FOLDER with everything below it under its own name. Symbolic
      links below a FOLDER are refused. An existing PACKAGE.zip is replaced;
      when anything fails no package is left behind. -o is short for
      --output.

  rulesctl package --definitions DEFINITIONS -o Policies.rls
      Builds the archive of policy definitions that the agent reads its
      registry policies from (Policies.rls in its data folder): the file
      DEFINITIONS (see examples/policies/Policies.ini) is stored as
      "Policies.rls", and further files as above.

  Examples:
      rulesctl package site/Rules.rls site/Policies.rls -o /tmp/Rules.zip
      rulesctl package --definitions site/Policies.ini -o /tmp/Policies.rls
)HELP";

const char* const kOpenHelp = R"HELP(open - unpack an archive made by the agent

  rulesctl open ARCHIVE -o DIR
      Unpacks ARCHIVE (for example an audit report from the Caps folder) into
      DIR, which is created when missing, with the machine's archive password:
      [Secrets] ArchivePassword of secrets.ini in the machine root. The
      members are unpacked by the agent's own unzip component (Dunzip32.dll),
      with its refusals and limits: names that would land outside DIR
      (absolute names, "..", drive letters, device names), links and devices,
      members larger than 256 MiB, archives over 1 GiB in all, members that
      inflate far beyond their compressed size or beyond the size their
      header gives. Enciphered members are deciphered first (into a private
      working folder beside DIR, still compressed) and then handed to the
      component like any other. Everything is unpacked into that working
      folder and moved into DIR only when every member succeeded: a refused
      archive leaves nothing in DIR. A wrong or missing password fails with
      exit code 1. -o is short for --output.

  Example:
      rulesctl --root /var/lib/morvik open AGENT7000.arl -o /tmp/report
)HELP";

// A library loaded through the platform loader for the command, freed at its end.
class Library {
public:
    // A failed load is remembered, not thrown. The caller learns of it when Get returns null and
    // then finds the loader's reason in Failure().
    explicit Library(const char* name) : module_(Platform::LoadLibrary(name)), name_(name) {
        if (module_ == nullptr)
            failure_ = "cannot load " + name_ + ": " + Platform::LoadLibraryFailure();
    }
    // Function pointers from Get must not be used after this point, since their code goes with the
    // library.
    ~Library() {
        if (module_ != nullptr)
            Platform::FreeLibrary(module_);
    }
    // A copy would free the same module a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The export as its function type; null with the reason in Failure().
    template <class Function>
    Function Get(const char* name) {
        // Leaves failure_ alone, so that the reason from the constructor is the one reported.
        if (module_ == nullptr)
            return nullptr;
        // Nothing compares the type with the export, so Function has to match its real signature
        // exactly.
        auto function = reinterpret_cast<Function>(Platform::GetProcAddress(module_, name));
        if (function == nullptr)
            failure_ = name_ + " does not export " + name;
        return function;
    }
    const std::string& Failure() const { return failure_; }

private:
    Platform::HMODULE module_;
    std::string name_;
    std::string failure_;
};

// Empty when the path is a regular file; else what it is instead, with the cause.
std::string NotAFile(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted. Pipes, sockets and
    // devices are not.
    if (::stat(path.c_str(), &info) != 0)
        return "cannot read " + path + ": " + ErrnoText(errno);
    if (S_ISDIR(info.st_mode))
        return path + " is a folder, not a file";
    if (!S_ISREG(info.st_mode))
        return path + " is not a regular file";
    return {};
}

// The first of inputs is the rules or definitions file, which gets a fixed name in the archive;
// the others keep theirs. DefinePackage makes the option required, so RunPackage may use inputs[0]
// without a check.
struct PackageOptions {
    std::vector<std::string> inputs;
    std::string output;
    bool definitions = false;
};

// Checks the inputs and works out their names before Ctlzip.dll is loaded, so a missing input
// fails before any package is begun. names[i] is the archive name of inputs[i], and the two lists
// must stay in step.
int RunPackage(const PackageOptions& options) {
    if (std::string problem = NotAFile(options.inputs[0]); !problem.empty())
        return Fail(kExitFailed, std::string("package: the ") +
                                     (options.definitions ? "definitions" : "rules file") + ": " + problem);
    std::vector<std::string> names = {options.definitions ? "Policies.rls" : "Rules.rls"};
    for (std::size_t i = 1; i < options.inputs.size(); ++i) {
        fs::path input(options.inputs[i]);
        struct stat info {};
        if (::stat(input.c_str(), &info) != 0)
            return Fail(kExitFailed, "package: cannot read " + input.string() + ": " + ErrnoText(errno));
        std::error_code ec;
        std::string name = input.lexically_normal().filename().string();
        // A path such as "site/" or "." has no usable last part. In the folder /w, "site/" becomes
        // /w/site/, whose parent path ends in "site"; "." becomes /w/ and gives "w".
        if (name.empty() || name == "." || name == "..")
            name = fs::absolute(input, ec).lexically_normal().parent_path().filename().string();
        names.push_back(name);
    }
    Library library("Ctlzip.dll");
    auto package =
        library.Get<int (*)(const char*, const char* const*, const char* const*, int, char*, std::size_t)>(
            "ctlzip_package");
    if (package == nullptr)
        return Fail(kExitFailed, "package: " + library.Failure());
    // These pointers lead into options.inputs and names, so neither may change before the call
    // below has returned.
    std::vector<const char*> paths, members;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        paths.push_back(options.inputs[i].c_str());
        members.push_back(names[i].c_str());
    }
    // Zeroed, so that the message is a valid empty string even if the component writes nothing
    // into it.
    char error[1024] = {};
    if (package(options.output.c_str(), paths.data(), members.data(), static_cast<int>(paths.size()), error,
                sizeof error) != 0)
        return Fail(kExitFailed, std::string("package: ") + error);
    return kExitOk;
}

Action DefinePackage(CLI::App& command) {
    // Shared between the parser, which fills the fields through references, and the action, which
    // reads them after this function has returned.
    auto options = std::make_shared<PackageOptions>();
    command.add_option("INPUTS", options->inputs)->required()->type_name("RULES [FILE|FOLDER ...]");
    command.add_option("-o,--output", options->output)->required()->type_name("PACKAGE.zip");
    command.add_flag("--definitions", options->definitions)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return [options] { return RunPackage(*options); };
}

// Extracts every member of the zip into the folder with the agent's own unzip
// wrapper and component, on host paths.
int UnzipWithComponent(const std::string& zip, const std::string& shownName, const fs::path& folder,
                       const std::string& who) {
    Rules::UnzipProgress where;
    try {
        Rules::UnzipHostPaths(zip, folder.string(), Common::CAnsiString(), 0, &where);
    } catch (const Common::CCompressionException& error) {
        // The index counts from zero: 2 with a count of 5 gives ", member 3 of 5". An index that
        // is not below the count belongs to no member, and the message leaves it out.
        std::string member = where.index < where.count ? ", member " + std::to_string(where.index + 1) +
                                                             " of " + std::to_string(where.count)
                                                       : std::string();
        return Fail(kExitFailed, who + ": refused " + shownName + member + ": " + error.Message().str() +
                                     " (" + std::to_string(error.Code()) + ")");
    } catch (const Common::CStructException& error) {
        std::string context = error.Context().str();
        std::replace(context.begin(), context.end(), '\n', ' ');
        return Fail(kExitFailed,
                    who + ": cannot unpack " + shownName + ": " + context + error.Message().str());
    }
    return kExitOk;
}

// Moves what was unpacked into the destination: the folder itself when the
// destination does not exist, else its entries, none of which may exist there.
int MoveInto(const fs::path& unpacked, const fs::path& destination, const std::string& who) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        // One rename puts the whole folder in place, so a new DIR appears complete or not at all.
        if (::rename(unpacked.c_str(), destination.c_str()) != 0)
            return Fail(kExitFailed,
                        who + ": cannot create " + destination.string() + ": " + ErrnoText(errno));
        return kExitOk;
    }
    std::vector<fs::path> entries;
    // The names are gathered first, because moving entries out while the folder is being read
    // would disturb the iteration.
    for (fs::directory_iterator it(unpacked, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    // All names are checked before the first move. With a.txt and b.txt unpacked and b.txt already
    // present, a.txt is not moved either. The check is needed because rename replaces an existing
    // file without a word.
    for (const fs::path& entry : entries)
        if (fs::exists(fs::symlink_status(destination / entry.filename(), ec)))
            return Fail(kExitFailed, who + ": " + (destination / entry.filename()).string() +
                                         " exists; nothing was unpacked (choose an empty or new DIR)");
    for (const fs::path& entry : entries)
        if (::rename(entry.c_str(), (destination / entry.filename()).c_str()) != 0)
            return Fail(kExitFailed, who + ": cannot move " + entry.filename().string() + " into " +
                                         destination.string() + ": " + ErrnoText(errno));
    return kExitOk;
}

} // namespace

int UnpackAgentArchive(const std::string& archive, const std::string& output, const std::string& who) {
    if (std::string problem = NotAFile(archive); !problem.empty())
        return Fail(kExitFailed, who + ": " + problem);
    std::error_code ec;
    fs::path destination = fs::absolute(output, ec).lexically_normal();
    if (destination.filename().empty())
        destination = destination.parent_path();
    fs::path parent = destination.parent_path();
    fs::create_directories(parent, ec);
    if (ec)
        return Fail(kExitFailed, who + ": cannot create " + parent.string() + ": " + ec.message());
    if (fs::exists(destination, ec) && !fs::is_directory(destination, ec))
        return Fail(kExitFailed, who + ": " + destination.string() + " exists and is not a folder");
    ScratchFolder work;
    if (!work.Make(".rulesctl-open-", parent))
        return Fail(kExitFailed,
                    who + ": cannot make a working folder in " + parent.string() + ": " + ErrnoText(errno));

    Library library("Ctlzip.dll");
    auto decipher = library.Get<int (*)(const char*, const char*, const char*, int*, char*, std::size_t)>(
        "ctlzip_decipher");
    if (decipher == nullptr)
        return Fail(kExitFailed, who + ": " + library.Failure());
    const std::string secrets = Platform::RootPath("secrets.ini").string();
    std::string password = Rules::ArchivePassword().str();
    std::string plain = (work.Path() / "deciphered.zip").string();
    int enciphered = 0;
    char error[1024] = {};
    switch (decipher(archive.c_str(), password.c_str(), plain.c_str(), &enciphered, error, sizeof error)) {
    case 0:
        break;
    case kCtlzipNoPassword:
        if (::access(secrets.c_str(), R_OK) != 0)
            return Fail(kExitFailed, who + ": " + archive +
                                         " is enciphered and the archive password cannot be read from " +
                                         secrets + ": " + ErrnoText(errno));
        return Fail(kExitFailed, who + ": " + archive + " is enciphered and " + secrets +
                                     " has no ArchivePassword in its [Secrets] section");
    case kCtlzipWrongPassword:
        return Fail(kExitFailed, who + ": " + archive +
                                     " was not made with this machine's password "
                                     "(ArchivePassword of " +
                                     secrets + ")");
    default:
        return Fail(kExitFailed, who + ": " + error);
    }

    fs::path unpacked = work.Path() / "unpacked";
    if (int code = UnzipWithComponent(enciphered != 0 ? plain : archive, archive, unpacked, who);
        code != kExitOk)
        return code;
    fs::create_directories(unpacked, ec); // an archive without members
    return MoveInto(unpacked, destination, who);
}

namespace {

struct OpenOptions {
    std::string archive;
    std::string output;
};

// Both options are required, so the parser refuses a call that lacks one and the action does not
// have to check for it.
Action DefineOpen(CLI::App& command) {
    auto options = std::make_shared<OpenOptions>();
    command.add_option("ARCHIVE", options->archive)->required();
    command.add_option("-o,--output", options->output)->required()->type_name("DIR");
    return [options] { return UnpackAgentArchive(options->archive, options->output, "open"); };
}

// An object at namespace scope, set up before main walks the table; main itself names no command
// but help. The braces give the name, the summary for the command list, the help text and the
// define function, in that order.
const Registrar packageRegistrar({"package", "build a rules package (a zip with Rules.rls at its top)",
                                  kPackageHelp, &DefinePackage});
const Registrar openRegistrar({"open", "unpack an archive made by the agent with the archive password",
                               kOpenHelp, &DefineOpen});

} // namespace

} // namespace Rulesctl
