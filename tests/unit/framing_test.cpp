// A broadcast sends candidate units in pieces, with the values written
// straight from the unit; the bytes must be exactly those of the generic
// encoder.
#include "pdu/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "joined_unit.h"
#include "logger/logger.h"
#include "pdu/pdu.h"

namespace {

using test_support::Joined;

template <typename TUnit>
void Expect_Same_Bytes(std::size_t count) {
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = -1.5 * static_cast<double>(i) + 0.25;
    const GUID source{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    TUnit unit(0x1122334455667788ULL, values, source);

    pdu::TEncoded_Unit generic;
    ASSERT_TRUE(pdu::Encode(unit, generic));
    pdu::TEncoded_Unit pieces;
    pdu::Encode_Values_Unit(unit.Get_Generation(), unit.Get_Candidate(), unit.Get_Source_GUID(),
                            unit.Get_Opcode(), pieces);
    EXPECT_EQ(Joined(pieces), Joined(generic)) << count << " values";
    EXPECT_EQ(pieces.Size(), 9 + 40 + 8 * count);
    EXPECT_EQ(Peek_Payload_Size(generic.mHead.data()), 40 + 8 * count);

    // Every split point of a continued write yields the rest of the bytes.
    const std::vector<std::uint8_t> all = Joined(generic);
    for (std::size_t done : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{25},
                             all.size() - 24, all.size() - 1}) {
        if (done >= all.size()) continue;
        iovec parts[3];
        const int n = pieces.Remaining(done, parts);
        std::vector<std::uint8_t> rest;
        for (int i = 0; i < n; ++i) {
            const auto* base = static_cast<const std::uint8_t*>(parts[i].iov_base);
            rest.insert(rest.end(), base, base + parts[i].iov_len);
        }
        EXPECT_EQ(rest, std::vector<std::uint8_t>(all.begin() + static_cast<long>(done), all.end()))
            << "after " << done << " bytes";
    }
}

class Framing : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override { CLogger::Initialize(NDiagnostics_Level::None); }
    void TearDown() override { CLogger::Deinitialize(); }
};

TEST_P(Framing, CandidatePiecesMatchTheGenericEncoding) {
    Expect_Same_Bytes<pdu::CIntermediate_Candidate>(GetParam());
    Expect_Same_Bytes<pdu::CBest_Solution>(GetParam());
}

// 249 values are the largest unit kept whole in one piece, 250 the smallest
// sent in three.
INSTANTIATE_TEST_SUITE_P(Value_Counts, Framing, ::testing::Values(0, 1, 3, 249, 250, 1024, 8185));

}  // namespace
