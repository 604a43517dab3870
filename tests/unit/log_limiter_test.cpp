// The rate limit of peer-caused log lines: per kind and address, per kind
// in all, windows of a second, and the count of what was held back.
#include "logger/log_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

using namespace std::chrono_literals;

struct TBurst {
    const char* mKind;
    int mAddresses;  // lines come from this many addresses in turn
    int mLines;
};

struct TLimit_Case {
    const char* mName;
    std::vector<TBurst> mBursts;        // all in one window
    std::vector<std::size_t> mWritten;  // per burst
};

void PrintTo(const TLimit_Case& c, std::ostream* os) { *os << c.mName; }

class Log_Limiter : public ::testing::TestWithParam<TLimit_Case> {};

TEST_P(Log_Limiter, WritesUpToTheBoundsAndCountsTheRest) {
    CLog_Limiter limiter;
    const auto start = CLog_Limiter::TClock::now();
    std::size_t held = 0;
    for (std::size_t b = 0; b < GetParam().mBursts.size(); ++b) {
        const TBurst& burst = GetParam().mBursts[b];
        std::size_t written = 0;
        for (int k = 0; k < burst.mLines; ++k) {
            const std::string address = "10.0.0." + std::to_string(k % burst.mAddresses);
            if (limiter.Allow(NDiagnostics_Level::Debug, burst.mKind, address, start + 1ms))
                ++written;
        }
        EXPECT_EQ(written, GetParam().mWritten[b]) << burst.mKind;
        held += static_cast<std::size_t>(burst.mLines) - written;
    }
    EXPECT_TRUE(limiter.Take_Suppressed(start + 500ms).empty())
        << "reported before the window ended";
    std::size_t reported = 0;
    for (const auto& suppressed : limiter.Take_Suppressed(start + 1500ms)) {
        EXPECT_EQ(suppressed.mLevel, NDiagnostics_Level::Debug);
        reported += suppressed.mCount;
    }
    EXPECT_EQ(reported, held);
    EXPECT_TRUE(limiter.Take_Suppressed(start + 1600ms).empty()) << "reported twice";
    // A new window writes again.
    EXPECT_TRUE(limiter.Allow(NDiagnostics_Level::Debug, "a", "10.0.0.0", start + 3s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Log_Limiter,
    ::testing::Values(
        TLimit_Case{"OneAddress", {{"a", 1, 100}}, {CLog_Limiter::Lines_Per_Address}},
        TLimit_Case{"ManyAddresses", {{"a", 100, 100}}, {CLog_Limiter::Lines_Per_Kind}},
        TLimit_Case{"KindsApart",
                    {{"a", 1, 20}, {"b", 1, 20}},
                    {CLog_Limiter::Lines_Per_Address, CLog_Limiter::Lines_Per_Address}},
        // One noisy address does not silence another: of the
        // second burst, the new address's line is written.
        TLimit_Case{
            "AddressesApart", {{"a", 1, 50}, {"a", 2, 2}}, {CLog_Limiter::Lines_Per_Address, 1}},
        TLimit_Case{"FewLinesAllWritten", {{"a", 3, 5}}, {5}}),
    [](const ::testing::TestParamInfo<TLimit_Case>& param_info) { return param_info.param.mName; });

}  // namespace
