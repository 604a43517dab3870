// Candidate queue: what one connection may take from the others. Its
// sources and bytes are bounded by its share, eviction comes out of the
// connection holding the most, and pops serve the connections in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "candidate_queue/candidate_queue.h"

namespace {

GUID Source(std::uint32_t n) { return GUID{n, 0x7777, 0x8888, {1, 2, 3, 4, 5, 6, 7, 8}}; }

struct TPush {
    CCandidate_Queue::TConnection mConnection;
    std::uint32_t mFirst_Source;  // the sources mFirst_Source .. + mSources - 1
    std::uint32_t mSources;
    std::size_t mValues;  // values per payload
};

struct TShare_Case {
    const char* mName;
    std::size_t mMax_Sources;
    std::size_t mPer_Connection;
    std::size_t mByte_Budget;
    std::vector<TPush> mPushes;  // in this order, one payload per source each
    // Source -> payloads expected left.
    std::map<std::uint32_t, std::size_t> mKept;
    std::size_t mTotal;  // payloads left in all
};

void PrintTo(const TShare_Case& c, std::ostream* os) { *os << c.mName; }

class Candidate_Queue_Connections : public ::testing::TestWithParam<TShare_Case> {};

TEST_P(Candidate_Queue_Connections, OneConnectionCannotEvictAnother) {
    const TShare_Case& c = GetParam();
    CCandidate_Queue queue(10, c.mMax_Sources, c.mByte_Budget, c.mPer_Connection);
    for (const TPush& push : c.mPushes) {
        for (std::uint32_t k = 0; k < push.mSources; ++k) {
            queue.Push(std::vector<double>(push.mValues, 1.0), 1, Source(push.mFirst_Source + k),
                       push.mConnection);
            EXPECT_LE(queue.Get_Source_Count(), c.mMax_Sources);
            EXPECT_LE(queue.Get_Byte_Count(), c.mByte_Budget);
        }
    }
    std::map<std::uint32_t, std::size_t> left;
    std::size_t total = 0;
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    while (total < 1'000'000 && queue.Pop(values, generation, source)) {
        ++left[source.Data1];
        ++total;
    }
    for (const auto& [kept, count] : c.mKept) EXPECT_EQ(left[kept], count) << "source " << kept;
    EXPECT_EQ(total, c.mTotal);
    EXPECT_EQ(queue.Get_Byte_Count(), 0u);
}

constexpr std::size_t Unlimited = std::size_t{1} << 40;
// Room for about ten payloads of 1,000 values.
constexpr std::size_t Ten_Payloads = 10 * (1000 * sizeof(double) + 96);

INSTANTIATE_TEST_SUITE_P(Cases, Candidate_Queue_Connections,
                         ::testing::Values(
                             // A connection inventing sources evicts only its own, even once the
                             // queue's bound is reached.
                             TShare_Case{"QueueBoundTakesFromTheConnectionWithTheMost",
                                         4,
                                         100,
                                         Unlimited,
                                         {{1, 1, 1, 1}, {2, 100, 1000, 1}},
                                         {{1, 1}, {1099, 1}, {1098, 1}, {1097, 1}, {100, 0}},
                                         4},
                             TShare_Case{"ConnectionBoundKeepsItsNewest",
                                         100,
                                         3,
                                         Unlimited,
                                         {{1, 1, 1, 1}, {2, 100, 5, 1}},
                                         {{1, 1}, {104, 1}, {103, 1}, {102, 1}, {101, 0}},
                                         4},
                             // The byte budget drops payloads of the connection holding the most
                             // bytes, not of a smaller one.
                             TShare_Case{"ByteBudgetTakesFromTheHeaviest",
                                         1024,
                                         256,
                                         Ten_Payloads,
                                         {{1, 1, 2, 1000}, {2, 100, 50, 1000}},
                                         {{1, 1}, {2, 1}, {149, 1}, {100, 0}},
                                         10},
                             // The one pushing gives up its own on a tie.
                             TShare_Case{"TieGoesAgainstThePusher",
                                         2,
                                         100,
                                         Unlimited,
                                         {{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 3, 1, 1}},
                                         {{1, 1}, {2, 0}, {3, 1}},
                                         2}),
                         [](const ::testing::TestParamInfo<TShare_Case>& param_info) {
                             return param_info.param.mName;
                         });

// Pops take the connections in turn: a connection with fifty sources gets
// no more turns than one with a single source.
TEST(Candidate_Queue_Connection_Turns, ConnectionsAreServedInTurn) {
    CCandidate_Queue queue(10);
    for (std::uint64_t generation = 1; generation <= 5; ++generation)
        queue.Push({1.0}, generation, Source(1), 1);
    for (std::uint32_t k = 0; k < 50; ++k) queue.Push({2.0}, 1, Source(100 + k), 2);
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    int from_one = 0;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(queue.Pop(values, generation, source));
        if (source.Data1 == 1) ++from_one;
    }
    EXPECT_EQ(from_one, 5);
}

// A GUID is a source per connection: a stranger sending under a peer's GUID
// fills a list of its own, and its higher generations do not push the
// peer's payloads out of the peer's list.
TEST(Candidate_Queue_Connection_Turns, SameGuidOnTwoConnectionsIsTwoSources) {
    CCandidate_Queue queue(2);
    for (std::uint64_t generation = 1; generation <= 3; ++generation) {
        queue.Push({1.0}, generation, Source(7), 1);
        queue.Push({2.0}, generation + 10, Source(7), 2);
    }
    EXPECT_EQ(queue.Get_Source_Count(), 2u);
    // Each connection's list kept its own two highest generations: another
    // connection's high generations did not push out the first one's.
    std::multiset<std::uint64_t> generations;
    std::vector<double> values;
    std::uint64_t generation = 0;
    GUID source{};
    while (generations.size() < 10 && queue.Pop(values, generation, source))
        generations.insert(generation);
    EXPECT_EQ(generations, (std::multiset<std::uint64_t>{2, 3, 12, 13}));
}

}  // namespace
