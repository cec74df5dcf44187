#include "common/strings.h"

#include "common/list.h"
#include "platform/base/text.h"
#include "platform/files/environment.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace Common {

namespace {

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then be
// negative and count as controls.
inline bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}
inline bool IsLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsPunctuation(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Replaces byte for byte, so the length and the offsets of the remaining characters stay the same.
template <class Pred>
void BlankIf(std::string& text, Pred pred) {
    for (char& c : text)
        if (pred(static_cast<unsigned char>(c)))
            c = ' ';
}

} // namespace

std::string FormatV(const char* format, va_list args) {
    if (format == nullptr)
        return {};
    va_list measure;
    // The first pass consumes its argument list, so it works on a copy and leaves the original for
    // the second pass.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    // The size includes one more byte because vsnprintf also writes a terminator, which lands on
    // the string's own. For "%d-%s" with 7 and "ab" the measured length is 4 and the size passed
    // is 5.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    return Platform::Text::CompareNoCase(a, b);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return Platform::Text::EqualsNoCase(a, b);
}

// Gives an ordering that ignores case, so in an ordered container keys differing only in case
// count as the same key.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    return Platform::Text::CompareNoCase(a, b) < 0;
}

bool WildcardMatch(std::string_view text, std::string_view pattern) {
    return Platform::Text::WildcardMatch(text, pattern);
}

CAnsiString::CAnsiString(long number) : text_(std::to_string(number)) {}
CAnsiString::CAnsiString(unsigned short number) : text_(std::to_string(number)) {}
CAnsiString::CAnsiString(unsigned long number) : text_(std::to_string(number)) {}
CAnsiString::CAnsiString(const CUnicodeString& text) : text_(Utf16ToUtf8(text.str())) {}

// Null leaves the text as it was; it does not clear it.
CAnsiString& CAnsiString::operator=(const char* text) {
    if (text == nullptr)
        return *this;
    std::size_t length = std::char_traits<char>::length(text);
    // A long text that does not fit gets a buffer of rounded capacity. Reserving on the current
    // buffer could free the very memory the argument points to, hence the swap; the other branch
    // relies on assign, which copes with overlap.
    if (length > 64 && text_.capacity() < RoundedCapacity(length)) {
        // The text may lie inside our own buffer: fill a fresh buffer first.
        std::string fresh;
        fresh.reserve(RoundedCapacity(length));
        fresh.assign(text, length);
        text_.swap(fresh);
    } else {
        text_.assign(text, length);
    }
    return *this;
}

CAnsiString& CAnsiString::operator=(std::string text) {
    text_ = std::move(text);
    return *this;
}

void CAnsiString::Reserve(std::size_t capacity) {
    text_.reserve(capacity);
}

CAnsiString& CAnsiString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The result is complete before the old text is replaced, so an argument may point into this
    // string, as in s.Format("%s!", s.c_str()).
    text_ = FormatV(format, args);
    va_end(args);
    return *this;
}

CAnsiString CAnsiString::Formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CAnsiString out(FormatV(format, args));
    va_end(args);
    return out;
}

CAnsiString& CAnsiString::operator+=(const CAnsiString& other) {
    text_ += other.text_;
    return *this;
}

CAnsiString& CAnsiString::operator+=(const char* other) {
    if (other != nullptr)
        text_ += other;
    return *this;
}

CAnsiString& CAnsiString::operator+=(char c) {
    text_ += c;
    return *this;
}

int CAnsiString::Compare(std::string_view other) const {
    return CompareNoCase(text_, other);
}

CAnsiString& CAnsiString::MakeUpper() {
    for (char& c : text_)
        c = Platform::Text::Upper(c);
    return *this;
}

CAnsiString& CAnsiString::MakeLower() {
    for (char& c : text_)
        c = Platform::Text::Lower(c);
    return *this;
}

// Counts occurrences from 1 and returns the offset of the nth. Length() means not found, also for
// n = 0, so callers compare with Length() and not npos.
std::size_t CAnsiString::FindNth(std::string_view search, std::size_t n) const {
    if (n == 0)
        return Length();
    // Upper-casing works char by char, so offsets in the copy are valid in the original text.
    std::string haystack = CAnsiString(text_).MakeUpper().str();
    std::string needle = CAnsiString(search).MakeUpper().str();
    std::size_t from = 0;
    std::size_t hit = std::string::npos;
    for (std::size_t i = 0; i < n; ++i) {
        if (from > haystack.size())
            return Length();
        hit = haystack.find(needle, from);
        if (hit == std::string::npos)
            return Length();
        // Advances by one character, not by the length of the search text, so occurrences may
        // overlap: in "aaa" the second "aa" is at offset 1.
        from = hit + 1;
    }
    return std::min(hit, Length());
}

bool CAnsiString::StartsWith(std::string_view prefix) const {
    return text_.size() >= prefix.size() &&
           CompareNoCase(std::string_view(text_).substr(0, prefix.size()), prefix) == 0;
}

// Both ends are inclusive: Mid(1, 3) of "abcdef" is "bcd". An end past the text is cut to the last
// character.
CAnsiString CAnsiString::Mid(std::size_t from, std::size_t to) const {
    // Also catches the empty text, for which size() - 1 below would wrap around.
    if (from >= text_.size() || to < from)
        return CAnsiString();
    std::size_t last = std::min(to, text_.size() - 1);
    return CAnsiString(text_.substr(from, last - from + 1));
}

// Builds the result in one pass from left to right and does not search inside inserted text, so
// replacing "a" with "aa" ends. In "aaa", replacing "aa" with "b" gives "ba".
CAnsiString& CAnsiString::ReplaceAll(std::string_view search, std::string_view replacement) {
    if (search.empty() || text_.size() < search.size())
        return *this;
    std::string out;
    out.reserve(text_.size());
    std::size_t i = 0;
    while (i < text_.size()) {
        if (i + search.size() <= text_.size() &&
            CompareNoCase(std::string_view(text_).substr(i, search.size()), search) == 0) {
            out.append(replacement);
            i += search.size();
        } else {
            out += text_[i++];
        }
    }
    text_ = std::move(out);
    return *this;
}

CAnsiString& CAnsiString::ReplaceChar(char c) {
    std::replace(text_.begin(), text_.end(), c, ' ');
    return *this;
}

CAnsiString& CAnsiString::BlankControls() {
    BlankIf(text_, IsControl);
    return *this;
}

CAnsiString& CAnsiString::BlankLetters() {
    BlankIf(text_, IsLetter);
    return *this;
}

CAnsiString& CAnsiString::BlankPunctuation() {
    BlankIf(text_, IsPunctuation);
    return *this;
}

// Drops leading and trailing blanks and reduces inner runs to one: "  a   b " becomes "a b". Only
// the blank counts, so tabs and line feeds need BlankControls first.
CAnsiString& CAnsiString::CollapseSpaces() {
    std::string out;
    out.reserve(text_.size());
    std::size_t i = 0;
    while (i < text_.size()) {
        while (i < text_.size() && text_[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < text_.size() && text_[i] != ' ')
            ++i;
        if (i > start) {
            // The separator is added before a word and only if one precedes it, so none is left at
            // either end.
            if (!out.empty())
                out += ' ';
            out.append(text_, start, i - start);
        }
    }
    text_ = std::move(out);
    return *this;
}

CAnsiString& CAnsiString::TrimLeft() {
    // For a text of blanks only, the search returns npos, which min turns into the full size so
    // that everything is erased.
    text_.erase(0, std::min(text_.find_first_not_of(' '), text_.size()));
    return *this;
}

CAnsiString& CAnsiString::TrimRight() {
    std::size_t last = text_.find_last_not_of(' ');
    // For "ab  " the last non-blank is at 1 and erasing starts at 2. All blanks, or an empty text,
    // erase from 0.
    text_.erase(last == std::string::npos ? 0 : last + 1);
    return *this;
}

// Each character of the separators counts on its own, and runs of them count as one, so no empty
// pieces arise: ",a,,b" split at "," gives a and b.
std::size_t CAnsiString::Split(std::string_view separators, CMyList<CAnsiString>& list) const {
    list.Clear();
    std::size_t i = 0;
    while (i < text_.size()) {
        while (i < text_.size() && separators.find(text_[i]) != std::string_view::npos)
            ++i;
        std::size_t start = i;
        while (i < text_.size() && separators.find(text_[i]) == std::string_view::npos)
            ++i;
        if (i > start)
            list.Add(CAnsiString(text_.substr(start, i - start)));
    }
    return list.Count();
}

bool CAnsiString::WildcardMatch(std::string_view pattern) const {
    return Common::WildcardMatch(text_, pattern);
}

CAnsiString CAnsiString::ExpandEnvironment() const {
    return CAnsiString(Platform::ExpandEnvironmentStrings(text_));
}

// Parses leading decimal digits with an optional sign: "12ab" gives 12, and text without a number
// gives 0. Clamping makes "3000000000" the largest int where a plain cast could turn negative.
int CAnsiString::ToInt() const {
    long value = std::strtol(text_.c_str(), nullptr, 10);
    return static_cast<int>(
        std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

long CAnsiString::ToLong() const {
    return std::strtol(text_.c_str(), nullptr, 10);
}

// ---- 16-bit text -------------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result, since no UTF-8 sequence yields more 16-bit units than it has
    // bytes.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t extra = 0;
        // The lead byte sets how many continuation bytes must follow and supplies the top bits. A
        // stray continuation byte or one from 0xF8 up matches no branch, keeps extra at 0 and is
        // rejected below.
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        }
        ++i;
        bool ok = c < 0x80 || extra > 0;
        for (std::size_t k = 0; k < extra; ++k) {
            // The offending byte is not consumed, so decoding resumes with it. E2 82 41 gives
            // U+FFFD and then "A".
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
            ++i;
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of continuation bytes and holds the smallest value
        // that needs that length. C0 80 decodes to 0, which is below 0x80, so it becomes U+FFFD.
        if (!ok || cp < kShortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            // Values past 16 bits become a surrogate pair with ten bits in each half: U+1F600
            // leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
            // index then skips the low half, which would otherwise be taken for a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form.
            cp = 0xFFFD;
        }
        Platform::Text::AppendUtf8(cp, out);
    }
    return out;
}

CUnicodeString::CUnicodeString(const char* text) : text_(Utf8ToUtf16(text != nullptr ? text : "")) {}

// The length is taken as given, so the text may contain zeros and needs no terminator; null gives
// an empty string whatever the length.
CUnicodeString::CUnicodeString(const char16_t* text, std::size_t length)
    : text_(text != nullptr ? std::u16string(text, length) : std::u16string()) {}

void CUnicodeString::Reserve(std::size_t capacity) {
    text_.reserve(capacity);
}

CAnsiString CUnicodeString::ToAnsi() const {
    return CAnsiString(Utf16ToUtf8(text_));
}

} // namespace Common
