// Misuse a caller may commit through the exported functions must not crash
// the process nor lose data silently.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorvel.h"

namespace {

namespace fs = std::filesystem;

// Settings with the loopback switch on, so that broadcasts fill the node's
// own queues without any peer.
class Loopback_Directory : public testing::Environment {
  public:
    void SetUp() override {
        mOld = fs::current_path();
        mDir = fs::temp_directory_path() / ("quorvel_misuse_test_" + std::to_string(::getpid()));
        fs::remove_all(mDir);
        fs::create_directories(mDir);
        std::ofstream(mDir / "quorvel.ini") << "[debug]\nloopback-candidates = true\n";
        fs::current_path(mDir);
    }
    void TearDown() override {
        fs::current_path(mOld);
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

  private:
    fs::path mOld;
    fs::path mDir;
};

const auto* const gDirectory = testing::AddGlobalTestEnvironment(new Loopback_Directory);

class ApiMisuse : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(quorvel_init(QUORVEL_LOG_NONE), QUORVEL_OK); }
    void TearDown() override { EXPECT_EQ(quorvel_deinit(), QUORVEL_OK); }
};

// A payload longer than a unit can carry is refused and goes nowhere, not
// even into the node's own queue; the largest one that fits goes through.
TEST_F(ApiMisuse, OversizePayloadIsRefused) {
    ASSERT_EQ(QUORVEL_MAX_PAYLOAD_LENGTH, 8185);
    const GUID source{0x42, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    std::vector<double> values(QUORVEL_MAX_PAYLOAD_LENGTH + 1, 1.5);
    bool waiting = true;
    EXPECT_EQ(quorvel_broadcast_candidate(values.data(), values.size(), 1, &source), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quorvel_broadcast_best(values.data(), values.size(), 1, &source), QUORVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quorvel_broadcast_candidate(values.data(), UINT64_MAX, 1, &source), QUORVEL_INVALID_ARGUMENT);
    ASSERT_EQ(quorvel_has_foreign_candidate(&waiting), QUORVEL_OK);
    EXPECT_FALSE(waiting);
    ASSERT_EQ(quorvel_has_foreign_best(&waiting), QUORVEL_OK);
    EXPECT_FALSE(waiting);

    EXPECT_EQ(quorvel_broadcast_best(values.data(), QUORVEL_MAX_PAYLOAD_LENGTH, 2, &source), QUORVEL_OK);
    std::uint64_t length = 0, generation = 0;
    GUID from{};
    ASSERT_EQ(quorvel_pop_foreign_best(nullptr, &length, &generation, &from), QUORVEL_OK);
    EXPECT_EQ(length, static_cast<std::uint64_t>(QUORVEL_MAX_PAYLOAD_LENGTH));
    EXPECT_EQ(generation, 2u);
}

}  // namespace
