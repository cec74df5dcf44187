// The settings cipher as rulesctl reaches it: libsealkit.so, loaded from
// $MORVIK_LIBDIR, else from the lib folder beside the folder of the rulesctl
// program (the build puts programs in bin/ and components in lib/).
#pragma once

#include <string>
#include <vector>

namespace Rulesctl {

class Cipher {
public:
    Cipher() = default;
    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Loads the library; false with the reason (every place tried) when it fails.
    bool Load(std::string* reason);
    // The plain text of a ciphered text; false when it is not a ciphered form or
    // there is no key (the result is then empty).
    bool Decode(const std::string& text, std::string* plain) const;
    bool Encode(const std::string& text, std::string* ciphered) const;
    // The code of the last failure: 1 no key, 2 not a ciphered form.
    int LastError() const { return lastError_; }
    const std::string& Path() const { return path_; }

    // The folders searched, in order.
    static std::vector<std::string> SearchFolders();

private:
    using Function = int (*)(const char*, char*);
    void* library_ = nullptr;
    Function encrypt_ = nullptr;
    Function decrypt_ = nullptr;
    std::string path_;
    mutable int lastError_ = 0;
};

} // namespace Rulesctl
