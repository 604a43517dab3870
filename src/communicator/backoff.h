// A growing pause between attempts that keep failing: none before the first
// retry, then `mFirst`, growing by `mGrowth_Percent` (at least a millisecond)
// up to `mCap`. The connect tasks, the restarts of lost sessions and the
// accept pause after a descriptor shortage all climb such a ladder, so a
// lasting fault costs a line and an attempt per pause instead of a spinning
// thread.
#pragma once

#include <algorithm>
#include <chrono>

struct TBackoff_Ladder {
    std::chrono::milliseconds mFirst;
    std::chrono::milliseconds mCap;
    // How much each pause adds to the one before, in percent: 100 doubles.
    int mGrowth_Percent = 100;

    // The pause after `current`.
    constexpr std::chrono::milliseconds Next(std::chrono::milliseconds current) const {
        if (current.count() == 0) return mFirst;
        const std::chrono::milliseconds step =
            std::max(std::chrono::milliseconds{1}, current * mGrowth_Percent / 100);
        return std::min(current + step, mCap);
    }
};

// Pause between the failed connect attempts of one connect task. At the
// start of a run the peers come up within milliseconds of each other, and a
// refused attempt costs the peer next to nothing: short first pauses that
// grow by a quarter reach a peer at most about a quarter of its lateness
// after it listens (a doubling ladder loses up to as long again as it was
// late), and still settle at two attempts a second within a few seconds.
inline constexpr TBackoff_Ladder Connect_Retry_Backoff{std::chrono::milliseconds{1},
                                                       std::chrono::milliseconds{500}, 25};
