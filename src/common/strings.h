// Text of the system: 8-bit strings (UTF-8 bytes passed through unchanged) with
// value semantics and case-insensitive equality, and 16-bit strings (UTF-16) for
// the few boundaries that speak them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

template <class T>
class CMyList;

class CStringBuffered {
public:
    virtual ~CStringBuffered() = default;
    virtual std::size_t CharSize() const = 0;
    virtual std::size_t Length() const = 0;
    // Grows the buffer to at least the capacity in characters; contents kept.
    virtual void Reserve(std::size_t capacity) = 0;

protected:
    // Before a large assignment: the length up to the next multiple of 64, plus one.
    static std::size_t RoundedCapacity(std::size_t length) { return (length + 63) / 64 * 64 + 1; }
};

class CUnicodeString;

class CAnsiString final : public CStringBuffered {
public:
    CAnsiString() = default;
    CAnsiString(const char* text) : text_(text != nullptr ? text : "") {} // NOLINT: implicit by design
    CAnsiString(const char* text, std::size_t length)
        : text_(text != nullptr ? text : "", text ? length : 0) {}
    CAnsiString(std::string text) : text_(std::move(text)) {} // NOLINT
    CAnsiString(std::string_view text) : text_(text) {}       // NOLINT
    CAnsiString(const CUnicodeString& text);                  // NOLINT
    explicit CAnsiString(long number);
    explicit CAnsiString(int number) : CAnsiString(static_cast<long>(number)) {}
    explicit CAnsiString(unsigned short number);
    explicit CAnsiString(unsigned long number);
    explicit CAnsiString(unsigned int number) : CAnsiString(static_cast<unsigned long>(number)) {}

    CAnsiString(const CAnsiString&) = default;
    CAnsiString(CAnsiString&&) noexcept = default;
    CAnsiString& operator=(const CAnsiString&) = default;
    CAnsiString& operator=(CAnsiString&&) noexcept = default;
    // A null pointer leaves the string unchanged.
    CAnsiString& operator=(const char* text);
    CAnsiString& operator=(std::string text);

    std::size_t CharSize() const override { return 1; }
    std::size_t Length() const override { return text_.size(); }
    void Reserve(std::size_t capacity) override;

    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }
    std::string& str() { return text_; }
    operator std::string_view() const { return text_; } // NOLINT
    bool IsEmpty() const { return text_.empty(); }
    char operator[](std::size_t i) const { return text_[i]; }

    // printf-style formatting into the string, replacing its content; no length limit.
    CAnsiString& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    static CAnsiString Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

    CAnsiString& operator+=(const CAnsiString& other);
    CAnsiString& operator+=(const char* other);
    CAnsiString& operator+=(char c);
    friend CAnsiString operator+(CAnsiString a, const CAnsiString& b) { return a += b; }
    friend CAnsiString operator+(CAnsiString a, const char* b) { return a += b; }
    friend CAnsiString operator+(const char* a, const CAnsiString& b) { return CAnsiString(a) += b; }

    // Equality without regard to case (ASCII letters).
    friend bool operator==(const CAnsiString& a, const CAnsiString& b) { return a.Compare(b) == 0; }
    friend bool operator==(const CAnsiString& a, const char* b) { return a.Compare(b) == 0; }
    friend bool operator==(const CAnsiString& a, std::string_view b) { return a.Compare(b) == 0; }
    friend bool operator==(const CAnsiString& a, const std::string& b) { return a.Compare(b) == 0; }
    // Case-insensitive three-way compare; 0 when equal. A null pointer counts as "".
    int Compare(std::string_view other) const;
    int Compare(const char* other) const { return Compare(std::string_view(other != nullptr ? other : "")); }
    // Exact, case-sensitive equality.
    bool Same(std::string_view other) const { return text_ == other; }

    CAnsiString& MakeUpper();
    CAnsiString& MakeLower();
    // Index of the n-th occurrence (n from 1), case-insensitive; Length() when there is none.
    std::size_t FindNth(std::string_view search, std::size_t n) const;
    bool Contains(std::string_view search) const { return FindNth(search, 1) < Length(); }
    bool StartsWith(std::string_view prefix) const;
    // Characters from index `from` to index `to`, both included; `from` clamped to the length.
    CAnsiString Mid(std::size_t from, std::size_t to) const;
    CAnsiString Left(std::size_t count) const { return CAnsiString(text_.substr(0, count)); }
    CAnsiString& ReplaceAll(std::string_view search, std::string_view replacement);
    CAnsiString& RemoveAll(std::string_view search) { return ReplaceAll(search, ""); }
    // Every occurrence of the character becomes a space.
    CAnsiString& ReplaceChar(char c);
    CAnsiString& BlankControls();
    CAnsiString& BlankLetters();
    CAnsiString& BlankPunctuation();
    CAnsiString& CollapseSpaces();
    CAnsiString& TrimLeft();
    CAnsiString& TrimRight();
    CAnsiString& Trim() { return TrimLeft().TrimRight(); }
    // Clears the list and appends every maximal run of non-separator characters.
    std::size_t Split(std::string_view separators, CMyList<CAnsiString>& list) const;
    // The whole string against "*" and "?" without regard to case.
    bool WildcardMatch(std::string_view pattern) const;
    // The string with every %NAME% of the process environment expanded; unknown
    // names stay as they stand.
    CAnsiString ExpandEnvironment() const;
    // Decimal value of the leading digits (after blanks and a sign), as the C
    // library reads it; 0 when there are none; out of range gives the nearest limit.
    int ToInt() const;
    long ToLong() const;

private:
    std::string text_;
};

// Case-insensitive ordering, for ordered maps keyed by text.
struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// printf-style formatting of a va_list into a new string, measured first so
// there is no length limit; a null format gives an empty string.
std::string FormatV(const char* format, va_list args);

// The wildcard matcher on plain text: linear in the text for each star, never
// exponential however many stars the pattern holds.
bool WildcardMatch(std::string_view text, std::string_view pattern);
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);

class CUnicodeString final : public CStringBuffered {
public:
    CUnicodeString() = default;
    explicit CUnicodeString(const char* text);
    explicit CUnicodeString(const CAnsiString& text) : CUnicodeString(text.c_str()) {}
    CUnicodeString(const char16_t* text, std::size_t length);

    std::size_t CharSize() const override { return 2; }
    std::size_t Length() const override { return text_.size(); }
    void Reserve(std::size_t capacity) override;

    const std::u16string& str() const { return text_; }
    const char16_t* c_str() const { return text_.c_str(); }
    CAnsiString ToAnsi() const;

private:
    std::u16string text_;
};

// Conversions between the 8-bit and the 16-bit forms. Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace Common
