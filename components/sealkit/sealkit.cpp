// The settings cipher. A text of n bytes is split into a left half of n / 2
// bytes and a right half of the rest; four Feistel rounds then mix the halves,
// each round XOR-ing one half with a keystream drawn from the other half (the
// round function). The result has n bytes again, the same text always gives the
// same result, and running the rounds backwards undoes them. The bytes are
// written as upper-case hexadecimal, so the ciphered text is exactly twice as
// long and can serve as a registry key or value name.
//
// The round function of the current version (2), for a round r, the length n
// and the source half S: the first 32 bytes of the keystream are
// HMAC-SHA256(key, r, n, 0, S); the rest is the ChaCha20 stream whose key is
// HMAC-SHA256(key, r | 0x80, n, 0, S). Both MACs read the whole source once, and
// the stream costs the same per byte at any length, so a text costs time linear
// in its length. Texts of at most 64 bytes (both halves within 32 bytes: every
// name and most values) use only the first block and cipher exactly as version
// 1 did.
//
// Every output byte depends on every input byte: each keystream byte is a
// function of a MAC over the whole source half, so after round 0 every byte of
// the left half depends on all of the right half (and its own byte); after
// round 1 every byte of the right half depends on all of that left half, so on
// the whole input; round 2 does the same for the left half and round 3 mixes
// once more, so that neither half is a plain function of the other.
//
// Version 1 (the layout mark "720") drew every 32-byte block of the keystream
// from its own MAC over the whole source half: time quadratic in the length. Its
// reader stays, for the stores of that layout the engine re-ciphers once.
#include "sealkit/sealkit.h"

#include "platform/base/profile_text.h"
#include "platform/base/text.h"

#include <nettle/chacha.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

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

// Reads CipherKey of [Secrets] by the rules of the machine's profile reader (the
// first of duplicate sections and keys wins); false when there is none or it is
// not 64 hexadecimal digits. The key's text is wiped from memory after use.
bool ReadKey(const std::string& path, std::array<unsigned char, kKeySize>* key) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    using Platform::ProfileText::Kind;
    bool sectionSeen = false, inSecrets = false, found = false, valid = false;
    Platform::ProfileText::ForEachLine(text, [&](Platform::ProfileText::Line& line) {
        if (line.kind == Kind::Section) {
            bool secrets = Platform::Text::EqualsNoCase(line.name, "Secrets");
            inSecrets = secrets && !sectionSeen;
            sectionSeen = sectionSeen || secrets;
        } else if (line.kind == Kind::Entry && inSecrets && !found &&
                   Platform::Text::EqualsNoCase(line.name, "CipherKey")) {
            found = true;
            std::string bytes;
            valid = line.value.size() == 2 * kKeySize && Platform::Text::FromHex(line.value, &bytes);
            if (valid)
                std::memcpy(key->data(), bytes.data(), kKeySize);
            explicit_bzero(bytes.data(), bytes.size());
        }
        explicit_bzero(line.value.data(), line.value.size());
    });
    explicit_bzero(text.data(), text.size());
    return valid; // a malformed key is no key
}

// How often the secrets file is looked at while a key is in use. The key is
// written once when the machine is set up and is not changed while the agent
// runs (stored settings ciphered under another key could not be read back), so
// looking once a second costs nothing measurable and a new key is still taken up
// within a second; _ReloadKey_C takes it up at once. The interval runs on the
// monotonic clock, so that a step of the wall clock neither stops the checks nor
// makes every call check.
constexpr auto kCheckInterval = std::chrono::seconds(1);
// A file changed less than this long ago (by the wall clock) may be rewritten
// within the same time-stamp tick, leaving its status unchanged: such a file is
// read again at the next check instead of being trusted by its status.
constexpr time_t kYoungSeconds = 2;
// The keyed MAC of the current secrets file. Each call takes its own copy of the
// keyed context (a plain record: the inner and outer digests prepared from the
// key), so callers on several threads never share one; the key is looked at
// again once per kCheckInterval, or at every call while there is none, so that
// a key written later is used at once.
class Cipher {
public:
    ~Cipher() {
        std::lock_guard<std::mutex> lock(mutex_);
        Forget();
    }

    // A caller's copy of the keyed context, wiped when it goes.
    struct Lease {
        hmac_sha256_ctx ctx;
        ~Lease() { explicit_bzero(&ctx, sizeof ctx); }
    };

    // A copy of the context keyed with the current key; SEALKIT_NO_KEY when there is none.
    int Acquire(Lease& lease) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (!keyed_ || now >= nextCheck_)
            Check(now);
        if (!keyed_)
            return SEALKIT_NO_KEY;
        lease.ctx = master_;
        return SEALKIT_OK;
    }

    // Looks at the secrets file now; true when it holds a key.
    bool Reload() {
        std::lock_guard<std::mutex> lock(mutex_);
        read_ = false; // read the file even when its status is unchanged
        Check(std::chrono::steady_clock::now());
        return keyed_;
    }

    // Enciphers or deciphers the bytes in place with a leased context, by the
    // given version of the round function.
    static void Run(hmac_sha256_ctx* ctx, unsigned char* bytes, std::size_t n, bool forward, int version) {
        std::size_t leftSize = n / 2;
        unsigned char* left = bytes;
        unsigned char* right = bytes + leftSize;
        std::size_t rightSize = n - leftSize;
        for (int i = 0; i < kRounds; ++i) {
            int round = forward ? i : kRounds - 1 - i;
            bool even = round % 2 == 0;
            // Even rounds change the left half from the right one, odd rounds the reverse.
            const unsigned char* source = even ? right : left;
            std::size_t sourceSize = even ? rightSize : leftSize;
            unsigned char* target = even ? left : right;
            std::size_t targetSize = even ? leftSize : rightSize;
            if (version == 1)
                MixQuadratic(ctx, round, n, source, sourceSize, target, targetSize);
            else
                Mix(ctx, round, n, source, sourceSize, target, targetSize);
        }
    }

private:
    // Brings the key up to date with the secrets file (the caller holds the lock).
    // The file is read when its path or status changed since it was last read, or
    // when it was young then; otherwise the stat alone decides.
    void Check(std::chrono::steady_clock::time_point now) {
        nextCheck_ = now + kCheckInterval;
        std::string path = SecretsPath();
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            Forget();
            return;
        }
        // A young file is read again, but once per interval at most, also while it
        // holds no key and every call checks.
        if (read_ && path == path_ && SameStatus(info, stat_) && (!young_ || now < nextRead_))
            return;
        std::array<unsigned char, kKeySize> key{};
        bool haveKey = ReadKey(path, &key);
        if (!haveKey)
            Forget();
        else if (!keyed_ || !memeql_sec(key.data(), key_.data(), kKeySize))
            Start(key);
        explicit_bzero(key.data(), key.size());
        time_t wall = time(nullptr);
        read_ = true;
        path_ = path;
        stat_ = info;
        young_ = info.st_mtim.tv_sec + kYoungSeconds >= wall || info.st_ctim.tv_sec + kYoungSeconds >= wall;
        nextRead_ = now + kCheckInterval;
    }

    void Start(const std::array<unsigned char, kKeySize>& key) {
        Forget();
        hmac_sha256_set_key(&master_, key.size(), key.data());
        keyed_ = true;
        key_ = key;
    }

    // Drops the key; the file is read at the next check.
    void Forget() {
        explicit_bzero(&master_, sizeof master_);
        keyed_ = false;
        explicit_bzero(key_.data(), key_.size());
        read_ = false;
    }

    static bool SameStatus(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // The MAC of (tag, n, block, source), the context left in its keyed state
    // (taking a digest puts it back there, so the key is never set up again).
    static void Mac(hmac_sha256_ctx* ctx, unsigned char tag, std::size_t n, std::uint32_t block,
                    const unsigned char* source, std::size_t sourceSize, unsigned char* mac) {
        unsigned char header[9] = {tag};
        for (int i = 0; i < 4; ++i) {
            header[1 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
            header[5 + i] = static_cast<unsigned char>(block >> (24 - 8 * i));
        }
        hmac_sha256_update(ctx, sizeof header, header);
        if (sourceSize != 0)
            hmac_sha256_update(ctx, sourceSize, source);
        hmac_sha256_digest(ctx, kMacSize, mac);
    }

    // Version 2: target ^= the first block's MAC, then the ChaCha20 stream keyed
    // by a second MAC of the source for the bytes beyond it.
    static void Mix(hmac_sha256_ctx* ctx, int round, std::size_t n, const unsigned char* source,
                    std::size_t sourceSize, unsigned char* target, std::size_t targetSize) {
        unsigned char mac[kMacSize];
        Mac(ctx, static_cast<unsigned char>(round), n, 0, source, sourceSize, mac);
        std::size_t first = targetSize < kMacSize ? targetSize : kMacSize;
        for (std::size_t i = 0; i < first; ++i)
            target[i] ^= mac[i];
        if (targetSize > kMacSize) {
            Mac(ctx, static_cast<unsigned char>(round | 0x80), n, 0, source, sourceSize, mac);
            chacha_ctx stream;
            static_assert(CHACHA_KEY_SIZE == kMacSize);
            const unsigned char nonce[CHACHA_NONCE_SIZE] = {};
            chacha_set_key(&stream, mac);
            chacha_set_nonce(&stream, nonce);
            chacha_crypt(&stream, targetSize - kMacSize, target + kMacSize, target + kMacSize);
            explicit_bzero(&stream, sizeof stream);
        }
        explicit_bzero(mac, sizeof mac);
    }

    // Version 1: target ^= one MAC of (round, n, block counter, source) per
    // 32-byte block.
    static void MixQuadratic(hmac_sha256_ctx* ctx, int round, std::size_t n, const unsigned char* source,
                             std::size_t sourceSize, unsigned char* target, std::size_t targetSize) {
        unsigned char mac[kMacSize];
        for (std::size_t done = 0, block = 0; done < targetSize; ++block) {
            Mac(ctx, static_cast<unsigned char>(round), n, static_cast<std::uint32_t>(block), source,
                sourceSize, mac);
            for (std::size_t i = 0; i < kMacSize && done < targetSize; ++i, ++done)
                target[done] ^= mac[i];
        }
        explicit_bzero(mac, sizeof mac);
    }

    std::mutex mutex_;
    hmac_sha256_ctx master_{}; // keyed, never used for a MAC itself: only copied
    bool keyed_ = false;
    std::array<unsigned char, kKeySize> key_{}; // to tell whether a re-read file changed the key
    bool read_ = false;                         // path_ and stat_ describe the file last read
    std::string path_;
    struct stat stat_ {};
    bool young_ = false;
    std::chrono::steady_clock::time_point nextCheck_{};
    std::chrono::steady_clock::time_point nextRead_{};
};

Cipher cipher;

int Fail(char* output, int code) {
    if (output != nullptr)
        output[0] = '\0';
    return code;
}

// Runs the rounds over the n bytes at `bytes` with a leased context.
int Transform(unsigned char* bytes, std::size_t n, bool forward, int version) {
    Cipher::Lease lease;
    int code = cipher.Acquire(lease);
    if (code == SEALKIT_OK)
        Cipher::Run(&lease.ctx, bytes, n, forward, version);
    return code;
}

int Encrypt(const char* input, char* output, int version) {
    if (input == nullptr || output == nullptr)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::size_t n = std::strlen(input);
    // The rounds run in the first n bytes of the output; the hexadecimal digits
    // then spread from the back, each byte read before its place is written.
    auto* bytes = reinterpret_cast<unsigned char*>(output);
    std::memmove(bytes, input, n);
    int code = Transform(bytes, n, true, version);
    if (code != SEALKIT_OK)
        return Fail(output, code);
    using Platform::Text::kHexDigits;
    output[2 * n] = '\0';
    for (std::size_t i = n; i-- > 0;) {
        unsigned char byte = bytes[i];
        output[2 * i] = kHexDigits[byte >> 4];
        output[2 * i + 1] = kHexDigits[byte & 0x0F];
    }
    return SEALKIT_OK;
}

int Decrypt(const char* input, char* output, int version) {
    if (input == nullptr || output == nullptr)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::size_t length = std::strlen(input);
    if (length % 2 != 0)
        return Fail(output, SEALKIT_BAD_INPUT);
    std::size_t n = length / 2;
    auto* bytes = reinterpret_cast<unsigned char*>(output);
    for (std::size_t i = 0; i < n; ++i) {
        int high = Platform::Text::HexValue(input[2 * i]);
        int low = Platform::Text::HexValue(input[2 * i + 1]);
        if (high < 0 || low < 0)
            return Fail(output, SEALKIT_BAD_INPUT);
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    int code = Transform(bytes, n, false, version);
    if (code != SEALKIT_OK)
        return Fail(output, code);
    output[n] = '\0';
    return SEALKIT_OK;
}

} // namespace

extern "C" {

SEALKIT_EXPORT int _EncryptDB_C(const char* input, char* output) {
    return Encrypt(input, output, 2);
}

SEALKIT_EXPORT int _DecryptDB_C(const char* input, char* output) {
    return Decrypt(input, output, 2);
}

SEALKIT_EXPORT int _EncryptDBv1_C(const char* input, char* output) {
    return Encrypt(input, output, 1);
}

SEALKIT_EXPORT int _DecryptDBv1_C(const char* input, char* output) {
    return Decrypt(input, output, 1);
}

SEALKIT_EXPORT int _ReloadKey_C() {
    return cipher.Reload() ? SEALKIT_OK : SEALKIT_NO_KEY;
}

} // extern "C"
