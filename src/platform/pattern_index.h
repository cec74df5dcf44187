// An index of wildcard patterns ("*" any run, "?" one character, without regard
// to case, as Text::WildcardMatch) that finds the first pattern of a list
// matching a text without trying them all.
//
// Every pattern has a literal prefix (the characters before its first wildcard)
// and a literal suffix (those after its last one): a text it matches begins with
// the one and ends with the other, without regard to case. Each pattern is filed
// under the longer of the two, in a tree of prefixes or a tree of reversed
// suffixes; a pattern with neither ("*", "*\X\*") is always a candidate. A look-up
// walks the text once forwards through the prefix tree and once backwards
// through the suffix tree, collects the patterns filed along the way, and tries
// only those with WildcardMatch, in list order: the answer is the one the plain
// walk of the list would give.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // The position in the list of the first pattern that matches the text; npos for none.
    std::size_t FirstMatch(std::string_view text) const;
    bool AnyMatch(std::string_view text) const { return FirstMatch(text) != npos; }

    std::size_t size() const { return patterns_.size(); }
    bool empty() const { return patterns_.empty(); }
    const std::string& operator[](std::size_t i) const { return patterns_[i]; }
    const std::vector<std::string>& Patterns() const { return patterns_; }

private:
    struct Node {
        std::vector<std::pair<char, std::uint32_t>> children; // sorted by character
        std::vector<std::uint32_t> patterns;                  // filed here, in list order
    };
    struct Tree {
        std::vector<Node> nodes{1};
        void Add(std::string_view key, bool reversed, std::uint32_t pattern);
        // Appends the patterns filed along the text's walk.
        void Collect(std::string_view text, bool reversed, std::vector<std::uint32_t>& out) const;
    };

    std::vector<std::string> patterns_;
    Tree prefixes_;
    Tree suffixes_;
    std::vector<std::uint32_t> always_; // no literal prefix or suffix, in list order
};

} // namespace Platform::Text
