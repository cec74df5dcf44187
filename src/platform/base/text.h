// Text helpers of the machine: ASCII case folding, comparison without regard to
// case, the wildcard match of file searches (bytes outside A-Z and a-z are
// compared as they are, so UTF-8 passes through unchanged), the Unicode case
// folding of names that compare as Windows compares them, and the hex codec.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform::Text {

inline char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

inline char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

// The text with every character of its UTF-8 replaced by its simple Unicode case
// fold, in lower case: two names are equal without regard to case exactly when
// their folds are equal ("Ä" and "ä", "Σ", "σ" and "ς", but not "Straße" and
// "STRASSE": simple folding never changes the number of characters). Bytes that
// are not valid UTF-8 stay as they are. All-ASCII text is ToLower.
std::string FoldCase(std::string_view text);

// The number of UTF-16 code units the UTF-8 text takes (two for a character
// beyond U+FFFF), each byte that is not valid UTF-8 counted as one: the length
// of a name as Windows counts it.
std::size_t Utf16Length(std::string_view text);

// Orders as the lower-case forms do, byte by byte as unsigned values; a text
// before every longer text it begins.
int CompareNoCase(std::string_view a, std::string_view b);

bool EqualsNoCase(std::string_view a, std::string_view b);

// EqualsNoCase for secrets: the time taken says nothing about where the texts
// differ or how long the longer one is (their digests are compared in
// constant time).
bool SecretEqualsNoCase(std::string_view a, std::string_view b);

// "*" any run, "?" any one character; without regard to case. Greedy, and on a
// mismatch the last star absorbs one more character: at most text x pattern
// steps, whatever the number of stars.
bool WildcardMatch(std::string_view text, std::string_view pattern);

inline bool HasWildcards(std::string_view text) {
    return text.find_first_of("*?") != std::string_view::npos;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(char32_t cp, std::string& out);

// The hex codec: upper-case digits out; either case in.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string ToHex(std::string_view bytes);

// The value of one hex digit, or -1.
inline int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes of an even run of hex digits; false (and *bytes unchanged) for
// anything else.
bool FromHex(std::string_view text, std::string* bytes);

} // namespace Platform::Text
