// Candidate queue: per-source ordering, the per-source bound and its drop
// rule, round-robin take-out across sources and the oldest-first take-out.
#include "candidate_queue/candidate_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// Drives CCandidate_Queue through Push, Pop, Empty and Set_Max_Queue_Len and compares what comes
// out with hand-worked lists. Sources are numbered GUIDs, and the pushed values encode the arrival
// index or the generation, so an entry can be traced back to its push. A table of push sequences
// covers the bound for one source, a fixture covers the order in which sources take turns, and the
// remaining tests cover output arguments, changes of the bound, assertions and threads. Many tests
// end by draining the queue, since take-out is their only view of its contents.
constexpr std::uint64_t kMax_Generation = std::numeric_limits<std::uint64_t>::max();

// Only the first field varies, so a test can read the number back from mSource.Data1 and use it as
// a map key.
GUID Source(std::uint32_t n) { return GUID{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

struct TTaken {
    GUID mSource;
    std::uint64_t mGeneration;
    std::vector<double> mValues;
};

// Pops until the queue reports nothing left and returns the entries in take-out order. The queue
// is empty afterwards, so a second call sees only what was pushed in between.
std::vector<TTaken> Drain(CCandidate_Queue& queue) {
    std::vector<TTaken> taken;
    // The count ends the loop even if Pop kept returning true; it also means that at most 10000
    // entries are taken, far more than any test here stores.
    for (int guard = 0; guard < 10000; ++guard) {
        TTaken t{};
        if (!queue.Pop(t.mValues, t.mGeneration, t.mSource)) break;
        taken.push_back(std::move(t));
    }
    return taken;
}

// One push of the table below; the values carry the arrival index so that
// entries with equal generations can be told apart.
struct TEntry {
    std::uint64_t mGeneration;
    double mArrival;
    bool operator==(const TEntry&) const = default;
};

// gtest finds this through the namespace of TEntry and prints readable entries when two lists
// differ.
std::ostream& operator<<(std::ostream& os, const TEntry& e) {
    return os << "(gen " << e.mGeneration << ", arrival " << e.mArrival << ")";
}

struct TBound_Case {
    const char* mName;
    std::size_t mBound;
    // Generations in push order, all from one source. The position in this list becomes the
    // arrival number: in {5, 3, 7} the 7 has arrival 2.
    std::vector<std::uint64_t> mPushes;
    std::vector<TEntry> mExpected;  // in take-out order
};

void PrintTo(const TBound_Case& c, std::ostream* os) { *os << c.mName; }

// Both ends are included, and first > last gives an empty list. last must stay below the largest
// 64-bit value, or g <= last would never turn false.
std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> r;
    for (std::uint64_t g = first; g <= last; ++g) r.push_back(g);
    return r;
}

// Expected entries for generations that arrived one after the other: Arrived(2, 11, 1) gives
// generation 2 with arrival 1 up to generation 11 with arrival 10.
std::vector<TEntry> Arrived(std::uint64_t first, std::uint64_t last, double first_arrival) {
    std::vector<TEntry> r;
    for (std::uint64_t g = first; g <= last; ++g) r.push_back({g, first_arrival++});
    return r;
}

std::vector<std::uint64_t> Concat(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<TEntry> Concat(std::vector<TEntry> a, std::vector<TEntry> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Candidate_Queue_Bound : public ::testing::TestWithParam<TBound_Case> {};

// The rule behind the table: an entry is placed behind those of equal or lower generation, and a
// list over its bound loses its front. With bound 2 and pushes 4, 8, 6, 1, 9 the 6 pushes out the
// 4, the 1 is dropped at once and the 9 pushes out the 6, leaving 8 and 9.
TEST_P(Candidate_Queue_Bound, KeepsHighestGenerationsInOrder) {
    const TBound_Case& c = GetParam();
    CCandidate_Queue queue(c.mBound);
    for (std::size_t i = 0; i < c.mPushes.size(); ++i) {
        queue.Push({static_cast<double>(i)}, c.mPushes[i], Source(1));
    }
    std::vector<TEntry> got;
    for (const TTaken& t : Drain(queue)) {
        ASSERT_EQ(t.mSource, Source(1));
        // Checked with ASSERT because the next line reads element 0.
        ASSERT_EQ(t.mValues.size(), 1u);
        got.push_back({t.mGeneration, t.mValues[0]});
    }
    EXPECT_EQ(got, c.mExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Candidate_Queue_Bound,
    ::testing::Values(
        TBound_Case{"Bound1_LowerAfterHigherIsDropped", 1, {5, 3}, {{5, 0}}},
        TBound_Case{"Bound1_HigherReplaces", 1, {5, 3, 7}, {{7, 2}}},
        TBound_Case{"Bound1_EqualKeepsNewer", 1, {5, 3, 7, 7}, {{7, 3}}},
        TBound_Case{"FullListDropsLowerNewcomer", 10, Concat(Range(5, 14), {3}), Arrived(5, 14, 0)},
        TBound_Case{"FullListDropsFrontForHigherNewcomer", 10, Concat(Range(1, 10), {11}),
                    Arrived(2, 11, 1)},
        // An equal newcomer goes behind its twin, so the older twin is dropped.
        TBound_Case{"FullListEqualToFrontDropsOlderTwin", 10, Concat(Range(5, 14), {5}),
                    Concat({{5, 10}}, Arrived(6, 14, 1))},
        TBound_Case{"UnorderedArrivalsComeOutSorted",
                    10,
                    {9, 2, 7, 2, 5, 2},
                    {{2, 1}, {2, 3}, {2, 5}, {5, 4}, {7, 2}, {9, 0}}},
        // Generations compare as unsigned 64-bit numbers.
        TBound_Case{"UnsignedComparison",
                    10,
                    {kMax_Generation, 1ull << 63, 0, 1},
                    {{0, 2}, {1, 3}, {1ull << 63, 1}, {kMax_Generation, 0}}},
        TBound_Case{"BoundTwoOverflowKeepsTwoHighest", 2, {4, 8, 6, 1, 9}, {{8, 1}, {9, 4}}}),
    [](const ::testing::TestParamInfo<TBound_Case>& param_info) { return param_info.param.mName; });

// Three sources push five generations each into a queue with bound 2. A bound shared by all
// sources would leave two entries in total; here each source keeps its own 4 and 5, six entries in
// all.
TEST(Candidate_Queue, BoundIsPerSource) {
    CCandidate_Queue queue(2);
    for (std::uint32_t s = 1; s <= 3; ++s) {
        for (std::uint64_t g = 1; g <= 5; ++g) queue.Push({1.0}, g, Source(s));
    }
    std::map<std::uint32_t, std::vector<std::uint64_t>> per_source;
    // Grouping by source hides how the sources take turns but keeps the order within each one, so
    // this test doesn't depend on the rotation.
    for (const TTaken& t : Drain(queue)) per_source[t.mSource.Data1].push_back(t.mGeneration);
    const std::map<std::uint32_t, std::vector<std::uint64_t>> expected{
        {1, {4, 5}}, {2, {4, 5}}, {3, {4, 5}}};
    EXPECT_EQ(per_source, expected);
}

TEST(Candidate_Queue, EmptyFollowsEntriesNotLists) {
    CCandidate_Queue queue(10);
    EXPECT_TRUE(queue.Empty());
    queue.Push({1.0}, 1, Source(1));
    queue.Push({2.0}, 2, Source(2));
    EXPECT_FALSE(queue.Empty());
    EXPECT_EQ(Drain(queue).size(), 2u);
    // Emptied sources are gone with their lists.
    EXPECT_TRUE(queue.Empty());
    // Source 2 was emptied by the drain above; pushing to it again must make the queue non-empty,
    // as for a source never seen before.
    queue.Push({3.0}, 3, Source(2));
    EXPECT_FALSE(queue.Empty());
}

TEST(Candidate_Queue, PopWithoutEntriesLeavesOutputsUntouched) {
    CCandidate_Queue queue(10);
    const GUID marker = Source(0xDEAD);
    // Each call sets up fresh outputs with recognizable values, so a failing Pop that clears or
    // partly fills any of the three is caught.
    auto expect_untouched = [&] {
        std::vector<double> values{1.5, 2.5};
        std::uint64_t generation = 77;
        GUID source = marker;
        EXPECT_FALSE(queue.Pop(values, generation, source));
        EXPECT_EQ(values, (std::vector<double>{1.5, 2.5}));
        EXPECT_EQ(generation, 77u);
        EXPECT_EQ(source, marker);
    };
    expect_untouched();  // no list at all
    queue.Push({9.0}, 1, Source(1));
    ASSERT_EQ(Drain(queue).size(), 1u);
    expect_untouched();  // an emptied list
}

// Covers both directions of copying: changing the pushed vector afterwards must not reach the
// stored entry, and Pop must replace the caller's 100 old elements instead of appending to them or
// overwriting just the first three.
TEST(Candidate_Queue, PopReplacesCallerVectorAndEntriesOwnTheirCopy) {
    CCandidate_Queue queue(10);
    std::vector<double> pushed{1.0, 2.0, 3.0};
    queue.Push(pushed, 42, Source(7));
    pushed.assign(5, -1.0);  // the queue holds its own copy

    std::vector<double> values(100, 9.0);
    std::uint64_t generation = 0;
    GUID source = Invalid_GUID;
    ASSERT_TRUE(queue.Pop(values, generation, source));
    EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(generation, 42u);
    EXPECT_EQ(source, Source(7));
}

TEST(Candidate_Queue, SetMaxQueueLenTrimsLowestAndRaisingKeepsMore) {
    CCandidate_Queue queue(10);
    for (std::uint64_t g = 1; g <= 10; ++g) queue.Push({1.0}, g, Source(1));
    for (std::uint64_t g = 1; g <= 2; ++g) queue.Push({1.0}, g, Source(2));

    // Lowering the bound trims lists that are already stored: source 1 goes from ten entries to 8,
    // 9 and 10, while source 2 with its two entries is under the bound and keeps both.
    queue.Set_Max_Queue_Len(3);
    std::map<std::uint32_t, std::vector<std::uint64_t>> per_source;
    for (const TTaken& t : Drain(queue)) per_source[t.mSource.Data1].push_back(t.mGeneration);
    EXPECT_EQ(per_source[1], (std::vector<std::uint64_t>{8, 9, 10}));
    EXPECT_EQ(per_source[2], (std::vector<std::uint64_t>{1, 2}));

    queue.Set_Max_Queue_Len(5);
    // Six pushes against the new bound of 5: generation 11 is the lowest and falls out when 16
    // arrives. The old bound of 3 would have left only 14 to 16.
    for (std::uint64_t g = 11; g <= 16; ++g) queue.Push({1.0}, g, Source(1));
    std::vector<std::uint64_t> gens;
    for (const TTaken& t : Drain(queue)) gens.push_back(t.mGeneration);
    EXPECT_EQ(gens, (std::vector<std::uint64_t>{12, 13, 14, 15, 16}));
}

// Round-robin take-out: k sources with entries are served once each in every
// k successive pops, in a fixed cycle; within a source lowest generation first.
class Candidate_Queue_Rotation : public ::testing::Test {
  protected:
    // No test of this fixture gives a source more than ten entries, so the bound drops nothing and
    // the pop counts below can be exact.
    CCandidate_Queue mQueue{10};

    // Pushes the generations in scrambled order so sorting is exercised too.
    void Fill(std::uint32_t source, std::vector<std::uint64_t> generations) {
        // The value repeats the generation, which lets Expect_Lowest_First notice values handed
        // out with the wrong generation.
        for (std::uint64_t g : generations)
            mQueue.Push({static_cast<double>(g)}, g, Source(source));
    }

    // Returns n elements even when a pop fails, because EXPECT_TRUE records the failure and goes
    // on; callers can therefore index the result. ASSERT is no option here, as it can't be used in
    // a function that returns a value.
    std::vector<TTaken> Pop_N(std::size_t n) {
        std::vector<TTaken> taken;
        for (std::size_t i = 0; i < n; ++i) {
            TTaken t{};
            EXPECT_TRUE(mQueue.Pop(t.mValues, t.mGeneration, t.mSource)) << "pop " << i;
            taken.push_back(std::move(t));
        }
        return taken;
    }

    static std::vector<std::uint32_t> Sources(const std::vector<TTaken>& taken) {
        std::vector<std::uint32_t> ids;
        for (const TTaken& t : taken) ids.push_back(t.mSource.Data1);
        return ids;
    }

    // Remembers the last generation seen per source and requires the next one to be strictly
    // higher. Entries of other sources in between don't matter, but a source must not be filled
    // with equal generations.
    static void Expect_Lowest_First(const std::vector<TTaken>& taken) {
        std::map<std::uint32_t, std::uint64_t> last;
        for (const TTaken& t : taken) {
            EXPECT_EQ(t.mValues, std::vector<double>{static_cast<double>(t.mGeneration)});
            // try_emplace leaves an existing entry alone, so on a later visit it->second is still
            // the previous generation to compare with.
            auto [it, first] = last.try_emplace(t.mSource.Data1, t.mGeneration);
            if (!first) {
                EXPECT_LT(it->second, t.mGeneration) << "source " << t.mSource.Data1;
                it->second = t.mGeneration;
            }
        }
    }
};

TEST_F(Candidate_Queue_Rotation, ThreeSourcesCycle) {
    Fill(1, {3, 1, 2});
    Fill(2, {12, 10, 11});
    Fill(3, {21, 22, 20});
    const std::vector<TTaken> taken = Pop_N(9);
    const std::vector<std::uint32_t> ids = Sources(taken);
    // The first three pops are compared as a set, since the test doesn't fix which source starts.
    // From then on each pop must repeat the source three places earlier, which fixes the cycle.
    EXPECT_EQ((std::set<std::uint32_t>(ids.begin(), ids.begin() + 3)),
              (std::set<std::uint32_t>{1, 2, 3}));
    for (std::size_t i = 3; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 3]) << "pop " << i;
    Expect_Lowest_First(taken);
    EXPECT_TRUE(mQueue.Empty());
}

TEST_F(Candidate_Queue_Rotation, DrySourceIsSkipped) {
    Fill(1, {1});
    Fill(2, {12, 10, 11});
    Fill(3, {21, 22, 20});
    // One entry of source 1 and three each of the others make seven pops. Source 1 is used up
    // within the first three, and the last four must alternate between 2 and 3.
    const std::vector<TTaken> taken = Pop_N(7);
    const std::vector<std::uint32_t> ids = Sources(taken);
    EXPECT_EQ((std::set<std::uint32_t>(ids.begin(), ids.begin() + 3)),
              (std::set<std::uint32_t>{1, 2, 3}));
    for (std::size_t i = 3; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], 1u) << "pop " << i;
        EXPECT_NE(ids[i], ids[i - 1]) << "pop " << i;
    }
    Expect_Lowest_First(taken);
    EXPECT_TRUE(mQueue.Empty());
}

TEST_F(Candidate_Queue_Rotation, NewSourceJoinsRotation) {
    Fill(1, {1, 2, 3, 4});
    Fill(2, {10, 11, 12, 13});
    std::vector<TTaken> taken = Pop_N(2);
    Fill(3, {22, 20, 21});
    // After two pops sources 1 and 2 hold three entries each, and source 3 arrives with three
    // more. That makes nine pops in full cycles of three, so the same period check as in
    // ThreeSourcesCycle applies.
    const std::vector<TTaken> rest = Pop_N(9);
    taken.insert(taken.end(), rest.begin(), rest.end());
    const std::vector<std::uint32_t> ids = Sources(rest);
    EXPECT_EQ((std::set<std::uint32_t>(ids.begin(), ids.begin() + 3)),
              (std::set<std::uint32_t>{1, 2, 3}));
    for (std::size_t i = 3; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 3]) << "pop " << i;
    // Checked over the two early pops and the rest together, so the order within a source must
    // also hold across the arrival of source 3.
    Expect_Lowest_First(taken);
    EXPECT_TRUE(mQueue.Empty());
}

TEST_F(Candidate_Queue_Rotation, LaterSourceIsNotStarvedByBusyOne) {
    Fill(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // One pop first, so that the rotation is already under way with source 1 alone; nine of its
    // entries are still waiting when source 2 brings its single one. Both must be served within
    // the next two pops.
    Pop_N(1);
    Fill(2, {100});
    const std::vector<std::uint32_t> ids = Sources(Pop_N(2));
    EXPECT_EQ((std::set<std::uint32_t>(ids.begin(), ids.end())), (std::set<std::uint32_t>{1, 2}));
}

TEST(Candidate_Queue, ZeroBoundIsAProgrammingError) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    // The threadsafe style runs the death test in a newly started copy of the test program instead
    // of only forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ CCandidate_Queue queue(0); }, "Maximum queue length must be greater than 0");
    EXPECT_DEATH(
        {
            CCandidate_Queue queue(1);
            queue.Set_Max_Queue_Len(0);
        },
        "Maximum queue length must be greater than 0");
#endif
}

// Producers push rising generations while a consumer takes entries out:
// nothing is lost or duplicated and each source comes out in rising order.
TEST(Candidate_Queue, ConcurrentPushAndPop) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint64_t kPer_Producer = 300;
    // The bound equals what one producer pushes, so nothing is dropped even if the consumer takes
    // no entry before all pushes are done.
    CCandidate_Queue queue(kPer_Producer);
    std::vector<std::thread> producers;
    for (std::uint32_t p = 1; p <= kProducers; ++p) {
        // p is captured by value because the loop goes on changing it while the threads run.
        producers.emplace_back([&queue, p] {
            for (std::uint64_t g = 1; g <= kPer_Producer; ++g) {
                // The values repeat source and generation, so the consumer can tell if the parts
                // of two entries were mixed.
                queue.Push({static_cast<double>(p), static_cast<double>(g)}, g, Source(p));
            }
        });
    }
    std::map<std::uint32_t, std::vector<std::uint64_t>> received;
    std::size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline turns a lost entry into a failed count below instead of an endless loop.
    while (total < kProducers * kPer_Producer && std::chrono::steady_clock::now() < deadline) {
        std::vector<double> values;
        std::uint64_t generation = 0;
        GUID source{};
        // An empty queue is normal while the producers are behind, so this is a retry and not a
        // failure.
        if (!queue.Pop(values, generation, source)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(values, (std::vector<double>{static_cast<double>(source.Data1),
                                               static_cast<double>(generation)}));
        received[source.Data1].push_back(generation);
        ++total;
    }
    // After the joins no push can follow, which makes the final Empty check meaningful.
    for (std::thread& t : producers) t.join();
    ASSERT_EQ(total, kProducers * kPer_Producer);
    const std::vector<std::uint64_t> all = [] {
        std::vector<std::uint64_t> r;
        for (std::uint64_t g = 1; g <= kPer_Producer; ++g) r.push_back(g);
        return r;
    }();
    // Equality with 1 to 300 in order rules out loss, duplicates and disorder at once.
    for (std::uint32_t p = 1; p <= kProducers; ++p) EXPECT_EQ(received[p], all) << "source " << p;
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
