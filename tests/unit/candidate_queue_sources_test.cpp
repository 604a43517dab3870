// Candidate queue: the bound on the number of sources, eviction of the
// source whose newest payload is oldest, and removal of emptied sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "candidate_queue/candidate_queue.h"

namespace {

GUID Source(std::uint32_t n) { return GUID{n, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}}; }

// Every entry left, as (source, generation), in take-out order.
std::vector<std::pair<std::uint32_t, std::uint64_t>> Drain(CCandidate_Queue& queue) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> taken;
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    while (taken.size() < 1'000'000 && queue.Pop(values, generation, source))
        taken.emplace_back(source.Data1, generation);
    return taken;
}

std::set<std::uint32_t> Sources_Of(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& taken) {
    std::set<std::uint32_t> sources;
    for (const auto& [source, generation] : taken) sources.insert(source);
    return sources;
}

struct TEviction_Case {
    const char* mName;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> mPushes;  // (source, generation)
    std::set<std::uint32_t> mKept;
    std::size_t mEntries;
};

void PrintTo(const TEviction_Case& c, std::ostream* os) { *os << c.mName; }

class Candidate_Queue_Sources : public ::testing::TestWithParam<TEviction_Case> {};

// Bound of three sources, ten entries each.
TEST_P(Candidate_Queue_Sources, EvictsTheSourceWhoseNewestPayloadIsOldest) {
    CCandidate_Queue queue(10, 3);
    for (const auto& [source, generation] : GetParam().mPushes) {
        queue.Push({1.0}, generation, Source(source));
        EXPECT_LE(queue.Get_Source_Count(), 3u);
    }
    const auto taken = Drain(queue);
    EXPECT_EQ(Sources_Of(taken), GetParam().mKept);
    EXPECT_EQ(taken.size(), GetParam().mEntries);
    EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Candidate_Queue_Sources,
    ::testing::Values(
        TEviction_Case{"FirstComeFirstEvicted", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {2, 3, 4}, 3},
        TEviction_Case{
            "RecentPayloadKeepsASource", {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {4, 1}}, {1, 3, 4}, 4},
        // Arrival counts, not generation: source 2's newest is the lowest
        // generation but the most recent arrival.
        TEviction_Case{
            "ArrivalNotGeneration", {{1, 9}, {2, 9}, {3, 9}, {2, 1}, {4, 9}}, {2, 3, 4}, 4},
        // Every entry of the evicted source goes with it.
        TEviction_Case{"EvictionTakesAllEntries",
                       {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 1}, {4, 1}},
                       {2, 3, 4},
                       3}),
    [](const ::testing::TestParamInfo<TEviction_Case>& param_info) {
        return param_info.param.mName;
    });

TEST(Candidate_Queue_Sources_Removal, EmptiedSourcesAreRemoved) {
    CCandidate_Queue queue(10, 3);
    queue.Push({1.0}, 1, Source(1));
    queue.Push({1.0}, 1, Source(2));
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    ASSERT_TRUE(queue.Pop(values, generation, source));
    EXPECT_EQ(queue.Get_Source_Count(), 1u);
    // Room again for two new sources without evicting the one left.
    queue.Push({1.0}, 1, Source(3));
    queue.Push({1.0}, 1, Source(4));
    const auto kept = Sources_Of(Drain(queue));
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.count(source.Data1), 0u);
    EXPECT_EQ(queue.Get_Source_Count(), 0u);
}

// A flood of fresh sources over several connections leaves at most the
// queue's bound, the newest of them; once taken out, nothing of them stays
// behind.
TEST(Candidate_Queue_Sources_Removal, FloodOfFreshSourcesStaysBounded) {
    CCandidate_Queue queue(10);
    constexpr std::uint32_t Flood = 100'000;
    for (std::uint32_t k = 0; k < Flood; ++k)
        queue.Push({static_cast<double>(k)}, k, Source(k + 1), 1 + k % 8);
    EXPECT_EQ(queue.Get_Source_Count(), CCandidate_Queue::Default_Max_Sources);
    const auto taken = Drain(queue);
    ASSERT_EQ(taken.size(), CCandidate_Queue::Default_Max_Sources);
    for (const auto& [source, generation] : taken)
        EXPECT_GT(source, Flood - CCandidate_Queue::Default_Max_Sources)
            << "an old source was kept";
    EXPECT_EQ(queue.Get_Source_Count(), 0u);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
