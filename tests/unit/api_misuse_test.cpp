// Misuse a caller may commit through the exported functions must not crash
// the process nor lose data silently: pops from several threads at once,
// payloads too long for any unit, null pointers to the support functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loopback_directory.h"
#include "quorvel.h"

namespace {

// Settings with the loopback switch on, so that broadcasts fill the node's
// own queues without any peer.
const auto* const gDirectory =
    testing::AddGlobalTestEnvironment(new test_support::Loopback_Directory("quorvel_misuse_test_"));

class Api_Misuse : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(quorvel_init(QUORVEL_LOG_NONE), QUORVEL_OK); }
    void TearDown() override { EXPECT_EQ(quorvel_deinit(), QUORVEL_OK); }
};

using TPop = int (*)(double*, uint64_t*, uint64_t*, GUID*);

// Payload number g of a broadcasting thread: 1 + g % 97 values, all equal
// to g, so that any copy shows whether it is whole and consistent.
std::vector<double> Pattern(std::uint64_t g) {
    return std::vector<double>(1 + g % 97, static_cast<double>(g));
}

// Eight threads broadcast (looped back into the queues) while two threads
// pop from the same queue: every successful copy is one whole payload.
TEST_F(Api_Misuse, ConcurrentPopsAreSafe) {
    struct TKind {
        const char* name;
        TPop pop;
        bool best;
    };
    for (const TKind& kind : {TKind{"candidate", quorvel_pop_foreign_candidate, false},
                              TKind{"best", quorvel_pop_foreign_best, true}}) {
        SCOPED_TRACE(kind.name);
        std::atomic<bool> stop{false};
        std::atomic<int> copies{0}, broken{0};
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                GUID source{0x1000 + t, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
                for (std::uint64_t g = 1; g <= 3000; ++g) {
                    std::vector<double> values = Pattern(g);
                    const int rc =
                        kind.best
                            ? quorvel_broadcast_best(values.data(), values.size(), g, &source)
                            : quorvel_broadcast_candidate(values.data(), values.size(), g, &source);
                    if (rc != QUORVEL_OK) ++broken;
                }
            });
        }
        for (int p = 0; p < 2; ++p) {
            threads.emplace_back([&] {
                std::vector<double> buffer;
                // Until the broadcasters are done and the queue is empty: on
                // a busy machine the broadcasters may finish before a popper
                // first runs, and what they left in the queue is still there
                // to be copied.
                for (;;) {
                    const bool last_round = stop;
                    std::uint64_t length = 0, generation = 0;
                    GUID source{};
                    if (kind.pop(nullptr, &length, &generation, &source) != QUORVEL_OK) {
                        if (last_round) break;
                        continue;
                    }
                    buffer.assign(length, -1.0);
                    std::uint64_t copy_length = length;
                    // Another thread may stage meanwhile: then the lengths
                    // may differ (7), or this call copies its payload.
                    if (kind.pop(buffer.data(), &copy_length, &generation, &source) != QUORVEL_OK)
                        continue;
                    ++copies;
                    if (buffer != Pattern(generation) || copy_length != buffer.size()) ++broken;
                }
            });
        }
        for (int t = 0; t < 8; ++t) threads[static_cast<std::size_t>(t)].join();
        stop = true;
        for (std::size_t t = 8; t < threads.size(); ++t) threads[t].join();
        EXPECT_EQ(broken, 0);
        EXPECT_GT(copies, 0);
        // Empty the queue for the next kind and test.
        std::uint64_t length = 0, generation = 0;
        GUID source{};
        while (kind.pop(nullptr, &length, &generation, &source) == QUORVEL_OK) {
        }
    }
}

// A payload longer than a unit can carry is refused and goes nowhere, not
// even into the node's own queue; the largest one that fits goes through.
TEST_F(Api_Misuse, OversizePayloadIsRefused) {
    ASSERT_EQ(QUORVEL_MAX_PAYLOAD_LENGTH, 8185);
    const GUID source{0x42, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    std::vector<double> values(QUORVEL_MAX_PAYLOAD_LENGTH + 1, 1.5);
    bool waiting = true;
    EXPECT_EQ(quorvel_broadcast_candidate(values.data(), values.size(), 1, &source),
              QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quorvel_broadcast_best(values.data(), values.size(), 1, &source),
              QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quorvel_broadcast_candidate(values.data(), UINT64_MAX, 1, &source),
              QUORVEL_INVALID_ARGUMENT);
    ASSERT_EQ(quorvel_has_foreign_candidate(&waiting), QUORVEL_OK);
    EXPECT_FALSE(waiting);
    ASSERT_EQ(quorvel_has_foreign_best(&waiting), QUORVEL_OK);
    EXPECT_FALSE(waiting);

    EXPECT_EQ(quorvel_broadcast_best(values.data(), QUORVEL_MAX_PAYLOAD_LENGTH, 2, &source),
              QUORVEL_OK);
    std::uint64_t length = 0, generation = 0;
    GUID from{};
    ASSERT_EQ(quorvel_pop_foreign_best(nullptr, &length, &generation, &from), QUORVEL_OK);
    EXPECT_EQ(length, static_cast<std::uint64_t>(QUORVEL_MAX_PAYLOAD_LENGTH));
    EXPECT_EQ(generation, 2u);
}

TEST(Support_Misuse, StringFromClsidRefusesNullPointers) {
    const GUID guid{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    wchar_t* untouched = reinterpret_cast<wchar_t*>(0x1);
    EXPECT_EQ(support_StringFromCLSID(nullptr, &untouched), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<wchar_t*>(0x1)) << "output written on failure";
    EXPECT_EQ(support_StringFromCLSID(&guid, nullptr), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(support_StringFromCLSID(nullptr, nullptr), QUORVEL_INVALID_ARGUMENT);
}

}  // namespace
