#include "platform/pattern_index.h"

#include "platform/text.h"

#include <algorithm>

namespace Platform::Text {

namespace {

// The candidates of a look-up, in a buffer each thread keeps, so a look-up allocates nothing.
thread_local std::vector<std::uint32_t> candidates;

} // namespace

void PatternIndex::Tree::Add(std::string_view key, bool reversed, std::uint32_t pattern) {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = Lower(reversed ? key[key.size() - 1 - i] : key[i]);
        auto& children = nodes[node].children;
        auto at = std::lower_bound(children.begin(), children.end(), c,
                                   [](const auto& child, char value) { return child.first < value; });
        if (at != children.end() && at->first == c) {
            node = at->second;
            continue;
        }
        auto next = static_cast<std::uint32_t>(nodes.size());
        children.insert(at, {c, next}); // may move nodes[node].children, never nodes itself
        nodes.emplace_back();
        node = next;
    }
    nodes[node].patterns.push_back(pattern);
}

void PatternIndex::Tree::Collect(std::string_view text, bool reversed,
                                 std::vector<std::uint32_t>& out) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = Lower(reversed ? text[text.size() - 1 - i] : text[i]);
        const auto& children = nodes[node].children;
        auto at = std::lower_bound(children.begin(), children.end(), c,
                                   [](const auto& child, char value) { return child.first < value; });
        if (at == children.end() || at->first != c)
            return;
        node = at->second;
        out.insert(out.end(), nodes[node].patterns.begin(), nodes[node].patterns.end());
    }
}

void PatternIndex::Assign(const std::vector<std::string>& patterns) {
    patterns_ = patterns;
    prefixes_ = Tree();
    suffixes_ = Tree();
    always_.clear();
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        std::string_view pattern = patterns_[i];
        auto id = static_cast<std::uint32_t>(i);
        std::size_t first = pattern.find_first_of("*?");
        std::size_t last = pattern.find_last_of("*?");
        std::string_view prefix = pattern.substr(0, first);
        std::string_view suffix = last == std::string_view::npos ? pattern : pattern.substr(last + 1);
        if (prefix.empty() && suffix.empty())
            always_.push_back(id);
        else if (prefix.size() >= suffix.size())
            prefixes_.Add(prefix, false, id);
        else
            suffixes_.Add(suffix, true, id);
    }
}

std::size_t PatternIndex::FirstMatch(std::string_view text) const {
    auto& found = candidates;
    found.clear();
    prefixes_.Collect(text, false, found);
    suffixes_.Collect(text, true, found);
    // Each pattern is filed once, so the candidates are distinct; the first
    // match in list order is the smallest matching position.
    std::sort(found.begin(), found.end());
    auto always = always_.begin();
    auto filed = found.begin();
    while (always != always_.end() || filed != found.end()) {
        std::uint32_t next;
        if (filed == found.end() || (always != always_.end() && *always < *filed))
            next = *always++;
        else
            next = *filed++;
        if (WildcardMatch(text, patterns_[next]))
            return next;
    }
    return npos;
}

} // namespace Platform::Text
