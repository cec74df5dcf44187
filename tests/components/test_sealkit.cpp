#include "components/sealkit_loader.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <sys/stat.h>

using TestSupport::Sealkit;

namespace {

// Texts of every length from 0 to 300, bytes 1 to 255 (the exports take C texts).
std::vector<std::string> RandomTexts(unsigned seed, std::size_t count) {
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
        chmod((root_ / "secrets.ini").c_str(), 0600);
    }

    TestSupport::TempRoot root_;
    Sealkit cipher_;
};

} // namespace

TEST_F(SealkitTest, RoundTripDeterministicHexOfTwiceTheLength) {
    for (const std::string& text : RandomTexts(7, 400)) {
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
        if (text.empty() || text.size() > 120)
            continue; // key names stay below 255 characters
        std::string name = cipher_.Encrypt(text);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKey(store, name, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(name.data()),
                              static_cast<DWORD>(name.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        names.insert(name);
    }
    std::vector<std::string> listed;
    ASSERT_EQ(RegListSubkeys(store, &listed), ERROR_SUCCESS);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names); // one level each: no backslash
    RegCloseKey(store);
}

TEST_F(SealkitTest, EveryOutputByteDependsOnEveryInputByte) {
    const std::string text = "FILEOPEN|c:\\windows\\system32\\*.exe";
    const std::string base = cipher_.Encrypt(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string changed = text;
        changed[i] = static_cast<char>(changed[i] == 'x' ? 'y' : 'x');
        std::string other = cipher_.Encrypt(changed);
        // A fixed key and fixed texts: either this holds every time or never.
        EXPECT_NE(other.substr(0, 2), base.substr(0, 2)) << "byte " << i;
        EXPECT_NE(other.substr(other.size() - 2), base.substr(base.size() - 2)) << "byte " << i;
    }
}

TEST_F(SealkitTest, AnotherKeyGivesAnotherText) {
    const std::string text = "Password";
    const std::string first = cipher_.Encrypt(text);
    root_.WriteFile("secrets.ini", TestSupport::SecretsFile(std::string(64, '7')));
    const std::string second = cipher_.Encrypt(text);
    EXPECT_NE(first, second);
    EXPECT_NE(cipher_.Decrypt(first), text);
    EXPECT_EQ(cipher_.Decrypt(second), text);
}

TEST_F(SealkitTest, WithoutAKeyBothExportsFailWithAnEmptyText) {
    const std::string ciphered = cipher_.Encrypt("text");
    const std::vector<std::pair<const char*, std::string>> secrets = {
        {"no file", ""},
        {"no CipherKey", "[Secrets]\nArchivePassword=a\n"},
        {"key in another section", "[Other]\nCipherKey=" + std::string(TestSupport::kTestCipherKey) + "\n"},
        {"key too short", "[Secrets]\nCipherKey=0011\n"},
        {"key not hexadecimal", "[Secrets]\nCipherKey=" + std::string(63, '0') + "G\n"},
    };
    for (const auto& [what, content] : secrets) {
        if (content.empty())
            std::filesystem::remove(root_ / "secrets.ini");
        else
            root_.WriteFile("secrets.ini", content);
        int code = 0;
        EXPECT_EQ(cipher_.Encrypt("text", &code), "") << what;
        EXPECT_EQ(code, 1) << what;
        EXPECT_EQ(cipher_.Decrypt(ciphered, &code), "") << what;
        EXPECT_EQ(code, 1) << what;
    }
}

TEST_F(SealkitTest, TextsThatAreNotCipheredFormsDecryptToEmpty) {
    for (const char* text : {"ABC", "0G", "zz", "12 4", "720"}) {
        int code = 0;
        EXPECT_EQ(cipher_.Decrypt(text, &code), "") << text;
        EXPECT_EQ(code, 2) << text;
    }
    int code = -1;
    EXPECT_EQ(cipher_.Decrypt("", &code), "");
    EXPECT_EQ(code, 0);
}

TEST_F(SealkitTest, SecretsLayoutIsReadLikeAnIniFile) {
    const std::string expected = cipher_.Encrypt("name");
    root_.WriteFile("secrets.ini", "; the machine's secrets\r\n[ secrets ]\r\nArchivePassword = x\r\n"
                                   "  cipherkey =  " +
                                       std::string(TestSupport::kTestCipherKey) + "  \r\n");
    EXPECT_EQ(cipher_.Encrypt("name"), expected);
}
