// Ctlzip.dll: see ctlzip.h.
#include "ctlzip/ctlzip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds zip archives from host files and folders, and writes deciphered copies of enciphered
// ones, behind two exported C functions. ctlzip_package passes its inputs to PackageBuilder, which
// queues members in a libzip archive; their data is read only when zip_close runs. ctlzip_decipher
// first looks for an enciphered member, and creates its output only when it has found one and has
// a password. Failures leave through Report, which cuts the text to the caller's buffer, ends it
// with a zero byte and returns the code.
int Report(char* error, std::size_t size, const std::string& text, int code = 1) {
    if (error != nullptr && size > 0) {
        std::size_t n = std::min(text.size(), size - 1);
        std::memcpy(error, text.data(), n);
        error[n] = '\0';
    }
    return code;
}

// A failed zip_open returns no archive to ask for a message, only a code. The text is copied into
// a string before zip_error_fini, because zip_error_strerror returns memory that belongs to the
// error object.
std::string OpenError(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 sequence pass through
// as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Borrows the archive: the caller closes or discards it. After a false result the members added so
// far are still queued, so the archive must be discarded as a whole, not closed.
class PackageBuilder {
public:
    explicit PackageBuilder(zip_t* archive) : archive_(archive) {}

    // Adds a host file under the member name; false with the reason.
    bool AddFile(const fs::path& file, const std::string& member, std::string& error) {
        if (!Claim(member, error))
            return false;
        // Start 0 and length -1 mean the whole file. It is read during zip_close, so it has to
        // stay in place until then.
        zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
        if (source == nullptr) {
            error = "cannot read " + file.string() + ": " + zip_strerror(archive_);
            return false;
        }
        if (zip_file_add(archive_, member.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add takes over the source only when it succeeds; after a failure it is
            // still ours to free.
            zip_source_free(source);
            error = "cannot add " + member + ": " + zip_strerror(archive_);
            return false;
        }
        return true;
    }

    // Adds a host folder and everything below it under the member name.
    bool AddFolder(const fs::path& folder, const std::string& member, std::string& error) {
        if (!Claim(member + "/", error))
            return false;
        // The folder gets an entry of its own, so an empty folder is kept in the archive too.
        if (zip_dir_add(archive_, member.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
            error = "cannot add " + member + ": " + zip_strerror(archive_);
            return false;
        }
        std::error_code ec;
        std::vector<fs::directory_entry> children;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            children.push_back(*it);
        // An error while opening or advancing the iterator ends the loop, so it is tested here;
        // otherwise a partial listing would be packed as if complete.
        if (ec) {
            error = "cannot list " + folder.string() + ": " + ec.message();
            return false;
        }
        // Directory order is unspecified; sorting by file name gives the same member order for the
        // same tree.
        std::sort(children.begin(), children.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const fs::directory_entry& child : children) {
            std::string name = member + "/" + child.path().filename().string();
            // symlink_status describes the link itself, not its target, so a link matches neither
            // branch below and is refused. Following links could pull in files from outside the
            // folder or loop for ever.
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
        // insert reports false when the upper-case name is already present: after docs/A.txt,
        // docs/a.txt also becomes DOCS/A.TXT and is refused.
        if (!names_.insert(Upper(member)).second) {
            error = "two members named " + member;
            return false;
        }
        return true;
    }

    zip_t* archive_;
    std::set<std::string> names_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int ctlzip_package(const char* output,
                                                                     const char* const* paths,
                                                                     const char* const* names, int count,
                                                                     char* error, std::size_t size) {
    int code = 0;
    zip_t* archive = zip_open(output, ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr)
        return Report(error, size, std::string("cannot create ") + output + ": " + OpenError(code));
    PackageBuilder builder(archive);
    std::string reason;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        std::error_code ec;
        fs::path input(paths[i]);
        // Unlike the entries below a folder, an input named by the caller is followed when it is a
        // link, since these tests look at the target.
        if (fs::is_directory(input, ec))
            ok = builder.AddFolder(input, names[i], reason);
        else if (fs::is_regular_file(input, ec))
            ok = builder.AddFile(input, names[i], reason);
        else {
            reason = input.string() + " is neither a file nor a folder";
            ok = false;
        }
    }
    // zip_close writes a temporary file and renames it over the output only when
    // the whole archive is written.
    if (ok && zip_close(archive) != 0) {
        reason = std::string("cannot write ") + output + ": " + zip_strerror(archive);
        ok = false;
    }
    if (!ok) {
        // Also right after a failed zip_close, which leaves the archive open; discarding frees it
        // without writing.
        zip_discard(archive);
        return Report(error, size, reason);
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int ctlzip_decipher(const char* archivePath,
                                                                      const char* password,
                                                                      const char* output, int* enciphered,
                                                                      char* error, std::size_t size) {
    *enciphered = 0;
    int code = 0;
    zip_t* source = zip_open(archivePath, ZIP_RDONLY, &code);
    if (source == nullptr)
        return Report(error, size, std::string("cannot open ") + archivePath + ": " + OpenError(code));
    // The source is only read, so it is discarded, not closed, on every return. It must outlive
    // the copy, whose members draw their data from it until zip_close(copy) is done.
    struct Closer {
        zip_t* archive;
        ~Closer() { zip_discard(archive); }
    } closeSource{source};

    zip_int64_t count = zip_get_num_entries(source, 0);
    // One enciphered member is enough to need a copy, so the search stops at the first. The valid
    // bit is tested because libzip fills in only the fields it knows.
    for (zip_int64_t i = 0; i < count && *enciphered == 0; ++i) {
        zip_stat_t st;
        if (zip_stat_index(source, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
            *enciphered = 1;
    }
    if (*enciphered == 0)
        return 0;
    // *enciphered is already 1 here, so the caller can tell a missing password from an archive
    // that needs none. No output has been created yet.
    if (password == nullptr || *password == '\0')
        return Report(error, size, "the archive is enciphered and there is no password", kCtlzipNoPassword);
    if (zip_set_default_password(source, password) != 0)
        return Report(error, size, std::string("cannot use the password: ") + zip_strerror(source));

    // ZIP_EXCL makes an existing output an error, so nothing already there is overwritten.
    zip_t* copy = zip_open(output, ZIP_CREATE | ZIP_EXCL, &code);
    if (copy == nullptr)
        return Report(error, size, std::string("cannot create ") + output + ": " + OpenError(code));
    // libzip takes the password for reading a member through the archive that receives it.
    zip_set_default_password(copy, password);
    // Members that were not enciphered are copied as well, since the output has to stand in for
    // the whole archive.
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // Read raw here and added raw below, so the name's bytes are not converted between
        // encodings.
        const char* name = zip_get_name(source, index, ZIP_FL_ENC_RAW);
        // The member's data deciphered (its authentication checked) but not inflated:
        // the unzip component inflates it under its own limits.
        zip_source_t* data =
            name != nullptr ? zip_source_zip(copy, source, index, ZIP_FL_COMPRESSED, 0, -1) : nullptr;
        zip_int64_t added = data != nullptr ? zip_file_add(copy, name, data, ZIP_FL_ENC_RAW) : -1;
        if (added < 0) {
            // Built before zip_discard, because the text from zip_strerror belongs to the copy.
            std::string reason = std::string("cannot copy member ") + (name != nullptr ? name : "?") +
                                 " of " + archivePath + ": " + zip_strerror(copy);
            if (data != nullptr)
                zip_source_free(data);
            zip_discard(copy);
            return Report(error, size, reason);
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(source, index, 0, &system, &attributes) == 0)
            zip_file_set_external_attributes(copy, static_cast<zip_uint64_t>(added), 0, system, attributes);
    }
    // The members are deciphered while the copy is written, so a wrong password shows up here and
    // not in the loop. Code and text are both taken before the discard frees them.
    if (zip_close(copy) != 0) {
        int reason = zip_error_code_zip(zip_get_error(copy));
        std::string text = zip_strerror(copy);
        zip_discard(copy);
        if (reason == ZIP_ER_WRONGPASSWD)
            return Report(error, size, "wrong password", kCtlzipWrongPassword);
        return Report(error, size, std::string("cannot decipher ") + archivePath + ": " + text);
    }
    return 0;
}
