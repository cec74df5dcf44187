#include "engine/rules.h"
#include "platform/machine/registry.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Rules;
using Common::CAnsiString;

namespace {

const char* kSecrets = "[Secrets]\n"
                       "CipherKey=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n";

class EngineCipher : public ::testing::Test {
protected:
    void SetUp() override { root.WriteFile("secrets.ini", kSecrets); }
    TestSupport::TempRoot root;
};

} // namespace

TEST_F(EngineCipher, RoundTripIsDeterministicAndUsableAsKeyName) {
    CRules engine;
    for (const char* text : {"FILEOPENING", "C:\\WINDOWS\\NOTEPAD.EXE|C:\\*.BAT", "x", "LastUser"}) {
        CAnsiString sealed = engine.EncodeName(text);
        EXPECT_FALSE(sealed.IsEmpty());
        // The same text must give the same name, or a stored value could not be found again by
        // enciphering its name.
        EXPECT_EQ(sealed.str(), engine.EncodeName(text).str());
        // A backslash would split the name into a path of subkeys.
        EXPECT_EQ(sealed.str().find('\\'), std::string::npos);
        // At most two characters per byte: 22 for the 11 of FILEOPENING.
        EXPECT_LE(sealed.Length(), 2 * std::string(text).size());
        EXPECT_TRUE(engine.DecodeName(sealed).Same(text));
    }
    EXPECT_TRUE(engine.EncodeName("").IsEmpty());
}

TEST_F(EngineCipher, EncodedValuesThroughAnOpenKey) {
    CRules engine;
    Common::CRegistry key;
    engine.WriteEncodedValue(key, "Name", "BOB"); // not open: nothing, no error
    EXPECT_TRUE(engine.ReadEncodedValue(key, "Name").IsEmpty());

    key.Open(Platform::HKEY_LOCAL_MACHINE, "Software\\Morvik\\Rules", 1, Platform::KEY_ALL_ACCESS);
    engine.WriteEncodedValue(key, "Name", "Bob Smith");
    EXPECT_TRUE(engine.ReadEncodedValue(key, "Name").Same("Bob Smith"));
    // Stored ciphered under a ciphered name.
    EXPECT_TRUE(key.ReadString(engine.EncodeName("Name").str()).Same(engine.EncodeName("Bob Smith").str()));
    EXPECT_TRUE(engine.ReadEncodedValue(key, "Missing").IsEmpty());
}

TEST_F(EngineCipher, MissingLibraryGivesEmptyNames) {
    auto empty = root / "nolib";
    std::filesystem::create_directories(empty);
    // Set before the engine is made, so it finds only an empty folder.
    setenv("MORVIK_LIBDIR", empty.c_str(), 1);
    CRules engine;
    EXPECT_TRUE(engine.EncodeName("FILEOPENING").IsEmpty());
    EXPECT_TRUE(engine.DecodeName("0011").IsEmpty());
}

TEST_F(EngineCipher, NoKeyGivesEmptyNames) {
    std::filesystem::remove(root / "secrets.ini");
    CRules engine;
    EXPECT_TRUE(engine.EncodeName("FILEOPENING").IsEmpty());
}
