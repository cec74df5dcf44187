// The time left of a wait with a limit in milliseconds (INFINITE: none), on the
// monotonic clock.
#pragma once

#include "platform/base/types.h"

#include <algorithm>
#include <chrono>

namespace Platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(DWORD ms)
        : infinite_(ms == INFINITE), end_(Clock::now() + std::chrono::milliseconds(infinite_ ? 0 : ms)) {}

    // Milliseconds left, rounded up; INFINITE for a wait without limit.
    DWORD Remaining() const {
        if (infinite_)
            return INFINITE;
        auto now = Clock::now();
        if (now >= end_)
            return 0;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now).count();
        return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
    }

private:
    bool infinite_;
    Clock::time_point end_;
};

} // namespace Platform
