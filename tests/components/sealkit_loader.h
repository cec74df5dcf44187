// The built cipher component, loaded directly for the tests.
#pragma once

#include "support/temp_root.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace TestSupport {

class Sealkit {
public:
    using Function = int (*)(const char*, char*);

    Sealkit() {
        library_ = dlopen((ComponentDir() / "libsealkit.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ != nullptr) {
            encrypt_ = reinterpret_cast<Function>(dlsym(library_, "_EncryptDB_C"));
            decrypt_ = reinterpret_cast<Function>(dlsym(library_, "_DecryptDB_C"));
            reload_ = reinterpret_cast<int (*)()>(dlsym(library_, "_ReloadKey_C"));
            encryptV1_ = reinterpret_cast<Function>(dlsym(library_, "_EncryptDBv1_C"));
            decryptV1_ = reinterpret_cast<Function>(dlsym(library_, "_DecryptDBv1_C"));
        }
    }
    ~Sealkit() {
        if (library_ != nullptr)
            dlclose(library_);
    }
    Sealkit(const Sealkit&) = delete;
    Sealkit& operator=(const Sealkit&) = delete;

    bool Loaded() const {
        return encrypt_ != nullptr && decrypt_ != nullptr && reload_ != nullptr && encryptV1_ != nullptr &&
               decryptV1_ != nullptr;
    }

    // Makes the library read secrets.ini now (it looks at it once a second while
    // it has a key); the result code of the reload.
    int Reload() const { return reload_(); }

    // The exports with buffers of exactly the documented sizes; the result code in *code.
    std::string Encrypt(const std::string& text, int* code = nullptr) const {
        return Run(encrypt_, text, true, code);
    }
    std::string Decrypt(const std::string& text, int* code = nullptr) const {
        return Run(decrypt_, text, false, code);
    }
    // Version 1 of the permutation: the stores of the earlier layout.
    std::string EncryptV1(const std::string& text) const { return Run(encryptV1_, text, true, nullptr); }
    std::string DecryptV1(const std::string& text) const { return Run(decryptV1_, text, false, nullptr); }

private:
    static std::string Run(Function function, const std::string& text, bool encrypt, int* code) {
        // Exactly the documented size: a sanitizer build sees any overrun.
        std::vector<char> buffer(encrypt ? 2 * text.size() + 1 : text.size() / 2 + 1, 'X');
        int result = function(text.c_str(), buffer.data());
        if (code != nullptr)
            *code = result;
        return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }

    void* library_ = nullptr;
    Function encrypt_ = nullptr;
    Function decrypt_ = nullptr;
    int (*reload_)() = nullptr;
    Function encryptV1_ = nullptr;
    Function decryptV1_ = nullptr;
};

inline const char* const kTestCipherKey = "00112233445566778899AABBCCDDEEFF0123456789abcdef0F1E2D3C4B5A6978";

// A secrets.ini with the layout of the machine root.
inline std::string SecretsFile(const std::string& cipherKey) {
    return "[Secrets]\nCipherKey=" + cipherKey + "\nArchivePassword=archive\nDriverPassword=driver\n";
}

} // namespace TestSupport
