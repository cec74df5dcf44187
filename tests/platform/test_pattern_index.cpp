// The pattern index gives the first match of the plain walk of WildcardMatch.
#include "platform/base/pattern_index.h"
#include "platform/base/text.h"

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
// often; duplicates and patterns that are all wildcards included. Short patterns
// (keys of one to four characters) and long ones (keys of eight, texts shorter
// and longer than a key).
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
    const struct { std::size_t pattern, text; } lengths[] = {{7, 9}, {20, 24}};
    for (const auto& length : lengths)
        for (int round = 0; round < 300; ++round) {
            std::vector<std::string> patterns(1 + random() % 40);
            for (auto& p : patterns)
                p = make(patternChars, length.pattern);
            PatternIndex index(patterns);
            for (int t = 0; t < 200; ++t) {
                std::string text = make(textChars, length.text);
                ASSERT_EQ(index.FirstMatch(text), PlainWalk(patterns, text)) << "text " << text;
            }
        }
}

// 100,000 address patterns take at most 64 bytes each beyond their texts.
TEST(PatternIndex, ALargeListIsCompact) {
    std::vector<std::string> patterns;
    std::size_t text = 0;
    for (int i = 0; i < 100000; ++i) {
        patterns.push_back(i % 2 == 0
                               ? "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".*"
                               : "*.SITE" + std::to_string(i) + ".EXAMPLE");
        text += patterns.back().size();
    }
    const PatternIndex index(patterns);
    EXPECT_LE(index.HeapBytes(), text + 64 * patterns.size());
    EXPECT_EQ(index[99999], patterns[99999]);
    EXPECT_EQ(index.FirstMatch("www.site99999.example"), 99999u);
    EXPECT_EQ(index.FirstMatch("10.0.4.1"), 4u);
}

} // namespace
