// The entry stores: reading saved settings into them and an applier's walk of a slot.
#include "policies/entry_store.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace Rules;

// count entries over seven categories, or all of them file-opening rules (slot 0).
std::vector<PolicyEntry> MakeEntries(int count, bool oneSlot = false) {
    static const char* const sections[] = {"FILEOPENING", "FILECREATION", "SETUP",   "BLOCKEDPORTS",
                                           "BLOCKEDIPS",  "POL_REG",      "INTERNET"};
    std::vector<PolicyEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Spread the texts so that inserts land all over each map.
        unsigned key = static_cast<unsigned>(i) * 2654435761u;
        Common::CAnsiString value = Common::CAnsiString::Formatted("c:\\folder%08x\\file%d.exe", key, i % 97);
        entries.push_back(MakeEntry(1, sections[oneSlot ? 0 : i % 7], "*", value, kScopeMachine));
    }
    return entries;
}

void BM_Insert10000Entries(benchmark::State& state) {
    const std::vector<PolicyEntry> entries = MakeEntries(10000);
    for (auto _ : state) {
        EntryStores stores;
        for (const PolicyEntry& entry : entries)
            stores.Insert(entry);
        benchmark::DoNotOptimize(stores.Count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_Insert10000Entries)->Unit(benchmark::kMillisecond);

// What an applier does: join the active entries of a slot (10,000 here) with "|".
void BM_WalkSlotInOrder(benchmark::State& state) {
    EntryStores stores;
    for (const PolicyEntry& entry : MakeEntries(10000, true))
        stores.Insert(entry);
    const EntryStores::Store& slot = stores.Slot(0);
    for (auto _ : state) {
        Common::CAnsiString list;
        for (const auto& [text, entry] : slot)
            if (entry.state == 1) {
                list.str().append(text);
                list += '|';
            }
        benchmark::DoNotOptimize(list.Length());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(slot.size()));
}
BENCHMARK(BM_WalkSlotInOrder)->Unit(benchmark::kMicrosecond);

void BM_SetAllStates(benchmark::State& state) {
    EntryStores stores;
    for (const PolicyEntry& entry : MakeEntries(10000))
        stores.Insert(entry);
    std::int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stores.SetAllStates(value));
        value ^= 1;
    }
}
BENCHMARK(BM_SetAllStates)->Unit(benchmark::kMicrosecond);

} // namespace
