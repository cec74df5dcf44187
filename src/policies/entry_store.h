// The nine entry stores: per store slot, the entries ordered by entry text
// without regard to case. The owner guards them with its own lock.
#pragma once

#include "common/strings.h"
#include "policies/categories.h"
#include "policies/entry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace Rules {

class EntryStores {
public:
    // Entry text -> entry; ascending case-insensitive order of text.
    using Store = std::map<Common::CAnsiString, PolicyEntry, Common::CaseLess>;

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

private:
    std::array<Store, kStoreCount> stores_;
};

} // namespace Rules
