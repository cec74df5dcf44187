// An index of wildcard patterns ("*" any run, "?" one character, without regard
// to case, as Text::WildcardMatch) that finds the first pattern of a list
// matching a text without trying them all.
//
// A text that a pattern matches holds every literal part of the pattern (the
// runs between its wildcards: its prefix, its suffix and those between), without
// regard to case. Each pattern is filed under its longest literal part; one pass
// over the text through an automaton of all those parts (Aho-Corasick) finds the
// patterns whose part occurs in it, and only those are tried with WildcardMatch,
// in list order, together with the patterns that have no literal part at all
// ("*", "?*"): the answer is the one the plain walk of the list gives. The
// longest part rather than the prefix or suffix alone, because the file lists
// of the NT family begin every pattern with "*" ("*C:\DATA\*.DOC"), which
// leaves them no prefix and only short, shared suffixes.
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
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Node {
        std::vector<std::pair<char, std::uint32_t>> children; // sorted by character
        std::uint32_t fail = 0;              // the node of the longest proper suffix in the automaton
        std::uint32_t output = kNone;        // the nearest node along the fail links with patterns filed
        std::vector<std::uint32_t> patterns; // filed here, in list order
    };
    std::uint32_t Child(std::uint32_t node, char c) const;
    void Build();

    std::vector<std::string> patterns_;
    std::vector<Node> nodes_;
    std::uint32_t rootNext_[256] = {};  // the root's moves, one look-up each
    std::vector<std::uint32_t> always_; // no literal part, in list order
};

} // namespace Platform::Text
