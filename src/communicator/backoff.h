// A growing pause between attempts that keep failing: none before the first
// retry, then `mFirst`, doubling up to `mCap`. The connect tasks, the
// restarts of lost sessions and the accept pause after a descriptor shortage
// all climb such a ladder, so a lasting fault costs a line and an attempt
// per pause instead of a spinning thread.
#pragma once

#include <algorithm>
#include <chrono>

struct TBackoff_Ladder {
    std::chrono::milliseconds mFirst;
    std::chrono::milliseconds mCap;

    // The pause after `current`.
    constexpr std::chrono::milliseconds Next(std::chrono::milliseconds current) const {
        return current.count() == 0 ? mFirst : std::min(current * 2, mCap);
    }
};
