#include "platform/base/pattern_index.h"

#include "platform/base/text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace Platform::Text {

namespace {

// The candidates of a look-up, in a buffer each thread keeps, so a look-up allocates nothing.
thread_local std::vector<std::uint32_t> candidates;

// A run of up to 8 characters, folded to lower case, packed in one word as the
// bytes lie in memory (so that a look-up packs a run of the text with one load).
std::uint64_t Pack(std::string_view run) {
    char bytes[8] = {};
    for (std::size_t i = 0; i < run.size(); ++i)
        bytes[i] = Lower(run[i]);
    std::uint64_t key;
    std::memcpy(&key, bytes, sizeof key);
    return key;
}

// The slot and the filter bit of a key are the high bits of one product
// (multiplicative hashing): every bit of the key reaches them.
std::uint64_t Mix(std::uint64_t key, std::uint32_t length) {
    return (key ^ (std::uint64_t{length} << 59)) * 0x9E3779B97F4A7C15ull;
}

// The table's and the filter's sizes as shifts: the top bits of the product that index them.
int Shift(std::size_t size) {
    return 64 - std::countr_zero(size);
}

// The bytes of a packed word that a run of the length takes.
constexpr std::uint64_t Mask(std::uint32_t length) {
    if (length >= 8)
        return ~std::uint64_t{0};
    const std::uint64_t low = (std::uint64_t{1} << (8 * length)) - 1;
    return std::endian::native == std::endian::little ? low : ~(~std::uint64_t{0} >> (8 * length));
}

// The first two characters of a run, folded, as one number below 65536.
std::size_t PairOf(const char* folded) {
    return static_cast<unsigned char>(folded[0]) | std::size_t{static_cast<unsigned char>(folded[1])} << 8;
}

// The runs without wildcards of a pattern.
template <class Each>
void LiteralParts(std::string_view pattern, Each each) {
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find_first_of("*?", start);
        if (end == std::string_view::npos)
            end = pattern.size();
        if (end > start)
            each(pattern.substr(start, end - start));
        start = end + 1;
    }
}

// The length of a pattern's key: 8 when its longest part has as many
// characters, else 4, else that part's; 0 for no part.
std::uint32_t KeyLength(std::string_view pattern) {
    std::size_t longest = 0;
    LiteralParts(pattern, [&](std::string_view part) { longest = std::max(longest, part.size()); });
    return longest >= 8 ? 8 : longest >= 4 ? 4 : static_cast<std::uint32_t>(longest);
}

// Every run of the key's length in the pattern's parts, packed.
template <class Each>
void Windows(std::string_view pattern, std::size_t length, Each each) {
    LiteralParts(pattern, [&](std::string_view part) {
        for (std::size_t i = 0; i + length <= part.size(); ++i)
            each(Pack(part.substr(i, length)));
    });
}

// The text folded to lower case with 8 bytes of zeros after it, in a buffer each thread keeps.
thread_local std::string folded;

} // namespace

void PatternIndex::Assign(const std::vector<std::string>& patterns) {
    std::vector<std::string_view> views(patterns.begin(), patterns.end());
    Assign(std::span<const std::string_view>(views));
}

void PatternIndex::Assign(std::span<const std::string_view> patterns) {
    // The texts first: the list may point into the old buffer.
    std::string text;
    std::vector<std::uint32_t> ends;
    std::size_t total = 0;
    for (std::string_view pattern : patterns)
        total += pattern.size();
    text.reserve(total);
    ends.reserve(patterns.size());
    for (std::string_view pattern : patterns) {
        text.append(pattern);
        ends.push_back(static_cast<std::uint32_t>(text.size()));
    }
    text_ = std::move(text);
    ends_ = std::move(ends);
    always_.clear();
    lengths_ = 0;

    // How many patterns share each run, of the length each would be filed under.
    std::vector<std::uint64_t> runs;
    for (std::size_t i = 0; i < size(); ++i) {
        std::string_view pattern = (*this)[i];
        const std::uint32_t length = KeyLength(pattern);
        Windows(pattern, length, [&](std::uint64_t key) { runs.push_back(Mix(key, length)); });
    }
    std::sort(runs.begin(), runs.end());
    auto shared = [&](std::uint64_t mixed) {
        auto range = std::equal_range(runs.begin(), runs.end(), mixed);
        return static_cast<std::size_t>(range.second - range.first);
    };
    // Each pattern under its least shared run, the first of equal ones: (length, key, pattern).
    struct Filed {
        std::uint32_t length;
        std::uint64_t key;
        std::uint32_t id;
        auto operator<=>(const Filed&) const = default;
    };
    std::vector<Filed> filed;
    filed.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        std::string_view pattern = (*this)[i];
        const std::uint32_t length = KeyLength(pattern);
        const auto id = static_cast<std::uint32_t>(i);
        if (length == 0) {
            always_.push_back(id);
            continue;
        }
        lengths_ |= 1u << length;
        std::uint64_t best = 0;
        std::size_t fewest = static_cast<std::size_t>(-1);
        Windows(pattern, length, [&](std::uint64_t key) {
            if (std::size_t n = shared(Mix(key, length)); n < fewest) {
                fewest = n;
                best = key;
            }
        });
        filed.push_back(Filed{length, best, id});
    }
    std::vector<std::uint64_t>().swap(runs);
    std::sort(filed.begin(), filed.end());

    std::size_t keys = 0;
    for (std::size_t i = 0; i < filed.size(); ++i)
        keys += i == 0 || filed[i].key != filed[i - 1].key || filed[i].length != filed[i - 1].length;
    // At most three quarters full; the filter has 8 bits per key.
    const std::size_t capacity = keys == 0 ? 0 : std::bit_ceil(keys + keys / 3 + 1);
    std::vector<Slot> slots(capacity);
    std::vector<std::uint64_t> filter(keys == 0 ? 0 : std::bit_ceil((keys + 7) / 8));
    std::vector<std::uint64_t> pairs(keys == 0 ? 0 : 65536 / 64);
    std::vector<std::uint32_t> postings;
    postings.reserve(filed.size());
    for (std::size_t i = 0; i < filed.size();) {
        const std::uint64_t key = filed[i].key;
        const std::uint32_t length = filed[i].length;
        const auto first = static_cast<std::uint32_t>(postings.size());
        for (; i < filed.size() && filed[i].key == key && filed[i].length == length; ++i)
            postings.push_back(filed[i].id);
        const std::uint64_t mixed = Mix(key, length);
        std::size_t at = static_cast<std::size_t>(mixed >> Shift(capacity));
        while (slots[at].count != 0)
            at = (at + 1) & (capacity - 1);
        slots[at].key = key;
        slots[at].first = first;
        slots[at].count = static_cast<std::uint32_t>(postings.size() - first) & 0x0FFFFFFFu;
        slots[at].length = length;
        if (length >= 2) {
            const std::string_view packed(reinterpret_cast<const char*>(&key), sizeof key);
            const std::size_t pair = PairOf(packed.data());
            pairs[pair / 64] |= std::uint64_t{1} << (pair % 64);
        }
        const auto bit = static_cast<std::size_t>(mixed >> Shift(filter.size() * 64));
        filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    slots_ = std::move(slots);
    filter_ = std::move(filter);
    pairs_ = std::move(pairs);
    slotShift_ = capacity == 0 ? 0 : Shift(capacity);
    filterShift_ = filter_.empty() ? 0 : Shift(filter_.size() * 64);
    postings_ = std::move(postings);
    always_.shrink_to_fit();
}

const PatternIndex::Slot* PatternIndex::Find(std::uint64_t key, std::uint32_t length) const {
    const std::uint64_t mixed = Mix(key, length);
    const auto bit = static_cast<std::size_t>(mixed >> filterShift_);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0)
        return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (auto at = static_cast<std::size_t>(mixed >> slotShift_);; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.count == 0)
            return nullptr;
        if (slot.key == key && slot.length == length)
            return &slot;
    }
}

std::size_t PatternIndex::FirstMatch(std::string_view text) const {
    auto& found = candidates;
    found.clear();
    if (!slots_.empty()) {
        folded.resize(text.size() + 8);
        for (std::size_t i = 0; i < text.size(); ++i)
            folded[i] = Lower(text[i]);
        std::fill(folded.begin() + static_cast<std::ptrdiff_t>(text.size()), folded.end(), '\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            // No key of two characters or more begins with the two here: only those of one are looked up.
            const std::size_t pair = PairOf(folded.data() + i);
            const std::uint32_t here = (pairs_[pair / 64] >> (pair % 64) & 1) != 0 ? lengths_ : lengths_ & 2u;
            if (here == 0)
                continue;
            std::uint64_t word;
            std::memcpy(&word, folded.data() + i, sizeof word);
            const std::size_t left = text.size() - i;
            for (std::uint32_t lengths = here; lengths != 0; lengths &= lengths - 1) {
                const auto length = static_cast<std::uint32_t>(std::countr_zero(lengths));
                if (length > left)
                    break;
                if (const Slot* slot = Find(word & Mask(length), length))
                    found.insert(found.end(), postings_.begin() + slot->first,
                                 postings_.begin() + slot->first + slot->count);
            }
        }
        // A key that occurs several times files its patterns as often.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    auto always = always_.begin();
    auto filed = found.begin();
    while (always != always_.end() || filed != found.end()) {
        std::uint32_t next;
        if (filed == found.end() || (always != always_.end() && *always < *filed))
            next = *always++;
        else
            next = *filed++;
        if (WildcardMatch(text, (*this)[next]))
            return next;
    }
    return npos;
}

std::vector<std::string> PatternIndex::Patterns() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        out.emplace_back((*this)[i]);
    return out;
}

std::size_t PatternIndex::HeapBytes() const {
    return text_.capacity() + ends_.capacity() * sizeof(std::uint32_t) + slots_.capacity() * sizeof(Slot) +
           postings_.capacity() * sizeof(std::uint32_t) + filter_.capacity() * sizeof(std::uint64_t) +
           pairs_.capacity() * sizeof(std::uint64_t) + always_.capacity() * sizeof(std::uint32_t);
}

} // namespace Platform::Text
