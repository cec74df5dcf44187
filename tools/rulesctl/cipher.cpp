#include "cipher.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Rulesctl {

Cipher::~Cipher() {
    if (library_ != nullptr)
        dlclose(library_);
}

std::vector<std::string> Cipher::SearchFolders() {
    std::vector<std::string> folders;
    if (const char* libdir = std::getenv("MORVIK_LIBDIR"); libdir != nullptr && *libdir != '\0')
        folders.emplace_back(libdir);
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        folders.push_back((exe.parent_path().parent_path() / "lib").string());
    return folders;
}

bool Cipher::Load(std::string* reason) {
    std::string tried;
    for (const std::string& folder : SearchFolders()) {
        std::string path = (std::filesystem::path(folder) / "libsealkit.so").string();
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        auto encrypt = reinterpret_cast<Function>(dlsym(library, "_EncryptDB_C"));
        auto decrypt = reinterpret_cast<Function>(dlsym(library, "_DecryptDB_C"));
        if (encrypt == nullptr || decrypt == nullptr) {
            dlclose(library);
            tried += (tried.empty() ? "" : ", ") + path + " (without the cipher functions)";
            continue;
        }
        library_ = library;
        encrypt_ = encrypt;
        decrypt_ = decrypt;
        path_ = path;
        return true;
    }
    if (reason != nullptr)
        *reason =
            "cannot load the cipher library libsealkit.so (tried: " + (tried.empty() ? "nothing" : tried) +
            "); set MORVIK_LIBDIR to the folder of the components";
    return false;
}

bool Cipher::Decode(const std::string& text, std::string* plain) const {
    std::string buffer(text.size() / 2 + 1, '\0');
    lastError_ = decrypt_ != nullptr ? decrypt_(text.c_str(), buffer.data()) : 1;
    *plain = lastError_ == 0 ? std::string(buffer.c_str()) : std::string();
    return lastError_ == 0;
}

bool Cipher::Encode(const std::string& text, std::string* ciphered) const {
    std::string buffer(2 * text.size() + 1, '\0');
    lastError_ = encrypt_ != nullptr ? encrypt_(text.c_str(), buffer.data()) : 1;
    *ciphered = lastError_ == 0 ? std::string(buffer.c_str()) : std::string();
    return lastError_ == 0;
}

} // namespace Rulesctl
