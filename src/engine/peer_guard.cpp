#include "engine/peer_guard.h"

#include <algorithm>

namespace Rules {

std::string PeerUserText(std::int64_t user) {
    return user < 0 ? std::string("an unknown user") : "user " + std::to_string(user);
}

std::uint64_t PasswordHoldOff::HoldMs(std::uint32_t failures) {
    if (failures == 0)
        return 0;
    // 2^6 s is past the longest already.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 6);
    return std::min<std::uint64_t>(1000ull << doublings, kLongestHoldMs);
}

std::string PasswordHoldOff::Summary(std::int64_t user, const Burst& burst) {
    return std::to_string(burst.wrong) + " invalid passwords from " + PeerUserText(user) +
           "; checks held back up to " + std::to_string(HoldMs(burst.failures) / 1000) + " s.";
}

void PasswordHoldOff::Forget(std::uint64_t now, std::vector<std::string>& lines) {
    for (auto it = bursts_.begin(); it != bursts_.end();) {
        if (now - it->second.lastCheck < kForgetAfterMs) {
            ++it;
            continue;
        }
        if (it->second.wrong > it->second.told)
            lines.push_back(Summary(it->first, it->second));
        it = bursts_.erase(it);
    }
}

void PasswordHoldOff::MaybeTell(std::int64_t user, Burst& burst, std::uint64_t now,
                                std::vector<std::string>& lines) {
    if (burst.wrong > burst.told && now - burst.lastLine >= burst.lineEvery) {
        lines.push_back(Summary(user, burst));
        burst.told = burst.wrong;
        burst.lastLine = now;
        burst.lineEvery = std::min(2 * burst.lineEvery, kLongestLineEveryMs);
    }
}

PasswordHoldOff::Verdict PasswordHoldOff::Check(std::int64_t user, std::uint64_t now,
                                                std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> guard(mutex_);
    Forget(now, lines);
    auto found = bursts_.find(user);
    if (found == bursts_.end())
        return Verdict::Compare;
    Burst& burst = found->second;
    burst.lastCheck = now;
    if (now - burst.lastFailure < HoldMs(burst.failures)) {
        ++burst.wrong;
        MaybeTell(user, burst, now, lines);
        return Verdict::HoldBack;
    }
    return Verdict::CompareQuietly;
}

void PasswordHoldOff::Compared(std::int64_t user, std::uint64_t now, bool matched,
                               std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = bursts_.find(user);
    if (matched) {
        if (found != bursts_.end()) {
            if (found->second.wrong > found->second.told)
                lines.push_back(Summary(user, found->second));
            bursts_.erase(found);
        }
        return;
    }
    if (found == bursts_.end()) {
        // The caller's line tells this first one.
        Burst& burst = bursts_[user];
        burst = Burst{1, now, now, 1, 1, now, kLineEveryMs};
        return;
    }
    Burst& burst = found->second;
    if (burst.failures < 64)
        ++burst.failures;
    burst.lastFailure = now;
    burst.lastCheck = now;
    ++burst.wrong;
    MaybeTell(user, burst, now, lines);
}

bool LineAllowance::Allow(std::int64_t user, std::uint64_t now, std::uint64_t& unwritten) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = records_.begin(); it != records_.end();)
        it = it->second.unwritten == 0 && now - it->second.lastRefusal >= kForgetAfterMs ? records_.erase(it)
                                                                                         : std::next(it);
    auto [found, fresh] = records_.try_emplace(user);
    Record& record = found->second;
    record.lastRefusal = now;
    if (fresh) {
        record.lastLine = now;
        unwritten = 0;
        return true;
    }
    if (now - record.lastLine < record.lineEvery) {
        ++record.unwritten;
        return false;
    }
    unwritten = record.unwritten;
    record.unwritten = 0;
    record.lastLine = now;
    record.lineEvery = std::min(2 * record.lineEvery, kLongestLineEveryMs);
    return true;
}

} // namespace Rules
