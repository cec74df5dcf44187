// Packkit.dll: packs one file into a zip archive whose single member, named after
// the file, is encrypted with AES-256 under the archive password. The archive is
// written to a temporary file beside its final name and renamed into place only
// when complete, so a failure leaves no partial archive (an older archive of the
// same name stays as it was). The password is never written anywhere but into the
// key derivation of the archive.
#include <zip.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// The member name: the last component of the source path.
std::string MemberName(const char* source) {
    const char* slash = std::strrchr(source, '/');
    return slash != nullptr ? slash + 1 : source;
}

bool Pack(const char* source, const char* archivePath, const char* password) {
    if (source == nullptr || archivePath == nullptr || password == nullptr || *archivePath == '\0' ||
        *password == '\0')
        return false;
    struct stat info {};
    if (::stat(source, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::string member = MemberName(source);
    if (member.empty())
        return false;
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1))
        return false;

    int error = 0;
    zip_t* archive = zip_open(archivePath, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        return false;
    zip_source_t* data = zip_source_file(archive, source, 0, -1);
    if (data == nullptr) {
        zip_discard(archive);
        return false;
    }
    zip_int64_t index = zip_file_add(archive, member.c_str(), data, ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(data);
        zip_discard(archive);
        return false;
    }
    auto position = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, position, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_encryption(archive, position, ZIP_EM_AES_256, password) != 0) {
        zip_discard(archive);
        return false;
    }
    // zip_close writes a temporary file and renames it over the archive; on failure
    // it removes the temporary file and leaves the archive open for discarding.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    // The archive is its maker's alone, whatever the maker's umask let through.
    ::chmod(archivePath, 0600);
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int comprima_arch(const char* source, const char* archive,
                                                                    const char* password) {
    try {
        return Pack(source, archive, password) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
