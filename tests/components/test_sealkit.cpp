#include "components/sealkit_loader.h"
#include "platform/base/errors.h"
#include "platform/machine/registry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

using TestSupport::Sealkit;

namespace {

// Texts of every length from 0 to 300, bytes 1 to 255 (the exports take C texts).
std::vector<std::string> RandomTexts(unsigned seed, std::size_t count) {
    // A given seed yields the same texts in each run, so the two calls with one text list can be
    // compared and a failure can be repeated. The seven handwritten texts count towards the total.
    std::mt19937 random(seed);
    std::vector<std::string> texts = {"", "a", "ab", "abc", "HKEY\\with\\backslashes", "*", "|||"};
    while (texts.size() < count) {
        std::string text(random() % 301, '\0');
        for (char& c : text)
            c = static_cast<char>(1 + random() % 255);
        texts.push_back(text);
    }
    return texts;
}

class SealkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cipher_.Loaded()) << "libsealkit.so not found in " << TestSupport::ComponentDir();
        root_.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
        // The mode can only be set once the file exists, so this follows the write and comes
        // before the reload that reads it.
        chmod((root_ / "secrets.ini").c_str(), 0600);
        ASSERT_EQ(cipher_.Reload(), 0); // this test's root, not the last one's
    }

    // Rewrites secrets.ini and has the library read it at once.
    void ChangeSecrets(const std::string& content) {
        root_.WriteFile("secrets.ini", content);
        // The result is dropped: a test learns from its next Encrypt or Decrypt whether the new
        // content gave a usable key.
        cipher_.Reload();
    }

    // Members are built in this order and destroyed in reverse, so the root is there before the
    // library is loaded and outlives the loader.
    TestSupport::TempRoot root_;
    Sealkit cipher_;
};

} // namespace

TEST_F(SealkitTest, RoundTripDeterministicHexOfTwiceTheLength) {
    std::vector<std::string> texts = RandomTexts(7, 400);
    for (std::size_t length : {65, 4097, 300000})
        texts.push_back(std::string(length, 'a') + "z");
    for (const std::string& text : texts) {
        int code = -1;
        std::string ciphered = cipher_.Encrypt(text, &code);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(ciphered.size(), 2 * text.size());
        ASSERT_EQ(ciphered.find_first_not_of("0123456789ABCDEF"), std::string::npos) << ciphered;
        ASSERT_EQ(cipher_.Encrypt(text), ciphered);
        ASSERT_EQ(cipher_.Decrypt(ciphered, &code), text);
        ASSERT_EQ(code, 0);
    }
}

TEST_F(SealkitTest, CipheredTextsWorkAsKeyAndValueNames) {
    using namespace Platform;
    HKEY store = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", KEY_ALL_ACCESS, &store),
              ERROR_SUCCESS);
    std::set<std::string> names;
    for (const std::string& text : RandomTexts(11, 60)) {
        // A text of 120 bytes becomes a name of 240 characters, within the limit. The empty text
        // would give an empty name, which names no subkey.
        if (text.empty() || text.size() > 120)
            continue; // key names stay below 255 characters
        std::string name = cipher_.Encrypt(text);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKey(store, name, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // The ciphered text serves as key name, value name and value data at once.
        ASSERT_EQ(RegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(name.data()),
                              static_cast<DWORD>(name.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        names.insert(name);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(RegListSubkeys(store, &listed), ERROR_SUCCESS);
    // Both sides are sets, so the order of the listing does not matter and a text drawn twice
    // counts once.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names); // one level each: no backslash
    RegCloseKey(store);
}

// Lengths that use the first keystream block only, and ones whose halves also
// take the stream beyond it; each input byte changed in turn (every 97th of the
// long ones), the first, middle and last output bytes all change.
TEST_F(SealkitTest, EveryOutputByteDependsOnEveryInputByte) {
    for (std::size_t length : {std::size_t{35}, std::size_t{200}, std::size_t{20000}}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + i % 23);
        const std::string base = cipher_.Encrypt(text);
        const std::size_t step = length < 100 ? 1 : 97;
        for (std::size_t i = 0; i < length; i += step) {
            std::string changed = text;
            changed[i] = static_cast<char>(changed[i] == 'x' ? 'y' : 'x');
            std::string other = cipher_.Encrypt(changed);
            // A fixed key and fixed texts: either this holds every time or never.
            for (std::size_t at : {std::size_t{0}, length, 2 * length - 2})
                EXPECT_NE(other.substr(at, 2), base.substr(at, 2)) << length << " bytes, byte " << i;
        }
    }
}

// Settings saved by earlier versions must stay readable: the ciphered forms
// under the test key are fixed. Up to 64 bytes (each half within one MAC block)
// both versions give the same form; beyond, version 1 is the one stores of the
// earlier layout were written with.
TEST_F(SealkitTest, KnownAnswers) {
    std::string allBytes;
    for (int c = 1; c <= 100; ++c)
        allBytes += static_cast<char>(c);
    struct Answer {
        std::string text;
        const char* current;
        const char* version1;
    };
    const Answer answers[] = {
        {"x", "11", "11"},
        {"PC", "6CA0", "6CA0"},
        {"LastUser", "97C0E7C9EBBED1DB", "97C0E7C9EBBED1DB"},
        {"FILEOPENING", "60EA039A39DB07AC234F02", "60EA039A39DB07AC234F02"},
        {"C:\\PROGRAM FILES\\GAMES\\*.EXE|C:\\WINDOWS\\SOL.EXE",
         "6C9651C22FF289B9524FB2C117B0798E0B00BED5EFC5323AE574BF85FE00B82E19967AB0E61F7F93E1C6A1B17AFB0D",
         "6C9651C22FF289B9524FB2C117B0798E0B00BED5EFC5323AE574BF85FE00B82E19967AB0E61F7F93E1C6A1B17AFB0D"},
        {allBytes,
         "2E794686F5AE55F697FD12E02358D9D8FD5B92D34BF41A9873A5DC965DD3A3839ACE3441146D9E0A20DD04DE07"
         "259B62BE8A0FCC35A91D39BFBFBE6331ED3B89964A5CD6053C9C7085B908A66CB93928EFD9BC9E93C816878E61"
         "EDD54AF0BD32D68114DC",
         "9645FAAFDC7E159E1646800EC25D834AEE123C19FCC932956D74D9DCB9DC3954CC76F6AD0550B63F9B53A9F7106E"
         "DD00DC701C35FBBF7129362AC615AD5557BF98C713D71759D2E9BE9AEC89A480CAA2A192451DDF1C1D79D2CB548B"
         "84CE621358C0B9AC"},
    };
    for (const Answer& answer : answers) {
        EXPECT_EQ(cipher_.Encrypt(answer.text), answer.current) << answer.text;
        EXPECT_EQ(cipher_.Decrypt(answer.current), answer.text) << answer.text;
        EXPECT_EQ(cipher_.EncryptV1(answer.text), answer.version1) << answer.text;
        EXPECT_EQ(cipher_.DecryptV1(answer.version1), answer.text) << answer.text;
    }
}

// The two versions agree exactly up to 64 bytes, so only longer texts of an
// earlier store change when it is ciphered again.
TEST_F(SealkitTest, VersionsAgreeUpTo64BytesAndDifferBeyond) {
    for (const std::string& text : RandomTexts(5, 200)) {
        const std::string current = cipher_.Encrypt(text);
        if (text.size() <= 64)
            EXPECT_EQ(cipher_.EncryptV1(text), current) << text.size();
        else
            EXPECT_NE(cipher_.EncryptV1(text), current) << text.size();
        EXPECT_EQ(cipher_.DecryptV1(cipher_.EncryptV1(text)), text);
    }
}

TEST_F(SealkitTest, AnotherKeyGivesAnotherText) {
    const std::string text = "Password";
    const std::string first = cipher_.Encrypt(text);
    ChangeSecrets(TestSupport::SecretsFile(std::string(64, '7')));
    const std::string second = cipher_.Encrypt(text);
    EXPECT_NE(first, second);
    // A ciphered form is exactly as long as its text, with no room for a check value. So the test
    // asks only that the wrong key does not give back the text, and expects no particular code.
    EXPECT_NE(cipher_.Decrypt(first), text);
    EXPECT_EQ(cipher_.Decrypt(second), text);
}

// Without a reload a changed key is taken up at the next check, a second later;
// the file is rewritten in place with the same size, so only its times differ.
TEST_F(SealkitTest, AChangedKeyIsTakenUpAfterTheCheckInterval) {
    const std::string text = "Password";
    const std::string first = cipher_.Encrypt(text);
    // Written straight to the file, since ChangeSecrets would reload and hide the delay this test
    // is about.
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(std::string(64, '7')));
    // The interval is one second; the extra 100 ms make sure that the next call falls after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string second = cipher_.Encrypt(text);
    EXPECT_NE(second, first);
    EXPECT_EQ(cipher_.Decrypt(second), text);
    // Back to the first key, again within the same size.
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(cipher_.Encrypt(text), first);
}

// While there is no key every call looks again, so a key written later is used at once.
TEST_F(SealkitTest, AKeyWrittenWhileThereIsNoneIsUsedAtOnce) {
    const std::string ciphered = cipher_.Encrypt("text");
    std::filesystem::remove(root_ / "secrets.ini");
    EXPECT_EQ(cipher_.Reload(), 1);
    EXPECT_EQ(cipher_.Encrypt("text"), "");
    // A file without CipherKey still counts as no key, so the call after the next write looks
    // again without any sleep or reload.
    root_.WriteFile("secrets.ini", "[Secrets]\n");
    EXPECT_EQ(cipher_.Encrypt("text"), "");
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(TestSupport::kTestCipherKey));
    EXPECT_EQ(cipher_.Encrypt("text"), ciphered);
}

// Callers on several threads at once get the same answers as one caller alone.
TEST_F(SealkitTest, ConcurrentCallersAgree) {
    const std::vector<std::string> texts = RandomTexts(3, 120);
    std::vector<std::string> expected;
    // The expected forms are made before any thread starts and are only read afterwards, so they
    // need no lock.
    for (const std::string& text : texts)
        expected.push_back(cipher_.Encrypt(text));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int pass = 0; pass < 5; ++pass)
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread starts 31 texts further on, at 0, 31, 62 and 93 of 120, so that
                    // different texts are in work at the same moment.
                    std::size_t at = (i + static_cast<std::size_t>(t) * 31) % texts.size();
                    if (cipher_.Encrypt(texts[at]) != expected[at] ||
                        cipher_.Decrypt(expected[at]) != texts[at])
                        ++wrong;
                }
        });
    // The threads hold references to texts, expected and wrong, so they must end before the count
    // is read and these locals go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SealkitTest, WithoutAKeyBothExportsFailWithAnEmptyText) {
    // Made while the key is good, so that the later Decrypt calls can fail for want of a key only,
    // not for a malformed text.
    const std::string ciphered = cipher_.Encrypt("text");
    const std::vector<std::pair<const char*, std::string>> secrets = {
        {"no file", ""},
        {"no CipherKey", "[Secrets]\nArchivePassword=a\n"},
        {"key in another section", "[Other]\nCipherKey=" + std::string(TestSupport::kTestCipherKey) + "\n"},
        {"key too short", "[Secrets]\nCipherKey=0011\n"},
        {"key not hexadecimal", "[Secrets]\nCipherKey=" + std::string(63, '0') + "G\n"},
    };
    for (const auto& [what, content] : secrets) {
        // An empty content stands for having no file at all, not for an empty file.
        if (content.empty())
            std::filesystem::remove(root_ / "secrets.ini");
        else
            root_.WriteFile("secrets.ini", content);
        cipher_.Reload();
        int code = 0;
        EXPECT_EQ(cipher_.Encrypt("text", &code), "") << what;
        EXPECT_EQ(code, 1) << what;
        EXPECT_EQ(cipher_.Decrypt(ciphered, &code), "") << what;
        EXPECT_EQ(code, 1) << what;
    }
}

TEST_F(SealkitTest, TextsThatAreNotCipheredFormsDecryptToEmpty) {
    // "ABC" and "720" have an odd number of digits; "0G", "zz" and "12 4" have an even length but
    // a character that is no hexadecimal digit.
    for (const char* text : {"ABC", "0G", "zz", "12 4", "720"}) {
        int code = 0;
        EXPECT_EQ(cipher_.Decrypt(text, &code), "") << text;
        EXPECT_EQ(code, 2) << text;
    }
    int code = -1;
    // The empty text is a valid ciphered form of zero bytes, so it succeeds where the texts above
    // give code 2.
    EXPECT_EQ(cipher_.Decrypt("", &code), "");
    EXPECT_EQ(code, 0);
}

TEST_F(SealkitTest, SecretsLayoutIsReadLikeAnIniFile) {
    const std::string expected = cipher_.Encrypt("name");
    // The file mixes a comment line, CRLF ends, spaces inside the brackets and around the values,
    // and names in another case. The same ciphered text as before shows that the key was found and
    // its spaces were cut off.
    ChangeSecrets("; the machine's secrets\r\n[ secrets ]\r\nArchivePassword = x\r\n"
                  "  cipherkey =  " +
                  std::string(TestSupport::kTestCipherKey) + "  \r\n");
    EXPECT_EQ(cipher_.Encrypt("name"), expected);
}
