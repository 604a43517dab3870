// The pause ladders: how late a connect task reaches a peer that starts
// after it, and that a peer which stays away is not hammered.
#include "communicator/backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;

// When the connect task that started at 0 tries again after `now`, each
// attempt taken at once (a refusal on the loopback costs microseconds).
milliseconds Next_Attempt_After(const TBackoff_Ladder& ladder, milliseconds now) {
    milliseconds at{0};
    milliseconds pause{0};
    while (at < now) {
        at += pause;
        pause = ladder.Next(pause);
    }
    return at;
}

// Peers of one run come up within milliseconds to a second of each other:
// the task must reach each soon after it listens, not as long again later.
TEST(Backoff, ConnectRetriesReachALatePeerSoonAfterItListens) {
    for (const milliseconds late :
         {milliseconds{1}, milliseconds{3}, milliseconds{6}, milliseconds{12}, milliseconds{20},
          milliseconds{35}, milliseconds{70}, milliseconds{150}, milliseconds{900}}) {
        const milliseconds lost = Next_Attempt_After(Connect_Retry_Backoff, late) - late;
        EXPECT_LE(lost, late / 4 + milliseconds{1})
            << "peer listening after " << late.count() << " ms";
    }
}

// A peer that stays away costs two attempts a second once the ladder has
// climbed, and the climb itself is short.
TEST(Backoff, ConnectRetriesSettleAtTheCap) {
    milliseconds pause{0};
    milliseconds at{0};
    int attempts = 0;
    for (; pause < Connect_Retry_Backoff.mCap; ++attempts) {
        pause = Connect_Retry_Backoff.Next(pause);
        at += pause;
        ASSERT_LT(attempts, 40) << "the ladder does not reach its cap";
    }
    EXPECT_LE(at, milliseconds{3000});
    EXPECT_EQ(Connect_Retry_Backoff.Next(pause), Connect_Retry_Backoff.mCap);
    EXPECT_EQ(Connect_Retry_Backoff.Next(milliseconds{0}), Connect_Retry_Backoff.mFirst);
}

// Without a growth given, a ladder doubles, as the restart and accept
// pauses do.
TEST(Backoff, DefaultLadderDoubles) {
    constexpr TBackoff_Ladder ladder{milliseconds{50}, milliseconds{1000}};
    EXPECT_EQ(ladder.Next(milliseconds{0}), milliseconds{50});
    EXPECT_EQ(ladder.Next(milliseconds{50}), milliseconds{100});
    EXPECT_EQ(ladder.Next(milliseconds{800}), milliseconds{1000});
}

}  // namespace
