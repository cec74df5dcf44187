#include "policies/entry_store.h"

#include <iterator>

namespace Rules {

bool EntryStores::Insert(const PolicyEntry& entry) {
    std::optional<std::size_t> slot = StoreSlotOf(entry.category);
    if (!slot)
        return false;
    Store& store = stores_[*slot];
    auto it = store.lower_bound(entry.value);
    if (it == store.end() || store.key_comp()(entry.value, it->first)) {
        store.emplace_hint(it, entry.value, entry);
        return true;
    }
    // Same text: the entry replaces the earlier one, and the key takes the
    // newest spelling (the order does not change, so the hint holds).
    auto next = std::next(it);
    auto node = store.extract(it);
    node.key() = entry.value;
    node.mapped() = entry;
    store.insert(next, std::move(node));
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
        for (auto& [text, entry] : store)
            if (entry.state != state) {
                entry.state = state;
                ++changed;
            }
    return changed;
}

} // namespace Rules
