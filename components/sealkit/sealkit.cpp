// The settings cipher. A text of n bytes is split into a left half of n / 2
// bytes and a right half of the rest; four Feistel rounds then mix the halves,
// each round XOR-ing one half with a keyed HMAC-SHA256 stream of the other half
// (the stream also binds the round number and n). The result has n bytes again,
// every byte of it depends on every byte of the input, the same text always
// gives the same result, and running the rounds backwards undoes them. The bytes
// are written as upper-case hexadecimal, so the ciphered text is exactly twice
// as long and can serve as a registry key or value name.
#include "sealkit/sealkit.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#define SEALKIT_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int kRounds = 4;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMacSize = 32;

std::string SecretsPath() {
    const char* root = std::getenv("MORVIK_ROOT");
    std::string folder = root != nullptr && *root != '\0' ? root : "/var/lib/morvik";
    return folder + "/secrets.ini";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Reads CipherKey of [Secrets]; false when there is none or it is not 64
// hexadecimal digits. The key's text is wiped from memory after use.
bool ReadKey(const std::string& path, std::array<unsigned char, kKeySize>* key) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bool inSecrets = false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = Trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') {
            OPENSSL_cleanse(line.data(), line.size());
            continue;
        }
        if (text[0] == '[') {
            std::size_t close = text.find(']');
            inSecrets =
                close != std::string::npos && EqualsNoCase(Trim(text.substr(1, close - 1)), "Secrets");
        } else if (inSecrets && !found) {
            std::size_t equals = text.find('=');
            if (equals != std::string::npos && EqualsNoCase(Trim(text.substr(0, equals)), "CipherKey")) {
                std::string value = Trim(text.substr(equals + 1));
                bool valid = value.size() == 2 * kKeySize;
                for (std::size_t i = 0; valid && i < kKeySize; ++i) {
                    int high = HexDigit(value[2 * i]);
                    int low = HexDigit(value[2 * i + 1]);
                    valid = high >= 0 && low >= 0;
                    if (valid)
                        (*key)[i] = static_cast<unsigned char>(high * 16 + low);
                }
                found = valid;
                OPENSSL_cleanse(value.data(), value.size());
                if (!valid) {
                    OPENSSL_cleanse(text.data(), text.size());
                    OPENSSL_cleanse(line.data(), line.size());
                    return false; // a malformed key is no key
                }
            }
        }
        OPENSSL_cleanse(text.data(), text.size());
        OPENSSL_cleanse(line.data(), line.size());
    }
    return found;
}

// The keyed MAC of the current secrets file, rebuilt when the file changes.
class Cipher {
public:
    ~Cipher() { Forget(); }

    // Brings the key up to date with the secrets file; false when there is no key.
    // The file is read again when its path or its status changes, and also while
    // it is younger than two seconds at the time it was read: a rewrite within the
    // same clock tick leaves size and times unchanged, so a young file's status
    // proves nothing.
    bool Refresh() {
        std::string path = SecretsPath();
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            Forget();
            return false;
        }
        if (ctx_ != nullptr && stable_ && path == path_ && SameStatus(info, stat_))
            return true;
        std::array<unsigned char, kKeySize> key{};
        bool haveKey = ReadKey(path, &key);
        if (!haveKey) {
            Forget();
        } else if (ctx_ == nullptr || CRYPTO_memcmp(key.data(), key_.data(), kKeySize) != 0) {
            Forget();
            haveKey = Start(key);
        }
        OPENSSL_cleanse(key.data(), key.size());
        if (haveKey) {
            path_ = path;
            stat_ = info;
            stable_ = info.st_mtim.tv_sec + 2 < time(nullptr) && info.st_ctim.tv_sec + 2 < time(nullptr);
        }
        return haveKey;
    }

    // Enciphers or deciphers the bytes in place.
    bool Run(std::vector<unsigned char>& bytes, bool forward) {
        std::size_t n = bytes.size();
        std::size_t leftSize = n / 2;
        unsigned char* left = bytes.data();
        unsigned char* right = bytes.data() + leftSize;
        std::size_t rightSize = n - leftSize;
        for (int i = 0; i < kRounds; ++i) {
            int round = forward ? i : kRounds - 1 - i;
            bool even = round % 2 == 0;
            // Even rounds change the left half from the right one, odd rounds the reverse.
            if (!Mix(round, n, even ? right : left, even ? rightSize : leftSize, even ? left : right,
                     even ? leftSize : rightSize))
                return false;
        }
        return true;
    }

private:
    bool Start(const std::array<unsigned char, kKeySize>& key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac_ == nullptr)
            return false;
        ctx_ = EVP_MAC_CTX_new(mac_);
        if (ctx_ == nullptr)
            return false;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) {
            Forget();
            return false;
        }
        key_ = key;
        return true;
    }

    void Forget() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
        ctx_ = nullptr;
        mac_ = nullptr;
        OPENSSL_cleanse(key_.data(), key_.size());
        path_.clear();
        stable_ = false;
    }

    static bool SameStatus(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // target ^= HMAC stream of (round, n, block counter, source).
    bool Mix(int round, std::size_t n, const unsigned char* source, std::size_t sourceSize,
             unsigned char* target, std::size_t targetSize) {
        unsigned char header[9] = {static_cast<unsigned char>(round)};
        for (int i = 0; i < 4; ++i)
            header[1 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
        for (std::size_t done = 0, block = 0; done < targetSize; ++block) {
            for (int i = 0; i < 4; ++i)
                header[5 + i] = static_cast<unsigned char>(block >> (24 - 8 * i));
            unsigned char mac[kMacSize];
            std::size_t macSize = 0;
            if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
                EVP_MAC_update(ctx_, header, sizeof header) != 1 ||
                (sourceSize != 0 && EVP_MAC_update(ctx_, source, sourceSize) != 1) ||
                EVP_MAC_final(ctx_, mac, &macSize, sizeof mac) != 1 || macSize != kMacSize)
                return false;
            for (std::size_t i = 0; i < kMacSize && done < targetSize; ++i, ++done)
                target[done] ^= mac[i];
        }
        return true;
    }

    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    std::array<unsigned char, kKeySize> key_{}; // to tell whether a re-read file changed the key
    std::string path_;
    struct stat stat_ {};
    bool stable_ = false;
};

std::mutex cipherLock;
Cipher cipher;

int Fail(char* output, int code) {
    if (output != nullptr)
        output[0] = '\0';
    return code;
}

} // namespace

extern "C" {

SEALKIT_EXPORT int _EncryptDB_C(const char* input, char* output) {
    if (input == nullptr || output == nullptr)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::size_t n = std::strlen(input);
    std::vector<unsigned char> bytes(input, input + n);
    {
        std::lock_guard<std::mutex> lock(cipherLock);
        if (!cipher.Refresh())
            return Fail(output, SEALKIT_NO_KEY);
        if (!cipher.Run(bytes, true))
            return Fail(output, SEALKIT_CRYPTO_ERROR);
    }
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        output[2 * i] = digits[bytes[i] >> 4];
        output[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    output[2 * n] = '\0';
    return SEALKIT_OK;
}

SEALKIT_EXPORT int _DecryptDB_C(const char* input, char* output) {
    if (input == nullptr || output == nullptr)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::size_t length = std::strlen(input);
    if (length % 2 != 0)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::vector<unsigned char> bytes(length / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = HexDigit(input[2 * i]);
        int low = HexDigit(input[2 * i + 1]);
        if (high < 0 || low < 0)
            return Fail(output, SEALKIT_BAD_INPUT);
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    {
        std::lock_guard<std::mutex> lock(cipherLock);
        if (!cipher.Refresh())
            return Fail(output, SEALKIT_NO_KEY);
        if (!cipher.Run(bytes, false))
            return Fail(output, SEALKIT_CRYPTO_ERROR);
    }
    if (!bytes.empty())
        std::memcpy(output, bytes.data(), bytes.size());
    output[bytes.size()] = '\0';
    return SEALKIT_OK;
}

} // extern "C"
