// Removable media and the weekly web schedule: REMOVABLE switches the file
// driver's protection of arriving volumes on; INTERNET closes the web during
// the hours its entries name, leaving the agent's own server reachable, as the
// engine's timer moves through the week.

#include "common/exception.h"
#include "engine/rules.h"
#include "platform/base/time.h"
#include "policies/entry_text.h"

namespace Rules {

std::uint32_t CRules::ApplyRemovablePolicies(std::size_t slot, const char* section) {
    Common::CScopedLock lock(lock_);
    std::uint32_t count = 0;
    for (const auto& [text, entry] : stores_.Slot(slot)) {
        if (entry.state != 1)
            continue;
        try {
            // One inert entry: what counts is that the protection is on.
            RouteEntry(kCategoryRemovable, "0", "0");
            RecordApplied(entry.ToEntry());
            ++count;
        } catch (Common::CStructException& error) {
            error.AddContext("Applying policies. %s", section);
            log_.LogException(error);
        }
    }
    return count;
}

std::uint32_t CRules::ApplyInternetPolicies(std::size_t slot, const char* section) {
    Common::CScopedLock lock(lock_);
    const EntryStores::Store& store = stores_.Slot(slot);
    std::array<std::uint32_t, 7> masks;
    masks.fill(~0u);
    if (store.empty()) {
        // No schedule (any more): the web is open every hour, and the check
        // lifts a restriction an earlier schedule left on.
        for (std::size_t day = 0; day < masks.size(); ++day)
            internetSchedule_[day].store(masks[day]);
        CheckInternetSchedule();
        return 0;
    }
    CAnsiString list = "|";
    std::uint32_t count = 0;
    for (const auto& [text, entry] : store) {
        if (entry.state != 1)
            continue;
        list.str().append(entry.value);
        list += "|";
        const InternetWindow window = ParseInternetWindow(entry.value);
        masks[static_cast<std::size_t>(window.Weekday())] &= ~window.ClosedHours();
        ++count;
    }
    // Each day's mask is replaced whole: a check on the timer thread sees the
    // old or the new mask of a day, never one half built.
    for (std::size_t day = 0; day < masks.size(); ++day)
        internetSchedule_[day].store(masks[day]);
    CheckInternetSchedule();
    RecordApplied(MakeEntry(1, section, currentUser_.name.str(), list.str(), kScopeUser));
    return count;
}

bool CRules::InternetHourOpen(int weekday, int hour) const {
    if (hour < 0 || hour >= 24)
        return true;
    const std::uint32_t mask = internetSchedule_[static_cast<std::size_t>((weekday % 7 + 7) % 7)].load();
    return (mask >> hour & 1u) != 0;
}

void CRules::CheckInternetSchedule() {
    Platform::SYSTEMTIME now;
    Platform::GetLocalTime(now);
    CheckInternetScheduleAt(now.wDayOfWeek, now.wHour);
}

void CRules::CheckInternetScheduleAt(int weekday, int hour) {
    // The engine lock keeps the driver pair from being replaced during the
    // calls, and orders the check with ApplyAll, which clears the drivers.
    Common::CScopedLock lock(lock_);
    const bool allowed = InternetHourOpen(weekday, hour);
    const bool closed = drivers_->network && drivers_->network->IsInternetClosed();
    if (closed && allowed) {
        RouteEntry(kCategoryInternetOff, "0", "0");
    } else if (!closed && !allowed) {
        // Closed, with the agent's own server the one host still reachable.
        CAnsiString reachable = "|";
        for (const CAnsiString& address : ReadAgentAddresses()) {
            reachable += address;
            reachable += "|";
        }
        RouteEntry(kCategoryInternet, reachable, "0");
    }
}

} // namespace Rules
