// The machine's text helpers: case folding of names as Windows compares them,
// their length in UTF-16 units, the hex codec and the random source.
#include "platform/base/errors.h"
#include "platform/base/random.h"
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>

using Platform::Text::FoldCase;
using Platform::Text::Utf16Length;

TEST(TextFolding, NamesCompareUnderSimpleCaseFolding) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"MiXeD Name", "mixed name", true},
        {"\u00C4rger", "\u00E4RGER", true},     // Ärger, äRGER
        {"\u03A3", "\u03C3", true},             // Σ σ
        {"\u03C3", "\u03C2", true},             // σ ς (final sigma)
        {"\u01C4", "\u01C5", true},             // Ǆ ǅ (title case)
        {"\u01C5", "\u01C6", true},             // ǅ ǆ
        {"Stra\u00DFe", "STRASSE", false},      // simple folding keeps ß one character
        {"Stra\u00DFe", "STRA\u1E9EE", true},   // ß ẞ
        {"\u212A", "k", true},                  // Kelvin sign
        {"\u017F", "S", true},                  // long s
        {"\U00010400", "\U00010428", true},     // Deseret, beyond U+FFFF
        {"\u0131", "i", false},                 // dotless i: no simple fold
        {"\u0130", "i", false},                 // dotted I: no simple fold
        {"\xE4", "\xC4", false},                // Latin-1 bytes, not UTF-8: as they are
        {"a\xFF-B", "A\xFF-b", true},           // ASCII around a stray byte still folds
        {"A\xC3", "a\xC3", true},               // cut short
        {"\xC0\xAF", "/", false},               // overlong form
        {"\xC3\x84\xC3", "\xC3\xA4\xC3", true}, // Ä, then a cut character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal);
    }
    // Folds are lower case, and bytes that are not UTF-8 stay as they were.
    EXPECT_EQ(FoldCase("\u00C4RGER"), "\u00E4rger");
    EXPECT_EQ(FoldCase("\u03A3\u03C2"), "\u03C3\u03C3");
    EXPECT_EQ(FoldCase("X\xFF\xC0\xAF"), "x\xFF\xC0\xAF");
    EXPECT_EQ(FoldCase("\xED\xA0\x80Q"), "\xED\xA0\x80q"); // an encoded surrogate
}

TEST(TextFolding, LengthInUtf16Units) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"", 0},           {"abc", 3},      {"\u00E9t\u00E9", 3}, {"\u20AC", 1},
        {"\U0001F600", 2}, {"\xFF\xFE", 2}, {"\xE2\x82", 2},
    };
    for (const auto& [text, units] : cases)
        EXPECT_EQ(Utf16Length(text), units) << text;
}

using namespace Platform;

TEST(Hex, RoundTripsEveryByteAndRefusesWhatIsNotHex) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    std::string hex = Text::ToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "FEFF");
    std::string back;
    ASSERT_TRUE(Text::FromHex(hex, &back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(Text::FromHex("abCD", &back));
    EXPECT_EQ(back, "\xAB\xCD");

    struct Bad {
        const char* text;
    } const bad[] = {{"A"}, {"ABC"}, {"0G"}, {"-1"}, {" 1"}, {"1\n"}};
    for (const Bad& b : bad) {
        std::string untouched = "kept";
        EXPECT_FALSE(Text::FromHex(b.text, &untouched)) << b.text;
        EXPECT_EQ(untouched, "kept") << b.text;
    }
}

TEST(Random, FillsWholeBuffersThatDiffer) {
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(RandomBytes(a, sizeof a), ERROR_SUCCESS);
    ASSERT_EQ(RandomBytes(b, sizeof b), ERROR_SUCCESS);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a),
              std::string(reinterpret_cast<char*>(b), sizeof b));
    EXPECT_EQ(RandomBytes(nullptr, 0), ERROR_SUCCESS);
}
