// Wire encoding of single values: golden bytes, round trips, the bounds of
// every read and the readable limit of the bounded constructor.
#include "pdu/byte_serializer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// Each field holds different bytes, so a swapped field or a wrong byte order changes the encoding:
// Data1 0x01020304 must come out as 04 03 02 01.
const GUID Sample_GUID{
    0x01020304, 0x0506, 0x0708, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}};

// The 24-byte wire form of Sample_GUID, written out from the layout table.
const TBytes Sample_GUID_Bytes{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                               0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

// The serializer works on the caller's vector, so whatever `<<` wrote is already in `bytes` when
// it is returned.
template <typename T>
TBytes Encode(const T& value) {
    TBytes bytes;
    CByte_Serializer serializer(bytes);
    serializer << value;
    return bytes;
}

// The full text is compared so that all three numbers are pinned: the bytes the failing read
// needed, the readable size (the limit, where one is smaller than the vector) and the position
// where the data ran out.
std::string Message(std::size_t size, std::size_t buffer, std::size_t cursor) {
    return "Cannot read value of size " + std::to_string(size) + " from a buffer of size " +
           std::to_string(buffer) + " (cursor at " + std::to_string(cursor) + ")";
}

// Runs `read` and returns the exception's text; fails the test if nothing is raised.
template <typename TRead>
std::string Read_Failure(TRead read) {
    try {
        read();
    } catch (const pdu::serializer_exception& e) {
        return e.what();
    }
    // ADD_FAILURE rather than FAIL, which returns void and cannot be used in a function returning
    // a string. The test goes on, and the empty text then fails the caller's comparison as well.
    ADD_FAILURE() << "no pdu::serializer_exception raised";
    return {};
}

// Comparing with golden bytes before reading back matters: a write and a read that share the same
// mistake would still round-trip. The final cursor check shows that the read consumed exactly what
// was written.
template <typename T>
void Expect_Golden_And_Round_Trip(const T& value, const TBytes& golden) {
    TBytes bytes = Encode(value);
    EXPECT_EQ(bytes, golden);
    CByte_Serializer reader(bytes);
    T decoded{};
    reader >> decoded;
    EXPECT_EQ(decoded, value);
    EXPECT_EQ(reader.Get_Cursor(), golden.size());
}

TEST(Byte_Serializer, FixedWidthValuesEncodeLittleEndianAndReadBack) {
    Expect_Golden_And_Round_Trip(std::uint8_t{0xA5}, {0xA5});
    Expect_Golden_And_Round_Trip(true, {0x01});
    Expect_Golden_And_Round_Trip(false, {0x00});
    Expect_Golden_And_Round_Trip(std::uint16_t{0x0102}, {0x02, 0x01});
    Expect_Golden_And_Round_Trip(std::uint32_t{0x4449454D}, {0x4D, 0x45, 0x49, 0x44});
    Expect_Golden_And_Round_Trip(std::uint64_t{0x0102030405060708},
                                 {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    // In IEEE 754, 1.0 is 0x3FF0000000000000 and -2.5 is 0xC004000000000000, so in little-endian
    // order the two significant bytes come last.
    Expect_Golden_And_Round_Trip(1.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F});
    Expect_Golden_And_Round_Trip(-2.5, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0});
    Expect_Golden_And_Round_Trip(NOpcode::Finalize, {0x06});
    Expect_Golden_And_Round_Trip(NResponse_Code::Version_Mismatch, {0x01});
}

TEST(Byte_Serializer, BoolReadsBitZero) {
    const struct {
        std::uint8_t byte;
        bool value;
    } cases[] = {{0x00, false}, {0x01, true},  {0x02, false},
                 {0x03, true},  {0xFE, false}, {0xFF, true}};
    for (const auto& c : cases) {
        TBytes bytes{c.byte};
        CByte_Serializer reader(bytes);
        // Starts from the opposite of the expected value, so a read that leaves its target alone
        // fails. Bytes 0x02 and 0xFE are non-zero but have bit 0 clear, hence false.
        bool value = !c.value;
        reader >> value;
        EXPECT_EQ(value, c.value) << "byte " << int(c.byte);
    }
}

TEST(Byte_Serializer, EnumerationsTakeEveryByteValueUnchanged) {
    TBytes bytes{0xC8, 0x7F};
    CByte_Serializer reader(bytes);
    NOpcode opcode = NOpcode::Handshake;
    NResponse_Code code = NResponse_Code::OK;
    reader >> opcode >> code;
    EXPECT_EQ(static_cast<std::uint8_t>(opcode), 0xC8);
    EXPECT_EQ(static_cast<std::uint8_t>(code), 0x7F);
}

TEST(Byte_Serializer, ReadPastEndRaisesWithNumbersAndKeepsCursor) {
    TBytes bytes{0x01, 0x02, 0x03};
    CByte_Serializer reader(bytes);
    // A recognisable pattern shows that the failed read stored nothing, not even the three bytes
    // that were available.
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(Read_Failure([&] { reader >> value; }), Message(4, 3, 0));
    EXPECT_EQ(reader.Get_Cursor(), 0u);
    EXPECT_EQ(value, 0xDEADBEEFu);
}

// Two bytes plus one end exactly at size 3, which must still succeed; the next single byte is
// refused with the cursor at 3, and the cursor stays there.
TEST(Byte_Serializer, ReadingUpToTheLastByteSucceedsAndNothingMore) {
    TBytes bytes{0x01, 0x02, 0x03};
    CByte_Serializer reader(bytes);
    std::uint16_t first = 0;
    std::uint8_t second = 0;
    reader >> first >> second;
    EXPECT_EQ(first, 0x0201);
    EXPECT_EQ(second, 0x03);
    std::uint8_t extra = 0;
    EXPECT_EQ(Read_Failure([&] { reader >> extra; }), Message(1, 3, 3));
    EXPECT_EQ(reader.Get_Cursor(), 3u);
}

TEST(Byte_Serializer, ExceptionIsAStandardException) {
    TBytes bytes;
    CByte_Serializer reader(bytes);
    std::uint64_t value = 0;
    // Read_Failure catches the concrete type, so this test catches by the standard base class
    // itself to show that generic handlers get the same text.
    try {
        reader >> value;
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), Message(8, 0, 0));
    }
}

TEST(Byte_Serializer, VectorEncodesCountThenElements) {
    const std::vector<double> values{1.0, -2.5};
    Expect_Golden_And_Round_Trip(values, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  //
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0});
}

TEST(Byte_Serializer, EmptyVectorIsEightZeroBytesAndReadsBackEmpty) {
    TBytes bytes = Encode(std::vector<double>{});
    EXPECT_EQ(bytes, TBytes(8, 0x00));
    CByte_Serializer reader(bytes);
    // The destination starts non-empty, so a zero count has to clear it and not merely add
    // nothing.
    std::vector<double> values{4.0, 5.0};
    reader >> values;
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(reader.Get_Cursor(), 8u);
}

TEST(Byte_Serializer, VectorDestinationEndsWithExactlyTheReceivedElements) {
    TBytes bytes = Encode(std::vector<double>{7.0, 8.0});
    CByte_Serializer reader(bytes);
    std::vector<double> values{1.0, 2.0, 3.0, 4.0, 5.0};
    reader >> values;
    EXPECT_EQ(values, (std::vector<double>{7.0, 8.0}));
}

TEST(Byte_Serializer, HugeVectorCountRaisesBeforeReserving) {
    // The count claims 2^40 doubles, but only 16 bytes follow it. Two elements would fit, at 8 and
    // 16, so the message names the third, at 24, although the cursor itself stops at 8. Zero
    // capacity shows that no memory was requested on the strength of the count.
    TBytes bytes = Encode(std::uint64_t{1} << 40);
    bytes.resize(bytes.size() + 16, 0x00);
    CByte_Serializer reader(bytes);
    std::vector<double> values;
    EXPECT_EQ(Read_Failure([&] { reader >> values; }), Message(8, 24, 24));
    EXPECT_EQ(values.capacity(), 0u);
    EXPECT_EQ(reader.Get_Cursor(), 8u);  // the count stays consumed
}

TEST(Byte_Serializer, ShortVectorReportsTheFirstMissingElement) {
    // Count 3, two whole elements and half of a third.
    TBytes bytes = Encode(std::uint64_t{3});
    // Elements at 8 and 16 are whole; the one at 24 needs 8 bytes and finds 4. The destination
    // keeps its old content and does not receive the two good elements.
    bytes.resize(8 + 16 + 4, 0x00);
    CByte_Serializer reader(bytes);
    std::vector<double> values{9.0};
    EXPECT_EQ(Read_Failure([&] { reader >> values; }), Message(8, 28, 24));
    EXPECT_EQ(values, std::vector<double>{9.0});
}

TEST(Byte_Serializer, MaximalVectorCountDoesNotOverflowTheCheck) {
    // With 64-bit arithmetic, (2^64 - 1) * 8 wraps to 2^64 - 8, and adding the cursor of 8 gives
    // 0, which a plain "end <= size" comparison would accept.
    TBytes bytes = Encode(std::numeric_limits<std::uint64_t>::max());
    CByte_Serializer reader(bytes);
    std::vector<double> values;
    EXPECT_EQ(Read_Failure([&] { reader >> values; }), Message(8, 8, 8));
}

TEST(Byte_Serializer, SpanEncodesCountThenBytes) {
    const std::uint8_t raw[] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Encode(std::span<const std::uint8_t>(raw)),
              (TBytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
}

TEST(Byte_Serializer, SpanReadFillsTheDestinationWhateverTheStoredCount) {
    // The stored count is 99, yet the target's length of 3 decides: 8 count bytes and 3 data bytes
    // put the cursor at 11, and 0x04 stays unread.
    TBytes bytes{0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    CByte_Serializer reader(bytes);
    std::uint8_t target[3] = {};
    reader >> std::span<std::uint8_t>(target);
    EXPECT_EQ(TBytes(target, target + 3), (TBytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(reader.Get_Cursor(), 11u);
}

TEST(Byte_Serializer, GUIDTakes24BytesWithCountEight) {
    Expect_Golden_And_Round_Trip(Sample_GUID, Sample_GUID_Bytes);
}

TEST(Byte_Serializer, ReceivedGUIDWithOtherCountReadsData4FromBytes16To23) {
    TBytes bytes = Sample_GUID_Bytes;
    // Bytes 8 to 15 hold the count. Changing both its low and its high half must neither move
    // Data4 nor alter how much of it is read.
    bytes[8] = 0x05;
    bytes[12] = 0x77;
    CByte_Serializer reader(bytes);
    GUID decoded = Invalid_GUID;
    reader >> decoded;
    EXPECT_EQ(decoded, Sample_GUID);
    EXPECT_EQ(reader.Get_Cursor(), 24u);
}

TEST(Byte_Serializer, TruncatedGUIDKeepsTheFieldsReadBeforeTheFailure) {
    // Data1 to Data3 use 8 bytes, leaving 2 for the 8-byte count. Unlike a vector, a GUID is
    // filled field by field, so after an exception the target may be a mix of old and new.
    TBytes bytes(Sample_GUID_Bytes.begin(), Sample_GUID_Bytes.begin() + 10);
    CByte_Serializer reader(bytes);
    GUID decoded = Invalid_GUID;
    EXPECT_EQ(Read_Failure([&] { reader >> decoded; }), Message(8, 10, 8));
    EXPECT_EQ(decoded.Data1, Sample_GUID.Data1);
    EXPECT_EQ(decoded.Data2, Sample_GUID.Data2);
    EXPECT_EQ(decoded.Data3, Sample_GUID.Data3);
    EXPECT_EQ(reader.Get_Cursor(), 8u);
}

TEST(Byte_Serializer, WritesAppendAndLeaveTheCursor) {
    // Writes go to the end of the vector while reads start at the cursor, so the first read here
    // combines the original 0xFF with the first byte written, giving 0x02FF.
    TBytes bytes{0xFF};
    CByte_Serializer serializer(bytes);
    serializer << std::uint16_t{0x0102} << std::uint8_t{0x03} << true;
    EXPECT_EQ(bytes, (TBytes{0xFF, 0x02, 0x01, 0x03, 0x01}));
    EXPECT_EQ(serializer.Get_Cursor(), 0u);
    std::uint16_t first = 0;
    serializer >> first;
    EXPECT_EQ(first, 0x02FF);
}

TEST(Byte_Serializer, ChainedValuesRoundTripThroughOneVector) {
    TBytes bytes;
    CByte_Serializer writer(bytes);
    const std::vector<double> values{0.25, -1e300, 3.0};
    writer << std::uint8_t{9} << false << std::uint16_t{0xBEEF} << std::uint32_t{0xCAFEBABE}
           << std::uint64_t{0x1122334455667788} << 6.5 << NOpcode::Keepalive << NResponse_Code::OK
           << values << Sample_GUID;
    ASSERT_EQ(bytes.size(), 1u + 1 + 2 + 4 + 8 + 8 + 1 + 1 + (8 + 24) + 24);

    // The stream carries no type tags, so values must be read in the order and with the types they
    // were written.
    CByte_Serializer reader(bytes);
    std::uint8_t u8 = 0;
    bool flag = true;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    double real = 0;
    NOpcode opcode{};
    NResponse_Code code = NResponse_Code::Version_Mismatch;
    std::vector<double> decoded_values;
    GUID guid = Invalid_GUID;
    reader >> u8 >> flag >> u16 >> u32 >> u64 >> real >> opcode >> code >> decoded_values >> guid;
    EXPECT_EQ(u8, 9);
    EXPECT_FALSE(flag);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xCAFEBABEu);
    EXPECT_EQ(u64, 0x1122334455667788u);
    EXPECT_EQ(real, 6.5);
    EXPECT_EQ(opcode, NOpcode::Keepalive);
    EXPECT_EQ(code, NResponse_Code::OK);
    EXPECT_EQ(decoded_values, values);
    EXPECT_EQ(guid, Sample_GUID);
    EXPECT_EQ(reader.Get_Cursor(), bytes.size());
}

TEST(Byte_Serializer, LimitBoundsEveryRead) {
    TBytes bytes(16, 0x01);
    // Sixteen bytes exist, but the message must report 4, the limit, as the buffer size.
    CByte_Serializer reader(bytes, 4);
    std::uint32_t first = 0;
    reader >> first;
    EXPECT_EQ(first, 0x01010101u);
    std::uint8_t beyond = 0;
    EXPECT_EQ(Read_Failure([&] { reader >> beyond; }), Message(1, 4, 4));
    EXPECT_EQ(reader.Get_Cursor(), 4u);
}

TEST(Byte_Serializer, LimitBeyondTheVectorIsTheVectorSize) {
    // The smaller of limit and vector size applies: a limit of 100 over 2 bytes is reported as 2.
    TBytes bytes{0x01, 0x02};
    CByte_Serializer reader(bytes, 100);
    std::uint32_t value = 0;
    EXPECT_EQ(Read_Failure([&] { reader >> value; }), Message(4, 2, 0));
}

TEST(Byte_Serializer, LimitBoundsTheVectorCountCheck) {
    // The vector's bytes are all there, but behind the limit.
    TBytes bytes = Encode(std::vector<double>{1.0, 2.0});
    // The encoding takes 8 + 16 = 24 bytes. A limit of 16 leaves room for the count and one
    // element, so the second is the one missing, at 16.
    CByte_Serializer reader(bytes, 16);
    std::vector<double> values;
    EXPECT_EQ(Read_Failure([&] { reader >> values; }), Message(8, 16, 16));
    EXPECT_EQ(values.capacity(), 0u);
}

}  // namespace
