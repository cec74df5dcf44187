// An index of wildcard patterns ("*" any run, "?" one character, without regard
// to case, as Text::WildcardMatch) that finds the first pattern of a list
// matching a text without trying them all.
//
// A text that a pattern matches holds every literal part of the pattern (the
// runs between its wildcards), without regard to case, and so every run of those
// parts. Each pattern is filed under one such run, its key: 8 characters long
// when its longest part has as many, else 4, else that part; of the runs of that
// length, the one the fewest patterns of the list share. A key is its folded
// characters packed in one 64-bit word. A look-up takes, at each position of the
// text whose first two characters begin a key, the runs of the key lengths in
// use (one 8-byte load), looks them up in a table of the keys behind a bit
// filter, and collects the
// patterns filed under them; only those are tried with WildcardMatch, in list
// order, together with the patterns that have no literal part at all ("*",
// "?*"): the answer is the one the plain walk of the list gives. Any part rather
// than the prefix or suffix alone, because the file lists of the NT family
// begin every pattern with "*" ("*C:\DATA\*.DOC"), which leaves them no prefix
// and only short, shared suffixes.
//
// Compact: the pattern texts lie in one buffer (an end offset each); the keys
// lie in one open-addressing table over one array of pattern numbers, with a
// filter of a byte per key, and a bit for each pair of first characters (8 KiB
// for a list with keys). About 30 bytes per pattern beyond its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Text {

class PatternIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    PatternIndex() = default;
    explicit PatternIndex(const std::vector<std::string>& patterns) { Assign(patterns); }

    // Replaces the list.
    void Assign(const std::vector<std::string>& patterns);
    void Assign(std::span<const std::string_view> patterns);

    // The position in the list of the first pattern that matches the text; npos for none.
    std::size_t FirstMatch(std::string_view text) const;
    bool AnyMatch(std::string_view text) const { return FirstMatch(text) != npos; }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::uint32_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    // A copy of the list.
    std::vector<std::string> Patterns() const;
    // The bytes the index holds on the heap, its texts included.
    std::size_t HeapBytes() const;

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t first = 0;      // in postings_
        std::uint32_t count : 28 = 0; // 0: an empty slot
        std::uint32_t length : 4 = 0; // of the key, in characters
    };
    const Slot* Find(std::uint64_t key, std::uint32_t length) const;

    std::string text_;                    // the patterns, one after the other
    std::vector<std::uint32_t> ends_;     // the end of each in text_
    std::vector<Slot> slots_;             // a power of two of them, or none
    std::vector<std::uint32_t> postings_; // the patterns of each key, in list order
    std::vector<std::uint64_t> filter_;   // a bit per (key, length) hashed; a power of two of words
    std::vector<std::uint64_t> pairs_;    // a bit per first two characters of a key (of two or more)
    std::vector<std::uint32_t> always_;   // no literal part, in list order
    std::uint32_t lengths_ = 0;           // bit L: some key is L characters long
    int slotShift_ = 0;                   // a key's slot: the top bits of its hash
    int filterShift_ = 0;                 // its bit in the filter: the same
};

} // namespace Platform::Text
