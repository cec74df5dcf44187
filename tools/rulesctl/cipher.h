// The settings cipher as rulesctl reaches it: Sealkit.dll (libsealkit.so),
// loaded through the platform's library loader from the folders of
// $MORVIK_LIBDIR, which ends with the lib folder of the build (main.cpp).
#pragma once

#include "platform/loader/library.h"

#include <string>

namespace Rulesctl {

class Cipher {
public:
    Cipher() = default;
    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Loads the library; false with the reason (the loader's) when it fails.
    bool Load(std::string* reason);
    // The plain text of a ciphered text; false when it is not a ciphered form or
    // there is no key (the result is then empty).
    bool Decode(const std::string& text, std::string* plain) const;
    bool Encode(const std::string& text, std::string* ciphered) const;
    // From now on version 1 of the permutation, that of the stores saved with
    // the earlier layout mark; false (nothing changed) when the library lacks it.
    bool UseVersion1();
    // The code of the last failure: 1 no key, 2 not a ciphered form.
    int LastError() const { return lastError_; }

private:
    using Function = int (*)(const char*, char*);
    Platform::HMODULE library_ = nullptr;
    Function encrypt_ = nullptr;
    Function decrypt_ = nullptr;
    mutable int lastError_ = 0;
};

} // namespace Rulesctl
