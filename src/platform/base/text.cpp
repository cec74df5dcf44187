#include "platform/base/text.h"

#include <locale.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <string.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace Platform::Text {

namespace {

inline unsigned char Folded(char c) {
    return static_cast<unsigned char>(Lower(c));
}

// Decodes one well-formed UTF-8 character at text[i]: its code point and length,
// or 0 when the bytes there are not one (stray continuation bytes, overlong forms,
// surrogates, beyond U+10FFFF, cut short).
std::size_t Decode(std::string_view text, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    return length;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The C library's case mappings of all of Unicode; null when the locale is missing,
// and then only ASCII letters fold.
locale_t UnicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

// The simple case fold of one character. The library's single-character mappings
// give it in two steps: to upper case first, which joins the forms that lower-case
// mapping alone leaves apart (final sigma, long s, the Greek symbol variants, the
// title-case digraphs), then to lower case, which also joins the signs that share a
// letter's lower case (Kelvin, Ohm, Angstrom, capital sharp s) and gives ASCII its
// lower-case form. The dotted and dotless I have no simple fold (theirs depend on
// the language), so they stay themselves.
char32_t FoldChar(char32_t cp, locale_t locale) {
    if (cp < 0x80)
        return static_cast<unsigned char>(Lower(static_cast<char>(cp)));
    if (locale == locale_t{} || cp == 0x130 || cp == 0x131)
        return cp;
    auto folded = static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(cp), locale), locale));
    bool valid = folded != 0 && folded <= 0x10FFFF && (folded < 0xD800 || folded > 0xDFFF);
    return valid ? folded : cp;
}

} // namespace

std::string FoldCase(std::string_view text) {
    if (IsAscii(text))
        return ToLower(text);
    locale_t locale = UnicodeLocale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = Decode(text, i, cp);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        AppendUtf8(FoldChar(cp, locale), out);
        i += length;
    }
    return out;
}

std::size_t Utf16Length(std::string_view text) {
    if (IsAscii(text))
        return text.size();
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = Decode(text, i, cp);
        units += length != 0 && cp >= 0x10000 ? 2 : 1;
        i += length != 0 ? length : 1;
    }
    return units;
}

std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = Upper(c);
    return out;
}

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = Lower(c);
    return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = Folded(a[i]);
        unsigned char cb = Folded(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool SecretEqualsNoCase(std::string_view a, std::string_view b) {
    unsigned char digests[2][SHA256_DIGEST_SIZE];
    const std::string_view texts[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        std::string folded(texts[i].size(), '\0');
        for (std::size_t k = 0; k < folded.size(); ++k)
            folded[k] = Lower(texts[i][k]);
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, folded.size(), reinterpret_cast<const std::uint8_t*>(folded.data()));
        sha256_digest(&ctx, SHA256_DIGEST_SIZE, digests[i]);
        explicit_bzero(folded.data(), folded.size());
        explicit_bzero(&ctx, sizeof ctx);
    }
    return memeql_sec(digests[0], digests[1], sizeof digests[0]) != 0;
}

bool WildcardMatch(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] != '*' &&
            (pattern[p] == '?' || Lower(pattern[p]) == Lower(text[t]))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ToHex(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

bool FromHex(std::string_view text, std::string* bytes) {
    if (text.size() % 2 != 0)
        return false;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<char>(high << 4 | low);
    }
    *bytes = std::move(out);
    return true;
}

} // namespace Platform::Text
