/*
 * Finds the first pattern of a list that matches a text while running the full match on likely
 * candidates alone. Assign builds a tree of lower-cased literal parts with node 0 as its root,
 * then calls Build, which derives the fail links, output links and root table from the finished
 * tree. FirstMatch takes the text through that structure, collects the numbers of the patterns it
 * meets and checks them in list order. A look-up changes nothing in the index, just the calling
 * thread's buffer.
 */
#include "platform/pattern_index.h"

#include "platform/text.h"

#include <algorithm>
#include <deque>

namespace Platform::Text {

namespace {

// The candidates of a look-up, in a buffer each thread keeps, so a look-up allocates nothing.
thread_local std::vector<std::uint32_t> candidates;

// The longest run without wildcards (the first of equal ones).
std::string_view LongestLiteral(std::string_view pattern) {
    std::string_view best;
    std::size_t start = 0;
    // The bound is inclusive, so a pattern that ends in a wildcard gives one last empty run. For
    // ab*cde the runs are 0 to 2 and 3 to 6; the second wins with three characters, and start
    // becomes 7, which ends the loop.
    while (start <= pattern.size()) {
        std::size_t end = pattern.find_first_of("*?", start);
        if (end == std::string_view::npos)
            end = pattern.size();
        if (end - start > best.size())
            best = pattern.substr(start, end - start);
        start = end + 1;
    }
    return best;
}

} // namespace

std::uint32_t PatternIndex::Child(std::uint32_t node, char c) const {
    const auto& children = nodes_[node].children;
    auto at = std::lower_bound(children.begin(), children.end(), c,
                               [](const auto& child, char value) { return child.first < value; });
    return at != children.end() && at->first == c ? at->second : kNone;
}

void PatternIndex::Assign(const std::vector<std::string>& patterns) {
    patterns_ = patterns;
    nodes_.assign(1, Node{});
    always_.clear();
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        auto id = static_cast<std::uint32_t>(i);
        std::string_view key = LongestLiteral(patterns_[i]);
        if (key.empty()) {
            always_.push_back(id);
            continue;
        }
        std::uint32_t node = 0;
        for (char raw : key) {
            char c = Lower(raw);
            std::uint32_t next = Child(node, c);
            if (next == kNone) {
                // This number is the index that emplace_back gives the node below, so nothing else
                // may be added to nodes_ in between.
                next = static_cast<std::uint32_t>(nodes_.size());
                auto& children = nodes_[node].children;
                auto at = std::lower_bound(children.begin(), children.end(), c,
                                           [](const auto& child, char value) { return child.first < value; });
                children.insert(at, {c, next});
                nodes_.emplace_back(); // after the insert: the reference above is not used again
            }
            node = next;
        }
        nodes_[node].patterns.push_back(id);
    }
    Build();
}

void PatternIndex::Build() {
    // Zero is the root itself, so a character that begins no literal part leaves the scan at the
    // root.
    std::fill(std::begin(rootNext_), std::end(rootNext_), 0u);
    std::deque<std::uint32_t> queue;
    for (const auto& [c, child] : nodes_[0].children) {
        rootNext_[static_cast<unsigned char>(c)] = child;
        nodes_[child].fail = 0;
        queue.push_back(child);
    }
    // Breadth first: a node's fail link is known before its children's.
    while (!queue.empty()) {
        std::uint32_t node = queue.front();
        queue.pop_front();
        std::uint32_t fail = nodes_[node].fail;
        // The fail node counts if it has patterns of its own, otherwise its output link is
        // inherited. With she and he filed, the node of she points to the node of he, so reading
        // she reports both.
        nodes_[node].output = !nodes_[fail].patterns.empty() ? fail : nodes_[fail].output;
        for (const auto& [c, child] : nodes_[node].children) {
            std::uint32_t f = fail;
            std::uint32_t next = kNone;
            while (true) {
                next = f == 0 ? rootNext_[static_cast<unsigned char>(c)] : Child(f, c);
                if ((next != kNone && next != 0) || f == 0)
                    break;
                f = nodes_[f].fail;
            }
            nodes_[child].fail = next == kNone || next == child ? 0 : next;
            queue.push_back(child);
        }
    }
}

std::size_t PatternIndex::FirstMatch(std::string_view text) const {
    auto& found = candidates;
    found.clear();
    if (nodes_.size() > 1) {
        std::uint32_t state = 0;
        for (char raw : text) {
            char c = Lower(raw);
            std::uint32_t next = kNone;
            while (state != 0 && (next = Child(state, c)) == kNone)
                state = nodes_[state].fail;
            state = state == 0 ? rootNext_[static_cast<unsigned char>(c)] : next;
            for (std::uint32_t s = nodes_[state].patterns.empty() ? nodes_[state].output : state; s != kNone;
                 s = nodes_[s].output)
                found.insert(found.end(), nodes_[s].patterns.begin(), nodes_[s].patterns.end());
        }
        // A part that occurs several times files its patterns as often.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    auto always = always_.begin();
    auto filed = found.begin();
    // Merges two ascending lists that share no number, which keeps the list order: always_ with 0
    // and 3 and found with 1 and 5 are tried as 0, 1, 3, 5.
    while (always != always_.end() || filed != found.end()) {
        std::uint32_t next;
        if (filed == found.end() || (always != always_.end() && *always < *filed))
            next = *always++;
        else
            next = *filed++;
        // Holding the literal part is not enough: x*abc is filed under abc, so the text abcx makes
        // it a candidate, yet it does not match.
        if (WildcardMatch(text, patterns_[next]))
            return next;
    }
    return npos;
}

} // namespace Platform::Text
