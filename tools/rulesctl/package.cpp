// rulesctl package and rulesctl open: rules packages made by hand, and the
// agent's ciphered archives (audit reports) opened with the machine's archive
// password. Both work on host paths.
#include "command.h"

#include "agent/archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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
      when anything fails no package is left behind.

  Example:
      rulesctl package site/Rules.rls site/Policies.rls -o /tmp/Rules.zip
)HELP";

const char* const kOpenHelp = R"HELP(open - unpack an archive made by the agent

  rulesctl open ARCHIVE -o DIR
      Unpacks ARCHIVE (for example an audit report from the Caps folder) into
      DIR, which is created when missing, with the machine's archive password:
      [Secrets] ArchivePassword of secrets.ini in the machine root. Members
      whose names would land outside DIR (absolute names, "..", drive
      letters), links and devices are refused before anything is written;
      every file is written under a temporary name and renamed when complete.
      A wrong or missing password fails with exit code 1.

  Example:
      rulesctl --root /var/lib/morvik open AGENT7000.arl -o /tmp/report
)HELP";

// Splits "-o OUT" (or "-oOUT", "--output OUT") out of the arguments.
bool TakeOutput(const std::vector<std::string>& args, std::vector<std::string>& rest, std::string& output,
                std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || arg == "--output") {
            if (i + 1 >= args.size()) {
                error = arg + " needs a path";
                return false;
            }
            output = args[++i];
        } else if (arg.rfind("-o", 0) == 0 && arg.size() > 2 && arg[2] != '-') {
            output = arg.substr(2);
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            rest.push_back(arg);
        }
    }
    if (output.empty()) {
        error = "the output needs -o";
        return false;
    }
    return true;
}

std::string ZipError(zip_t* archive) {
    return zip_strerror(archive);
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

class PackageBuilder {
public:
    explicit PackageBuilder(zip_t* archive) : archive_(archive) {}

    // Adds a host file under the member name; false with the reason.
    bool AddFile(const fs::path& file, const std::string& member, std::string& error) {
        if (!Claim(member, error))
            return false;
        zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
        if (source == nullptr) {
            error = "cannot read " + file.string() + ": " + ZipError(archive_);
            return false;
        }
        if (zip_file_add(archive_, member.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            error = "cannot add " + member + ": " + ZipError(archive_);
            return false;
        }
        return true;
    }

    // Adds a host folder and everything below it under the member name.
    bool AddFolder(const fs::path& folder, const std::string& member, std::string& error) {
        if (!Claim(member + "/", error))
            return false;
        if (zip_dir_add(archive_, member.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
            error = "cannot add " + member + ": " + ZipError(archive_);
            return false;
        }
        std::error_code ec;
        std::vector<fs::directory_entry> children;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            children.push_back(*it);
        if (ec) {
            error = "cannot list " + folder.string() + ": " + ec.message();
            return false;
        }
        std::sort(children.begin(), children.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const fs::directory_entry& child : children) {
            std::string name = member + "/" + child.path().filename().string();
            fs::file_status status = child.symlink_status(ec);
            bool ok = false;
            if (!ec && fs::is_regular_file(status))
                ok = AddFile(child.path(), name, error);
            else if (!ec && fs::is_directory(status))
                ok = AddFolder(child.path(), name, error);
            else
                error = child.path().string() + " is neither a file nor a folder (links are not followed)";
            if (!ok)
                return false;
        }
        return true;
    }

private:
    // Two members whose names differ only in case would land on one file.
    bool Claim(const std::string& member, std::string& error) {
        if (!names_.insert(Upper(member)).second) {
            error = "two members named " + member;
            return false;
        }
        return true;
    }

    zip_t* archive_;
    std::set<std::string> names_;
};

int RunPackage(const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::string output, error;
    if (!TakeOutput(args, inputs, output, error))
        return Fail(kExitUsage, error + " (see rulesctl help package)");
    if (inputs.empty())
        return Fail(kExitUsage, "package needs the rules file (see rulesctl help package)");

    std::error_code ec;
    if (!fs::is_regular_file(inputs[0], ec))
        return Fail(kExitFailed, inputs[0] + " is not a file");

    int code = 0;
    zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        std::string reason = zip_error_strerror(&zipError);
        zip_error_fini(&zipError);
        return Fail(kExitFailed, "cannot create " + output + ": " + reason);
    }
    PackageBuilder builder(archive);
    bool ok = builder.AddFile(inputs[0], "Rules.rls", error);
    for (std::size_t i = 1; ok && i < inputs.size(); ++i) {
        fs::path input(inputs[i]);
        std::string name = input.lexically_normal().filename().string();
        if (name.empty() || name == "." || name == "..")
            name = fs::absolute(input, ec).lexically_normal().parent_path().filename().string();
        if (fs::is_directory(input, ec))
            ok = builder.AddFolder(input, name, error);
        else if (fs::is_regular_file(input, ec))
            ok = builder.AddFile(input, name, error);
        else {
            error = inputs[i] + " is neither a file nor a folder";
            ok = false;
        }
    }
    // zip_close writes a temporary file and renames it over the output only when
    // the whole archive is written.
    if (ok && zip_close(archive) != 0) {
        error = "cannot write " + output + ": " + ZipError(archive);
        ok = false;
    }
    if (!ok) {
        zip_discard(archive);
        return Fail(kExitFailed, error);
    }
    return kExitOk;
}

// A member's name as the components of a path relative to the destination;
// false for a name that could land outside it.
bool SafeComponents(const std::string& raw, std::vector<std::string>& components, bool& isFolder) {
    std::string name = raw;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    if (name.empty() || name[0] == '/' || (name.size() >= 2 && name[1] == ':'))
        return false;
    isFolder = name.back() == '/';
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return false;
        components.push_back(component);
    }
    return !components.empty();
}

// Whether the member is a link, a device or anything else but a file or folder.
bool IsSpecial(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    if (system != ZIP_OPSYS_UNIX && system != ZIP_OPSYS_OS_X)
        return false;
    mode_t type = (attributes >> 16) & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// Creates the folder and every missing level below the base; never through a link.
bool MakeFolders(const fs::path& base, const std::vector<std::string>& components, std::size_t count,
                 fs::path& folder, std::string& error) {
    folder = base;
    for (std::size_t i = 0; i < count; ++i) {
        folder /= components[i];
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = folder.string() + " exists and is not a folder";
                return false;
            }
            continue;
        }
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + folder.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool WriteMember(zip_t* archive, zip_uint64_t index, const fs::path& target, std::string& error) {
    zip_file_t* member = zip_fopen_index(archive, index, 0);
    if (member == nullptr) {
        error = target.filename().string() + ": " + ZipError(archive);
        return false;
    }
    fs::path temporary = target;
    temporary += ".rulesctl-" + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary.string() + ": " + std::strerror(errno);
        zip_fclose(member);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        zip_int64_t got = zip_fread(member, buffer, sizeof buffer);
        if (got < 0) {
            error = target.filename().string() + ": " + zip_strerror(archive) + " (" +
                    zip_file_strerror(member) + ")";
            ok = false;
            break;
        }
        if (got == 0)
            break;
        const char* data = buffer;
        auto left = static_cast<std::size_t>(got);
        while (ok && left > 0) {
            ssize_t written = ::write(fd, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        if (!ok)
            break;
    }
    zip_fclose(member);
    if (::close(fd) != 0 && ok) {
        error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot create " + target.string() + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

int RunOpen(const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::string output, error;
    if (!TakeOutput(args, inputs, output, error))
        return Fail(kExitUsage, error + " (see rulesctl help open)");
    if (inputs.size() != 1)
        return Fail(kExitUsage, "open needs one archive (see rulesctl help open)");

    int code = 0;
    zip_t* archive = zip_open(inputs[0].c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        std::string reason = zip_error_strerror(&zipError);
        zip_error_fini(&zipError);
        return Fail(kExitFailed, "cannot open " + inputs[0] + ": " + reason);
    }
    struct Closer {
        zip_t* archive;
        ~Closer() { zip_discard(archive); }
    } closer{archive};

    std::string password = Rules::ArchivePassword().str();
    if (!password.empty() && zip_set_default_password(archive, password.c_str()) != 0)
        return Fail(kExitFailed, "cannot use the archive password: " + ZipError(archive));

    // Every member is checked before anything is written.
    struct Member {
        zip_uint64_t index;
        std::vector<std::string> components;
        bool isFolder;
    };
    std::vector<Member> members;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        Member member{index, {}, false};
        if (name == nullptr || !SafeComponents(name, member.components, member.isFolder))
            return Fail(kExitFailed, std::string("refused member name ") + (name != nullptr ? name : "?"));
        if (IsSpecial(archive, index))
            return Fail(kExitFailed, std::string("refused member ") + name + ": not a file or folder");
        zip_stat_t st;
        if (!member.isFolder && zip_stat_index(archive, index, 0, &st) == 0 &&
            (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE &&
            password.empty())
            return Fail(kExitFailed, "the archive is ciphered and secrets.ini has no ArchivePassword");
        members.push_back(std::move(member));
    }

    std::error_code ec;
    fs::create_directories(output, ec);
    if (ec || !fs::is_directory(output, ec))
        return Fail(kExitFailed, "cannot create " + output);
    for (const Member& member : members) {
        fs::path folder;
        std::size_t levels = member.isFolder ? member.components.size() : member.components.size() - 1;
        if (!MakeFolders(output, member.components, levels, folder, error))
            return Fail(kExitFailed, error);
        if (member.isFolder)
            continue;
        fs::path target = folder / member.components.back();
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return Fail(kExitFailed, target.string() + " exists and is not a file");
        if (!WriteMember(archive, member.index, target, error))
            return Fail(kExitFailed, error);
    }
    return kExitOk;
}

const Registrar packageRegistrar({"package", "build a rules package (a zip with Rules.rls at its top)",
                                  kPackageHelp, &RunPackage});
const Registrar openRegistrar({"open", "unpack an archive made by the agent with the archive password",
                               kOpenHelp, &RunOpen});

} // namespace

} // namespace Rulesctl
