// The pattern index gives the first match of the plain walk of WildcardMatch.
#include "platform/pattern_index.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using Platform::Text::PatternIndex;
using Platform::Text::WildcardMatch;

namespace {

std::size_t PlainWalk(const std::vector<std::string>& patterns, std::string_view text) {
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (WildcardMatch(text, patterns[i]))
            return i;
    return PatternIndex::npos;
}

TEST(PatternIndex, FirstMatchInListOrderWithoutRegardToCase) {
    std::vector<std::string> patterns = {
        "C:\\WINDOWS\\*.EXE", // 0: prefix
        "*\\NOTEPAD.EXE",     // 1: suffix
        "*\\MORVIK\\*",       // 2: neither
        "c:\\exact.txt",      // 3: no wildcard
        "D:\\?.TXT",          // 4: "?" ends the prefix
        "",                   // 5: only the empty text
    };
    PatternIndex index(patterns);
    struct Case {
        const char* text;
        std::size_t expected;
    } cases[] = {
        {"c:\\windows\\notepad.exe", 0}, // 0 and 1 match: the first wins
        {"E:\\tools\\Notepad.Exe", 1},
        {"E:\\Program Files\\Morvik\\x.dll", 2},
        {"C:\\EXACT.TXT", 3},
        {"C:\\EXACT.TXT2", PatternIndex::npos},
        {"d:\\a.txt", 4},
        {"d:\\ab.txt", PatternIndex::npos},
        {"", 5},
        {"C:\\WINDOWS\\X.EXE.BAK", PatternIndex::npos},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(index.FirstMatch(c.text), c.expected) << c.text;
        EXPECT_EQ(PlainWalk(patterns, c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(PatternIndex().AnyMatch("x"));
}

// Random lists over a small alphabet, so prefixes, suffixes, stars and "?" meet
// often; duplicates and patterns that are all wildcards included.
TEST(PatternIndex, RandomListsGiveThePlainWalkResult) {
    std::mt19937 random(20261215);
    const std::string patternChars = "aAbB\\.*?*";
    const std::string textChars = "aAbB\\.";
    auto make = [&](const std::string& chars, std::size_t maxLength) {
        std::string s(random() % (maxLength + 1), ' ');
        for (char& c : s)
            c = chars[random() % chars.size()];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> patterns(1 + random() % 40);
        for (auto& p : patterns)
            p = make(patternChars, 7);
        PatternIndex index(patterns);
        for (int t = 0; t < 200; ++t) {
            std::string text = make(textChars, 9);
            ASSERT_EQ(index.FirstMatch(text), PlainWalk(patterns, text)) << "text " << text;
        }
    }
}

} // namespace
