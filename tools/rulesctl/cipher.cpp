#include "cipher.h"

namespace Rulesctl {

Cipher::~Cipher() {
    if (library_ != nullptr)
        Platform::FreeLibrary(library_);
}

bool Cipher::Load(std::string* reason) {
    Platform::HMODULE library = Platform::LoadLibrary("Sealkit.dll");
    if (library == nullptr) {
        if (reason != nullptr)
            *reason = "cannot load the cipher library: " + Platform::LoadLibraryFailure();
        return false;
    }
    auto encrypt = reinterpret_cast<Function>(Platform::GetProcAddress(library, "_EncryptDB_C"));
    auto decrypt = reinterpret_cast<Function>(Platform::GetProcAddress(library, "_DecryptDB_C"));
    if (encrypt == nullptr || decrypt == nullptr) {
        Platform::FreeLibrary(library);
        if (reason != nullptr)
            *reason = "the cipher library libsealkit.so lacks _EncryptDB_C or _DecryptDB_C";
        return false;
    }
    library_ = library;
    encrypt_ = encrypt;
    decrypt_ = decrypt;
    return true;
}

bool Cipher::UseVersion1() {
    if (library_ == nullptr)
        return false;
    auto encrypt = reinterpret_cast<Function>(Platform::GetProcAddress(library_, "_EncryptDBv1_C"));
    auto decrypt = reinterpret_cast<Function>(Platform::GetProcAddress(library_, "_DecryptDBv1_C"));
    if (encrypt == nullptr || decrypt == nullptr)
        return false;
    encrypt_ = encrypt;
    decrypt_ = decrypt;
    return true;
}

bool Cipher::Decode(const std::string& text, std::string* plain) const {
    // Two ciphered characters make room for one plain one, plus the terminating zero: 8 need 4 + 1
    // bytes. Encode reserves the reverse, 2 * 4 + 1.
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
