#include "policies/entry_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Rules {

namespace {

// At most this many entries inserted since the store was last read are put in
// place one by one; more are sorted and merged in one pass.
constexpr std::size_t kPlacedOneByOne = 16;

} // namespace

PolicyEntry StoredEntry::ToEntry() const {
    PolicyEntry entry;
    entry.state = state;
    entry.category = category;
    entry.scope = scope;
    entry.target = Common::CAnsiString(target);
    entry.value = Common::CAnsiString(value);
    return entry;
}

void EntryStore::Insert(const PolicyEntry& entry) {
    const std::string_view text = entry.value;
    if (arena_.size() + text.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("entry store: texts too large");
    Record record{};
    record.offset = static_cast<std::uint32_t>(arena_.size());
    record.length = static_cast<std::uint32_t>(text.size());
    record.target = TargetIndex(entry.target);
    record.state = entry.state;
    record.category = static_cast<std::int8_t>(entry.category);
    record.scope = static_cast<std::int8_t>(entry.scope);
    arena_.append(text);
    records_.push_back(record);
}

std::uint32_t EntryStore::TargetIndex(std::string_view target) {
    if (auto found = targetIndex_.find(target); found != targetIndex_.end())
        return found->second;
    const auto index = static_cast<std::uint32_t>(targets_.size());
    targets_.emplace_back(target);
    targetIndex_.emplace(std::string(target), index);
    return index;
}

void EntryStore::Settle() const {
    if (ordered_ == records_.size())
        return;
    auto less = [this](const Record& a, const Record& b) {
        return Common::CompareNoCase(TextOf(a), TextOf(b)) < 0;
    };
    const std::size_t added = records_.size() - ordered_;
    if (added <= kPlacedOneByOne) {
        // A few: each put in its place, replacing an entry of the same text.
        std::vector<Record> pending(records_.begin() + static_cast<std::ptrdiff_t>(ordered_), records_.end());
        records_.resize(ordered_);
        for (const Record& record : pending) {
            auto at = std::lower_bound(records_.begin(), records_.end(), record, less);
            if (at != records_.end() && !less(record, *at)) {
                deadBytes_ += at->length;
                *at = record;
            } else {
                records_.insert(at, record);
            }
        }
    } else {
        // Many (a load): sorted among themselves, the order of insertion kept
        // between equal texts, and merged behind the entries already in order,
        // so that in each run of equal texts the last is the newest.
        const auto middle = records_.begin() + static_cast<std::ptrdiff_t>(ordered_);
        std::stable_sort(middle, records_.end(), less);
        std::inplace_merge(records_.begin(), middle, records_.end(), less);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (i + 1 < records_.size() && !less(records_[i], records_[i + 1])) {
                deadBytes_ += records_[i].length;
                continue;
            }
            records_[kept++] = records_[i];
        }
        records_.resize(kept);
    }
    ordered_ = records_.size();
    Compact();
}

void EntryStore::Compact() const {
    // The texts of replaced entries are dropped once they are a quarter of the arena.
    constexpr std::size_t kSmall = 4096;
    if (deadBytes_ > kSmall && deadBytes_ * 4 > arena_.size()) {
        std::string live;
        live.reserve(arena_.size() - deadBytes_);
        for (Record& record : records_) {
            const std::string_view text = TextOf(record);
            record.offset = static_cast<std::uint32_t>(live.size());
            live.append(text);
        }
        arena_ = std::move(live);
        deadBytes_ = 0;
    }
    // A load leaves up to twice the room it needs.
    if (records_.capacity() > kSmall && records_.capacity() - records_.size() > records_.size() / 4)
        records_.shrink_to_fit();
    if (arena_.capacity() > kSmall && arena_.capacity() - arena_.size() > arena_.size() / 4)
        arena_.shrink_to_fit();
}

EntryStore::value_type EntryStore::Item(std::size_t index) const {
    const Record& record = records_[index];
    StoredEntry entry;
    entry.state = record.state;
    entry.category = record.category;
    entry.scope = record.scope;
    entry.target = targets_[record.target];
    entry.value = TextOf(record);
    return {entry.value, entry};
}

EntryStore::const_iterator EntryStore::begin() const {
    Settle();
    return {this, 0};
}

EntryStore::const_iterator EntryStore::end() const {
    Settle();
    return {this, records_.size()};
}

std::size_t EntryStore::size() const {
    Settle();
    return records_.size();
}

EntryStore::const_iterator EntryStore::find(std::string_view text) const {
    Settle();
    auto at = std::lower_bound(records_.begin(), records_.end(), text,
                               [this](const Record& record, std::string_view key) {
                                   return Common::CompareNoCase(TextOf(record), key) < 0;
                               });
    if (at == records_.end() || Common::CompareNoCase(TextOf(*at), text) != 0)
        return end();
    return {this, static_cast<std::size_t>(at - records_.begin())};
}

StoredEntry EntryStore::at(std::string_view text) const {
    const_iterator found = find(text);
    if (found == end())
        throw std::out_of_range("entry store: no such entry");
    return found->second;
}

void EntryStore::clear() {
    records_ = {};
    arena_ = {};
    ordered_ = 0;
    deadBytes_ = 0;
    targetIndex_.clear();
    targets_.clear();
}

std::size_t EntryStore::SetAllStates(std::int32_t state) {
    Settle();
    std::size_t changed = 0;
    for (Record& record : records_)
        if (record.state != state) {
            record.state = state;
            ++changed;
        }
    return changed;
}

std::size_t EntryStore::HeapBytes() const {
    Settle();
    std::size_t bytes = records_.capacity() * sizeof(Record) + arena_.capacity() + 1 +
                        targets_.capacity() * sizeof(std::string) +
                        targetIndex_.bucket_count() * sizeof(void*);
    for (const std::string& target : targets_) {
        // Each target is kept twice: in the list and as its map node's key.
        const std::size_t own = target.capacity() > 15 ? target.capacity() + 1 : 0;
        bytes += 2 * own + sizeof(std::string) + 2 * sizeof(void*) + sizeof(std::uint32_t);
    }
    return bytes;
}

bool EntryStores::Insert(const PolicyEntry& entry) {
    std::optional<std::size_t> slot = StoreSlotOf(entry.category);
    if (!slot)
        return false;
    stores_[*slot].Insert(entry);
    return true;
}

std::size_t EntryStores::Count() const {
    std::size_t count = 0;
    for (const Store& store : stores_)
        count += store.size();
    return count;
}

void EntryStores::Clear() {
    for (Store& store : stores_)
        store.clear();
}

std::size_t EntryStores::SetAllStates(std::int32_t state) {
    std::size_t changed = 0;
    for (Store& store : stores_)
        changed += store.SetAllStates(state);
    return changed;
}

void EntryStores::Settle() const {
    for (const Store& store : stores_)
        store.Settle();
}

} // namespace Rules
