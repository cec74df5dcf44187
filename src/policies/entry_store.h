// The nine entry stores: per store slot, the entries ordered by entry text
// without regard to case. The owner guards them with its own lock.
//
// A store keeps its entries compact, because a slot may hold a hundred thousand
// address patterns: every text of the slot in one arena, and per entry a record
// of 20 bytes (the text's place in the arena, the index of its target among the
// slot's targets, which are kept once each, and the state, category and scope).
// Entries are appended as they come and put in order when the store is next
// read, so a load of n entries costs n log n, never n squared.
#pragma once

#include "common/strings.h"
#include "policies/categories.h"
#include "policies/entry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Rules {

// An entry as the store holds it; its texts stay valid until the store changes.
struct StoredEntry {
    std::int32_t state = 0;
    std::int32_t category = kCategoryNone;
    std::int32_t scope = kScopeUnassigned;
    std::string_view target;
    std::string_view value; // the entry text

    // The entry with texts of its own.
    PolicyEntry ToEntry() const;
};

// The entries of one slot, by text without regard to case. Reading it (any
// const member) first puts what was inserted since in order; so it must not be
// read by two threads at once, which the owner's lock ensures.
class EntryStore {
public:
    // Entry text -> entry, as a pair; the text is the entry's value.
    using value_type = std::pair<std::string_view, StoredEntry>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EntryStore::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type item;
            const value_type* operator->() const { return &item; }
        };

        const_iterator() = default;
        reference operator*() const { return store_->Item(index_); }
        pointer operator->() const { return {store_->Item(index_)}; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        friend class EntryStore;
        const_iterator(const EntryStore* store, std::size_t index) : store_(store), index_(index) {}
        const EntryStore* store_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    // Puts the entry in; an entry with the same text (any case) is replaced, so
    // the last one inserted wins, and the text takes its newest spelling.
    void Insert(const PolicyEntry& entry);

    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The entry of the text, compared without regard to case; end() when none.
    const_iterator find(std::string_view text) const;
    // The entry of the text; throws std::out_of_range when there is none.
    StoredEntry at(std::string_view text) const;

    void clear();

    // Sets the state of every entry; returns how many changed.
    std::size_t SetAllStates(std::int32_t state);

    // The heap bytes the store holds (its targets' map counted at its nodes' size).
    std::size_t HeapBytes() const;

    // Puts the entries inserted since the last read in order, dropping the older
    // of two with the same text. Any read does it first; a load ends with it.
    void Settle() const;

private:
    struct Record {
        std::uint32_t offset; // of the text in the arena
        std::uint32_t length;
        std::uint32_t target; // index in targets_
        std::int32_t state;
        std::int8_t category;
        std::int8_t scope;
    };

    std::string_view TextOf(const Record& record) const {
        return {arena_.data() + record.offset, record.length};
    }
    value_type Item(std::size_t index) const;
    std::uint32_t TargetIndex(std::string_view target);
    void Compact() const;

    // Mutable: reading settles the order (see the class comment).
    mutable std::vector<Record> records_;
    mutable std::string arena_;
    mutable std::size_t ordered_ = 0;   // records_[0, ordered_) are in order, one per text
    mutable std::size_t deadBytes_ = 0; // arena bytes of replaced texts
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::vector<std::string> targets_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> targetIndex_;
};

class EntryStores {
public:
    using Store = EntryStore;

    // Puts the entry into its category's slot; an entry with the same text (any
    // case) already there is replaced, so the last one read wins. Returns false,
    // storing nothing, for categories without a slot (11 to 14).
    bool Insert(const PolicyEntry& entry);

    // The store of a slot 0..8; throws std::out_of_range for other slots.
    Store& Slot(std::size_t slot) { return stores_.at(slot); }
    const Store& Slot(std::size_t slot) const { return stores_.at(slot); }

    // Entries in all stores.
    std::size_t Count() const;

    void Clear();

    // Sets the state of every entry in every store; returns how many changed.
    std::size_t SetAllStates(std::int32_t state);

    // Settles every store (see EntryStore::Settle).
    void Settle() const;

private:
    std::array<Store, kStoreCount> stores_;
};

} // namespace Rules
