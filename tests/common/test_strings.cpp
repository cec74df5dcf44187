/*
 * Checks the string classes and the free text functions by value. Many tests run a table of rows
 * through one method and print the row's input on failure, so the failing row can be told from the
 * message. Results are mostly compared through str(), as std::string, because operator== of
 * CAnsiString ignores ASCII case and would let a wrong case pass. The tests share no objects; the
 * one that expands environment variables changes the environment of the whole process and puts it
 * back at its end.
 */
#include "common/list.h"
#include "common/strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Common;

namespace {

// Copies the list, in the order ForEach visits it, into a vector that gtest can compare and print
// as a whole.
std::vector<std::string> Items(const CMyList<CAnsiString>& list) {
    std::vector<std::string> out;
    list.ForEach([&](const CAnsiString& s) { out.push_back(s.str()); });
    return out;
}

} // namespace

TEST(AnsiString, ConstructionAndAssignment) {
    // Construction from null gives an empty string; the cast picks the const char* constructor.
    EXPECT_TRUE(CAnsiString(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_EQ(CAnsiString(-42L).str(), "-42");
    EXPECT_EQ(CAnsiString(static_cast<unsigned short>(65535)).str(), "65535");
    // This is 2^32 - 1, which would come out as -1 if it passed through a signed 32-bit integer on
    // the way.
    EXPECT_EQ(CAnsiString(4294967295UL).str(), "4294967295");

    CAnsiString s("kept");
    // Assignment differs from construction here: a null pointer leaves the old text in place.
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.str(), "kept");

    // A long assignment from the string's own text (it reserves a larger buffer first).
    CAnsiString big(std::string(100, 'x') + "tail");
    // The source points into the buffer being replaced, so the text must be copied before that
    // buffer is released. Skipping one of the 104 characters leaves 99 times x plus the tail.
    big = big.c_str() + 1;
    EXPECT_EQ(big.str(), std::string(99, 'x') + "tail");
    // The text is only 103 characters long, so this bound is about the reserve and not about the
    // length.
    EXPECT_GE(big.str().capacity(), 129u);
}

TEST(AnsiString, FormatHasNoLengthLimit) {
    std::string longText(10000, 'a');
    CAnsiString s("old");
    // The result has 10002 characters, which a fixed formatting buffer would cut. The old content
    // is replaced, not appended to.
    s.Format("%s-%d", longText.c_str(), 7);
    EXPECT_EQ(s.str(), longText + "-7");
    EXPECT_EQ(CAnsiString::Formatted("%05u|%s", 42u, "x").str(), "00042|x");
}

TEST(AnsiString, EqualityAndCompareIgnoreCase) {
    EXPECT_TRUE(CAnsiString("Setup") == "SETUP");
    EXPECT_TRUE(CAnsiString("Setup") == CAnsiString("sEtUp"));
    EXPECT_TRUE("setup" == CAnsiString("SETUP"));
    // A common prefix is not enough for equality; the lengths must agree too.
    EXPECT_FALSE(CAnsiString("Setup") == "Setups");
    // A null pointer equals the empty string and no other text, and comparing with it must not
    // read through it.
    EXPECT_FALSE(CAnsiString("x") == static_cast<const char*>(nullptr));
    EXPECT_TRUE(CAnsiString() == static_cast<const char*>(nullptr));
    // Compare returns exactly -1 or 1 here, not just a value of that sign. Without folding the
    // case this row would come out the other way, since 'a' (97) is greater than 'A' (65).
    EXPECT_EQ(CAnsiString("abc").Compare("ABD"), -1);
    EXPECT_EQ(CAnsiString("abd").Compare("ABC"), 1);
    // When one text is the beginning of the other, the shorter one comes first.
    EXPECT_EQ(CAnsiString("ab").Compare("ABC"), -1);
    // Non-ASCII bytes are compared as they are.
    EXPECT_FALSE(CAnsiString("\xC3\xA9") == "\xC3\x89");
    // Same is the exact comparison, for callers to whom case matters.
    EXPECT_FALSE(CAnsiString("Setup").Same("SETUP"));
}

TEST(AnsiString, MakeUpperTouchesOnlyAsciiLetters) {
    CAnsiString s("abz-\xC3\xA9-xyz");
    // The two high bytes are one UTF-8 letter. Upper-casing works byte by byte, so touching either
    // of them would turn it into another letter or break the sequence.
    EXPECT_EQ(s.MakeUpper().str(), "ABZ-\xC3\xA9-XYZ");
}

// Positions count from 0 and n from 1. A failed search gives the length of the text, not npos, so
// callers must compare the result with the length.
TEST(AnsiString, FindNth) {
    struct Case {
        const char* text;
        const char* search;
        std::size_t n;
        std::size_t expected;
    };
    // Hits may overlap: in "aaaa" the text "aa" is found at 0, 1 and 2, so n = 3 gives 2 and n = 4
    // gives the length, 4.
    const Case cases[] = {
        {"abc", "X", 1, 3},        // none: the length
        {"abcABCabc", "bc", 1, 1}, // case-insensitive
        {"abcABCabc", "BC", 2, 4}, //
        {"abcABCabc", "bc", 3, 7}, //
        {"abcABCabc", "bc", 4, 9}, // fewer hits than n
        {"aaaa", "aa", 2, 1},      // next search starts one after the hit
        {"aaaa", "aa", 3, 2},      //
        {"aaaa", "aa", 4, 4},      //
        {"abc", "abcd", 1, 3},     // longer than the text
        {"abc", "a", 0, 3},        // n = 0 finds nothing
        {"", "a", 1, 0},           //
        {"x_PC_pc", "_PC", 2, 4},  //
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAnsiString(c.text).FindNth(c.search, c.n), c.expected)
            << c.text << " / " << c.search << " #" << c.n;
    EXPECT_TRUE(CAnsiString("Hello_pc").Contains("_PC"));
    EXPECT_FALSE(CAnsiString("abc").Contains("X"));
}

// Both ends are inclusive and count from 0, so 1..3 takes three characters.
TEST(AnsiString, Mid) {
    struct Case {
        const char* text;
        std::size_t from;
        std::size_t to;
        const char* expected;
    };
    // An end past the text is cut to it; a start past the text, or after the end, gives an empty
    // string. With npos as the end, a length worked out as to - from + 1 would wrap round to 0, so
    // the end has to be limited first.
    const Case cases[] = {
        {"abcdef", 1, 3, "bcd"}, {"abcdef", 0, 0, "a"},
        {"abcdef", 4, 99, "ef"}, {"abcdef", 6, 9, ""},
        {"abcdef", 50, 60, ""},  {"abcdef", 3, 2, ""},
        {"", 0, 0, ""},          {"abcdef", 0, std::string::npos, "abcdef"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAnsiString(c.text).Mid(c.from, c.to).str(), c.expected)
            << c.text << " " << c.from << ".." << c.to;
}

TEST(AnsiString, ReplaceAndRemove) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
    };
    // In "A_P_PCC" the hit is at 3, and removing it joins "A_P" and "C" to "A_PC". That holds the
    // search text again, but it stays because the result is not searched. The same rule lets "a"
    // become "aa" without running on for ever.
    const Case cases[] = {
        {"A_PC_pcB", "_PC", "", "AB"},  // every occurrence, without regard to case
        {"aaa", "a", "aa", "aaaaaa"},   // the replacement is not searched again
        {"A_P_PCC", "_PC", "", "A_PC"}, // one pass, left to right
        {"abab", "aba", "X", "Xb"},     // left to right, no overlap
        {"abc", "", "X", "abc"},        // empty search changes nothing
        {"ab", "abc", "X", "ab"},       //
        {"%WINDIR%\\x", "%windir%", "C:\\W", "C:\\W\\x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAnsiString(c.text).ReplaceAll(c.search, c.replacement).str(), c.expected) << c.text;
    // Two hits that touch are both removed.
    EXPECT_EQ(CAnsiString("KEY_USER_USER").RemoveAll("_USER").str(), "KEY");
    // Without a second argument the character is replaced by a blank.
    EXPECT_EQ(CAnsiString("a|b|c").ReplaceChar('|').str(), "a b c");
}

TEST(AnsiString, BlankingTrimmingAndCollapsing) {
    // Each control character becomes one blank, so the length stays the same; 0x7F counts as a
    // control character too.
    EXPECT_EQ(CAnsiString("a\tb\r\n\x7F").BlankControls().str(), "a b   ");
    EXPECT_EQ(CAnsiString("ab1-Z").BlankLetters().str(), "  1- ");
    EXPECT_EQ(CAnsiString("a.b,c!1").BlankPunctuation().str(), "a b c 1");
    EXPECT_EQ(CAnsiString("  a  b ").TrimLeft().str(), "a  b ");
    EXPECT_EQ(CAnsiString("  a  b ").TrimRight().str(), "  a  b");
    EXPECT_EQ(CAnsiString("\t a \t").Trim().str(), "\t a \t"); // only the blank is trimmed
    // Texts of blanks alone make the trimming run to the very end of the string, where it has to
    // stop without stepping outside.
    EXPECT_EQ(CAnsiString("    ").TrimLeft().str(), "");
    EXPECT_EQ(CAnsiString("    ").TrimRight().str(), "");
    // Runs inside the text shrink to one blank, while blanks at both ends go altogether.
    EXPECT_EQ(CAnsiString("  a   b c  ").CollapseSpaces().str(), "a b c");
    EXPECT_EQ(CAnsiString("   ").CollapseSpaces().str(), "");
}

TEST(AnsiString, Split) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> expected;
    };
    // Empty pieces are dropped, so separators that lead, trail or follow each other add nothing.
    // Without separators the whole text is one piece.
    const std::vector<Case> cases = {
        {"a,,b,", ",", {"a", "b"}},
        {"|C:\\A.EXE||*.TMP|", "|", {"C:\\A.EXE", "*.TMP"}},
        {"", "|", {}},
        {"|||", "|", {}},
        {"one", "|", {"one"}},
        {"a b;c", " ;", {"a", "b", "c"}}, // any character of the separators separates
        {"a|b", "", {"a|b"}},
    };
    CMyList<CAnsiString> list;
    // Split has to empty the list first. This item, and after it the pieces of each earlier row,
    // would show up in the comparison if it did not.
    list.Add(CAnsiString("left over"));
    for (const Case& c : cases) {
        // The return value is the number of pieces now in the list.
        EXPECT_EQ(CAnsiString(c.text).Split(c.separators, list), c.expected.size()) << c.text;
        EXPECT_EQ(Items(list), c.expected) << c.text;
    }
}

TEST(AnsiString, WildcardMatch) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    // The pattern has to cover the whole text: a star takes any run of characters, also an empty
    // one, and a question mark exactly one. "mississippi" fails against three "iss" because it has
    // only two.
    const Case cases[] = {
        {"desk.cpl", "*.CPL", true},
        {"desk.cpl", "*.CP", false},
        {"C:\\Windows\\notepad.exe", "C:\\WINDOWS\\*.EXE", true},
        {"C:\\Windows\\sys\\notepad.exe", "C:\\WINDOWS\\*.EXE", true}, // the star crosses backslashes
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "???", true},
        {"abc", "????", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"abc", "***", true},
        {"abc", "a**c", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*iss*iss*", false},
        {"mississippi", "*sip*", true},
        {"aXbXc", "*x*X*", true},
        {"setup.exe", "SETUP.EX?", true},
        {"setup.exe", "?ETUP.*", true},
        {"setup.exe.bak", "*.EXE", false},
        {"a*b", "a\\*b", false}, // no escapes: the backslash is a literal
        {"\xC3\xA9t\xC3\xA9.txt", "*.TXT", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
    EXPECT_TRUE(CAnsiString("desk.cpl").WildcardMatch("*.CPL"));
}

TEST(AnsiString, WildcardMatchWithManyStarsOnLongTextsEnds) {
    // A backtracking matcher takes exponential time on these; ours is at most
    // text x pattern steps, so each finishes at once.
    std::string text(20000, 'a');
    // With 200 times "*a" and a final "*b" the pattern has 402 characters, so the bound is about 8
    // million steps for 20000 characters.
    std::string pattern;
    for (int i = 0; i < 200; ++i)
        pattern += "*a";
    // There is no 'b' in the text, so the matcher cannot succeed early and has to exhaust its
    // choices.
    EXPECT_FALSE(WildcardMatch(text, pattern + "*b"));
    EXPECT_TRUE(WildcardMatch(text, pattern + "*"));
    // The last question mark needs a character of its own, so the star before it must not swallow
    // the whole rest.
    EXPECT_TRUE(WildcardMatch(text + "b", pattern + "*?"));
    std::string qs;
    for (int i = 0; i < 100; ++i)
        qs += "*?";
    // The 100 question marks need at least 100 characters between them: 20000 are enough, 99 are
    // one short.
    EXPECT_TRUE(WildcardMatch(text, qs));
    EXPECT_FALSE(WildcardMatch(std::string(99, 'a'), qs));
}

TEST(AnsiString, ToIntAndToLong) {
    struct Case {
        const char* text;
        long expected;
    };
    // Leading blanks and a sign are accepted, and reading stops at the first character that is not
    // a decimal digit. So "0x10" gives the 0 before the x, and a text without leading digits gives
    // 0.
    const Case cases[] = {
        {"", 0}, {"12", 12}, {"12abc", 12}, {"  -7", -7}, {"+5", 5}, {"abc", 0}, {"3.9", 3}, {"0x10", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CAnsiString(c.text).ToLong(), c.expected) << c.text;
        EXPECT_EQ(CAnsiString(c.text).ToInt(), static_cast<int>(c.expected)) << c.text;
    }
    // Values out of range are held at the nearest limit. These fit a 64-bit long, so merely
    // narrowing a long to int would keep the low bits and give an unrelated number.
    EXPECT_EQ(CAnsiString("99999999999999").ToInt(), INT_MAX);
    EXPECT_EQ(CAnsiString("-99999999999999").ToInt(), INT_MIN);
}

TEST(AnsiString, ExpandEnvironmentUsesTheProcessEnvironment) {
    ::setenv("MORVIK_TEST_FOLDER", "C:\\Agent", 1);
    ::unsetenv("MORVIK_TEST_MISSING");
    EXPECT_EQ(CAnsiString("%MORVIK_TEST_FOLDER%\\Rules").ExpandEnvironment().str(), "C:\\Agent\\Rules");
    // Names are found without regard to case, although getenv on POSIX systems tells the cases
    // apart.
    EXPECT_EQ(CAnsiString("%morvik_test_folder%").ExpandEnvironment().str(), "C:\\Agent");
    // An unknown name stays as it was written, percent signs included, and so does a percent sign
    // without a partner.
    EXPECT_EQ(CAnsiString("%MORVIK_TEST_MISSING%\\x").ExpandEnvironment().str(), "%MORVIK_TEST_MISSING%\\x");
    EXPECT_EQ(CAnsiString("100%").ExpandEnvironment().str(), "100%");
    ::unsetenv("MORVIK_TEST_FOLDER");
}

TEST(UnicodeString, RoundTripsUtf8) {
    const char* text = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    CUnicodeString wide(text);
    EXPECT_EQ(wide.str(), u"Caf\u00E9 \u20AC \U0001F600");
    // Seven units for the letters, blanks and the euro sign, plus two for the emoji, make 9;
    // Length counts units, not characters.
    EXPECT_EQ(wide.Length(), 9u); // the emoji is a surrogate pair
    EXPECT_EQ(wide.CharSize(), 2u);
    EXPECT_EQ(wide.ToAnsi().str(), text);
    EXPECT_EQ(CAnsiString(wide).str(), text);
    const char16_t raw[] = u"abc";
    // The count limits what is read: the third unit is left out.
    EXPECT_EQ(CUnicodeString(raw, 2).ToAnsi().str(), "ab");
    EXPECT_TRUE(CUnicodeString(static_cast<const char*>(nullptr)).str().empty());
}

TEST(UnicodeString, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        const char* utf8;
        std::u16string expected;
    };
    // Each malformed sequence gives a single U+FFFD rather than one for each byte, and reading
    // resumes behind it, so the 'z' after a bad sequence survives.
    const Case cases[] = {
        {"a\x80z", u"a\uFFFDz"},         // lone continuation byte
        {"a\xE2\x82z", u"a\uFFFDz"},     // cut short
        {"\xC0\xAF", u"\uFFFD"},         // overlong "/"
        {"\xE0\x80\xAF", u"\uFFFD"},     // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD"},     // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"}, // past U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.utf8;
    // A lone surrogate in 16-bit text comes out as U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(CaseLess, OrdersWithoutRegardToCase) {
    CaseLess less;
    // Neither text is less than the other, which makes them equivalent: an ordered container using
    // CaseLess holds both spellings as one key.
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_TRUE(less("abc", "ABD"));
    EXPECT_TRUE(less("AB", "abc"));
}

// Both operand orders are checked for each type, and != has to be the exact opposite of ==,
// including its disregard of case.
TEST(AnsiString, EqualityWithStandardStringsIgnoresCase) {
    const CAnsiString s("Host");
    const std::string standard("HOST");
    const std::string_view view("host");
    EXPECT_TRUE(s == standard);
    EXPECT_TRUE(standard == s);
    EXPECT_TRUE(s == view);
    EXPECT_TRUE(view == s);
    EXPECT_FALSE(s != view);
    EXPECT_TRUE(s != std::string("Hosts"));
}
