// Protocol data units: golden wire bytes of every unit, round trips through
// header and payload, neutral decoding targets, decode failures and the
// bounded decoding of a unit inside a reused receive buffer.
#include "pdu/pdu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// The bytes within a field differ, so a field written in the wrong byte order cannot pass
// unnoticed.
const GUID Sample_GUID{
    0x01020304, 0x0506, 0x0708, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}};

// The first three fields are little-endian. Data4 is written as a counted array: an eight-byte
// count of 8, then its bytes in order, which makes 24 bytes in total instead of the 16 of the
// structure.
const TBytes Sample_GUID_Bytes{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                               0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

// Even an all-zero GUID carries the count 8 before Data4, so its encoding is not all zeros.
const TBytes Zero_GUID_Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Joins the parts of an expected encoding, so a test can list them field by field.
TBytes Concat(std::initializer_list<TBytes> parts) {
    TBytes all;
    for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Encodes one unit without a header in front. CPacket_Header is serializable too, so the same
// helper also yields the header's own bytes.
TBytes Payload_Of(pdu::ISerializable& unit) {
    TBytes bytes;
    CByte_Serializer serializer(bytes);
    EXPECT_TRUE(unit.Serialize(serializer));
    return bytes;
}

// Header and payload as the send path puts them on the stream.
TBytes Frame(pdu::ISerializable& unit) {
    // The payload is encoded first because the header in front of it has to state its size.
    TBytes payload = Payload_Of(unit);
    pdu::CPacket_Header header(static_cast<std::uint32_t>(payload.size()), unit.Get_Opcode());
    TBytes pdu_bytes = Payload_Of(header);
    pdu_bytes.insert(pdu_bytes.end(), payload.begin(), payload.end());
    return pdu_bytes;
}

// Decodes a framed unit the way the receive path does: header, then the unit
// from the byte after it, bounded by the PDU's own length. Returns the header.
pdu::CPacket_Header::THeader Unframe(TBytes& pdu_bytes, pdu::ISerializable& unit) {
    CByte_Serializer serializer(pdu_bytes, pdu_bytes.size());
    pdu::CPacket_Header header;
    EXPECT_TRUE(header.Deserialize(serializer));
    // The header must consume exactly its nine bytes, or the unit would start decoding at the
    // wrong place.
    EXPECT_EQ(serializer.Get_Cursor(), Header_Length);
    EXPECT_TRUE(unit.Deserialize(serializer));
    // The unit must use up the rest of the PDU. Bytes left over would mean that encoder and
    // decoder disagree about the layout.
    EXPECT_EQ(serializer.Get_Cursor(), pdu_bytes.size());
    return header.Get_Header();
}

// Builds the exact text expected from a failed read. The buffer size in it is the limit given to
// the serializer, which can be smaller than the vector: see the 65 expected within a 65536-byte
// buffer below.
std::string Message(std::size_t size, std::size_t buffer, std::size_t cursor) {
    return "Cannot read value of size " + std::to_string(size) + " from a buffer of size " +
           std::to_string(buffer) + " (cursor at " + std::to_string(cursor) + ")";
}

// Returns the text of the exception that decoding raises. The cursor is reported only when that
// exception comes, and shows where the serializer stopped; exceptions of other types pass through
// to the test framework.
std::string Decode_Failure(TBytes& bytes, std::size_t limit, pdu::ISerializable& unit,
                           std::size_t* cursor = nullptr) {
    CByte_Serializer serializer(bytes, limit);
    try {
        unit.Deserialize(serializer);
    } catch (const pdu::serializer_exception& e) {
        if (cursor) *cursor = serializer.Get_Cursor();
        return e.what();
    }
    // Decoding that succeeds is recorded as a failure here, and the empty text then also fails the
    // caller's comparison.
    ADD_FAILURE() << "no pdu::serializer_exception raised";
    return {};
}

// Pins the values that both ends of a connection must agree on, so that changing one is a
// deliberate act. The header's nine bytes are four of magic, four of payload size and one of
// opcode, which is why the opcode enumeration must stay one byte wide.
TEST(Pdu_Format, Constants) {
    EXPECT_EQ(Header_Magic, 0x4449454Du);
    EXPECT_EQ(Protocol_Version, 1);
    EXPECT_EQ(Header_Length, 9u);
    EXPECT_EQ(Max_PDU_Size, 65535u);
    EXPECT_EQ(Receive_Buffer_Size, 65536u);
    EXPECT_EQ(sizeof(NOpcode), 1u);
    EXPECT_EQ(sizeof(NResponse_Code), 1u);
}

TEST(Packet_Header, DefaultHeaderEncodesMagicZeroSizeAndHeaderOpcode) {
    pdu::CPacket_Header header;
    EXPECT_EQ(header.Get_Header().mMagic, Header_Magic);
    EXPECT_EQ(header.Get_Header().mPayload_Size, 0u);
    EXPECT_EQ(header.Get_Header().mOpcode, NOpcode::Packet_Header);
    EXPECT_EQ(header.Get_Opcode(), NOpcode::Packet_Header);
    // The magic 0x4449454D goes out lowest byte first, as 4D 45 49 44.
    EXPECT_EQ(Payload_Of(header), (TBytes{0x4D, 0x45, 0x49, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// Two opcodes meet in a header: the one it carries for the unit that follows, here 4, and its own,
// which Get_Opcode returns. Taking the second for the first would frame a unit wrongly.
TEST(Packet_Header, SizedHeaderEncodesSizeAndOpcodeButReportsItsOwnOpcode) {
    pdu::CPacket_Header header(0x00010203, NOpcode::Best_Solution);
    EXPECT_EQ(header.Get_Opcode(), NOpcode::Packet_Header);
    EXPECT_EQ(Payload_Of(header), (TBytes{0x4D, 0x45, 0x49, 0x44, 0x03, 0x02, 0x01, 0x00, 0x04}));
}

// Decoding accepts a magic other than Header_Magic and an opcode that none of the units here has.
// Whoever decodes a header must therefore compare these fields before relying on them.
TEST(Packet_Header, DecodingTakesMagicAndOpcodeAsReceived) {
    TBytes bytes{0x01, 0x02, 0x03, 0x04, 0x10, 0x00, 0x00, 0x00, 0xEE};
    CByte_Serializer serializer(bytes);
    pdu::CPacket_Header header;
    header.Deserialize(serializer);
    EXPECT_EQ(header.Get_Header().mMagic, 0x04030201u);
    EXPECT_EQ(header.Get_Header().mPayload_Size, 16u);
    EXPECT_EQ(static_cast<std::uint8_t>(header.Get_Header().mOpcode), 0xEE);
}

// The payload is a four-byte sequence number and a one-byte response flag, hence size 5; the
// opcode of a keepalive happens to be 5 as well.
TEST(Keepalive, RequestSevenOnTheStream) {
    pdu::CKeepalive request(7, false);
    EXPECT_EQ(Frame(request), (TBytes{0x4D, 0x45, 0x49, 0x44, 0x05, 0x00, 0x00, 0x00, 0x05,  //
                                      0x07, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Keepalive, ReplyPayload) {
    pdu::CKeepalive reply(0x01020304, true);
    EXPECT_EQ(Payload_Of(reply), (TBytes{0x04, 0x03, 0x02, 0x01, 0x01}));
}

// Two bytes of version and 24 of GUID give 26, and the nine-byte header brings the framed unit to
// 35.
TEST(Handshake, DefaultWithGUIDIsVersionOneThenTheGUID) {
    pdu::CHandshake handshake;
    handshake.Set_GUID(Sample_GUID);
    const TBytes payload = Payload_Of(handshake);
    EXPECT_EQ(payload.size(), 26u);
    EXPECT_EQ(payload, Concat({{0x01, 0x00}, Sample_GUID_Bytes}));
    EXPECT_EQ(Frame(handshake).size(), 35u);
}

// The response code takes one byte where the handshake has a two-byte version, so the unit is one
// byte shorter: 25 of payload, 34 framed.
TEST(Handshake_Reply, OKCarriesTheGUID) {
    pdu::CHandshake_Reply reply(NResponse_Code::OK);
    reply.Set_GUID(Sample_GUID);
    EXPECT_EQ(Payload_Of(reply), Concat({{0x00}, Sample_GUID_Bytes}));
    EXPECT_EQ(Frame(reply).size(), 34u);
}

// The GUID is never set here, yet it is still written: a refusal has the same length as an
// acceptance, and a reader need not branch on the code.
TEST(Handshake_Reply, RefusalCarriesTheAllZeroGUID) {
    pdu::CHandshake_Reply reply(NResponse_Code::Version_Mismatch);
    EXPECT_EQ(Payload_Of(reply), Concat({{0x01}, Zero_GUID_Bytes}));
}

TEST(Finalize, FlagIsOneByte) {
    pdu::CFinalize finalize(true);
    EXPECT_EQ(Frame(finalize),
              (TBytes{0x4D, 0x45, 0x49, 0x44, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01}));
}

TEST(Finalize, ZeroByteDecodesAsFalse) {
    TBytes bytes{0x00};
    CByte_Serializer serializer(bytes);
    // A default finalize unit encodes as 1, so the zero found after decoding can only come from
    // the received byte.
    pdu::CFinalize finalize;
    EXPECT_TRUE(finalize.Deserialize(serializer));
    EXPECT_EQ(Payload_Of(finalize), TBytes{0x00});  // re-encoding shows the decoded flag
}

// The candidate units share one layout; each case runs for both classes.
template <typename TUnit>
class Candidate_Unit : public ::testing::Test {};
using TCandidate_Units = ::testing::Types<pdu::CIntermediate_Candidate, pdu::CBest_Solution>;
// Repeats the tests below for both classes, so a change to the layout of one alone shows up as a
// failure of that type only.
TYPED_TEST_SUITE(Candidate_Unit, TCandidate_Units);

// Eight bytes of generation, eight of count, three values of eight and 24 of GUID make 64, which
// is the 0x40 in the header's size field.
TYPED_TEST(Candidate_Unit, Three_Values_Give_64_Payload_Bytes) {
    TypeParam unit(0x0102030405060708, std::vector<double>{1.0, -2.5, 0.0}, Sample_GUID);
    const TBytes payload = Payload_Of(unit);
    // Integers and IEEE 754 doubles alike are little-endian: 1.0 is 3FF0000000000000 in
    // hexadecimal and so ends in F0 3F.
    const TBytes golden = Concat({{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
                                  {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F},
                                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0},
                                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                  Sample_GUID_Bytes});
    EXPECT_EQ(payload.size(), 64u);
    EXPECT_EQ(payload, golden);

    const TBytes pdu_bytes = Frame(unit);
    EXPECT_EQ(pdu_bytes.size(), 73u);
    // The opcode is the one header byte that differs between the two classes, so it is taken from
    // the unit.
    const auto opcode = static_cast<std::uint8_t>(unit.Get_Opcode());
    EXPECT_EQ(TBytes(pdu_bytes.begin(), pdu_bytes.begin() + 9),
              (TBytes{0x4D, 0x45, 0x49, 0x44, 0x40, 0x00, 0x00, 0x00, opcode}));
}

TYPED_TEST(Candidate_Unit, No_Values_Give_40_Bytes_And_Decode_Empty) {
    TypeParam unit(5, std::vector<double>{}, Sample_GUID);
    TBytes pdu_bytes = Frame(unit);
    EXPECT_EQ(pdu_bytes.size(), Header_Length + 40);
    // The target starts out with other contents, so the test also proves that decoding a count of
    // zero clears old values instead of leaving them.
    TypeParam decoded(9, std::vector<double>{1.0}, Invalid_GUID);
    Unframe(pdu_bytes, decoded);
    EXPECT_TRUE(decoded.Get_Candidate().empty());
    EXPECT_EQ(decoded.Get_Generation(), 5u);
    EXPECT_EQ(decoded.Get_Source_GUID(), Sample_GUID);
}

// Apart from the values a PDU needs 9 + 8 + 8 + 24 = 49 bytes. With 8185 values it has 49 + 65480
// = 65529 bytes; one more gives 65537, past the limit of 65535. Encoding itself does not stop at
// the limit, as the second case shows.
TYPED_TEST(Candidate_Unit, Largest_PDU_Within_The_Maximum_Has_8185_Values) {
    const struct {
        std::size_t values;
        std::size_t pdu_size;
        bool fits;
    } cases[] = {{8185, 65529, true}, {8186, 65537, false}};
    for (const auto& c : cases) {
        TypeParam unit(1, std::vector<double>(c.values, 0.5), Sample_GUID);
        const std::size_t size = Frame(unit).size();
        EXPECT_EQ(size, c.pdu_size);
        EXPECT_EQ(size <= Max_PDU_Size, c.fits) << c.values << " values";
    }
}

TYPED_TEST(Candidate_Unit, Copying_And_Moving_Constructors_Hold_The_Values) {
    std::vector<double> values{1.5, 2.5};
    TypeParam copied(3, values, Sample_GUID);
    EXPECT_EQ(values.size(), 2u);  // the caller's vector is left alone
    EXPECT_EQ(copied.Get_Candidate(), values);

    // The address is noted before the move, since afterwards the vector no longer owns that
    // storage.
    const double* storage = values.data();
    TypeParam moved(3, std::move(values), Sample_GUID);
    EXPECT_EQ(moved.Get_Candidate().data(), storage);  // taken over, not copied
    EXPECT_EQ(moved.Get_Candidate(), copied.Get_Candidate());
    EXPECT_EQ(moved.Get_Generation(), 3u);
    EXPECT_EQ(moved.Get_Source_GUID(), Sample_GUID);
}

// Uses extremes: the largest 64-bit generation and a value below the smallest normal double, which
// a decoder working through a narrower type would alter.
TYPED_TEST(Candidate_Unit, Round_Trip) {
    TypeParam unit(0xFFFFFFFFFFFFFFFF, std::vector<double>{-0.0, 1e-308, 3.25}, Sample_GUID);
    TBytes pdu_bytes = Frame(unit);
    TypeParam decoded;
    const auto header = Unframe(pdu_bytes, decoded);
    EXPECT_EQ(header.mOpcode, unit.Get_Opcode());
    // The size in the header counts the payload alone, not the header in front of it.
    EXPECT_EQ(header.mPayload_Size, pdu_bytes.size() - Header_Length);
    EXPECT_EQ(decoded.Get_Generation(), unit.Get_Generation());
    EXPECT_EQ(decoded.Get_Candidate(), unit.Get_Candidate());
    EXPECT_EQ(decoded.Get_Source_GUID(), Sample_GUID);
}

// A failure part way through does not roll back the unit: generation and values read before it
// stay in the target. A caller that catches the exception must not take the unit for complete.
TYPED_TEST(Candidate_Unit, Truncated_Before_The_GUID_Keeps_Received_Fields_And_Neutral_Source) {
    TypeParam unit(11, std::vector<double>{2.0}, Sample_GUID);
    TBytes payload = Payload_Of(unit);
    payload.resize(8 + 8 + 8 + 3);  // generation, count, one value, 3 bytes of the GUID
    TypeParam decoded;
    std::size_t cursor = 0;
    // The GUID begins at 8 + 8 + 8 = 24 with a four-byte field, and only three of the 27 bytes are
    // left.
    EXPECT_EQ(Decode_Failure(payload, payload.size(), decoded, &cursor), Message(4, 27, 24));
    EXPECT_EQ(cursor, 24u);
    EXPECT_EQ(decoded.Get_Generation(), 11u);
    EXPECT_EQ(decoded.Get_Candidate(), std::vector<double>{2.0});
    EXPECT_EQ(decoded.Get_Source_GUID(), Invalid_GUID);
}

// A unit decoded from a reused receive buffer must not borrow the stale bytes
// of an earlier, longer unit that still lie behind it.
TYPED_TEST(Candidate_Unit, Count_Beyond_Its_Own_Bytes_Raises_Within_A_Larger_Buffer) {
    // Stands for the buffer that successive units are received into. The earlier unit fills 9 + 40
    // + 800 = 849 bytes of it, and the later one overwrites only the first 65.
    TBytes receive_buffer(Receive_Buffer_Size, 0x00);
    TypeParam earlier(1, std::vector<double>(100, 4.0), Sample_GUID);
    const TBytes stale = Frame(earlier);
    std::copy(stale.begin(), stale.end(), receive_buffer.begin());

    // A unit with two values whose count field claims six.
    TypeParam current(2, std::vector<double>{1.0, 2.0}, Sample_GUID);
    const TBytes fresh = Frame(current);
    std::copy(fresh.begin(), fresh.end(), receive_buffer.begin());
    // The count follows header and generation, at offset 17. It is little-endian, so changing its
    // lowest byte turns 2 into 6.
    receive_buffer[Header_Length + 8] = 6;
    const std::size_t unit_end = fresh.size();  // 9 + 8 + 8 + 16 + 24 = 65
    ASSERT_EQ(unit_end, 65u);

    {  // Unbounded, the decoder would read stale bytes as values.
        // Six values reach from offset 25 to 73: two real ones, three made from the unit's own
        // GUID and one from the stale bytes. The GUID is then read from stale bytes too, and
        // nothing raises.
        CByte_Serializer serializer(receive_buffer);
        pdu::CPacket_Header header;
        header.Deserialize(serializer);
        TypeParam decoded;
        EXPECT_NO_THROW(decoded.Deserialize(serializer));
        EXPECT_EQ(decoded.Get_Candidate().size(), 6u);
    }

    // The same bytes, but with the limit set at the end of the unit, so the false count is caught.
    CByte_Serializer serializer(receive_buffer, unit_end);
    pdu::CPacket_Header header;
    header.Deserialize(serializer);
    TypeParam decoded;
    try {
        decoded.Deserialize(serializer);
        FAIL() << "no pdu::serializer_exception raised";
    } catch (const pdu::serializer_exception& e) {
        // After header, generation and count the cursor is 25; five whole
        // values fit in the 40 remaining bytes, so the sixth is missing.
        EXPECT_EQ(std::string(e.what()), Message(8, 65, 65));
    }
    // The message names 65, where the missing value would start, while the cursor stays at 25, the
    // start of the values. An array is taken whole or not at all, so the target remains empty.
    EXPECT_EQ(serializer.Get_Cursor(), 25u);
    EXPECT_TRUE(decoded.Get_Candidate().empty());
}

// The numeric values are checked beside the names because the number is what travels: reordering
// the enumeration would compile and still break the exchange with a peer.
TEST(Units, Opcodes) {
    pdu::CHandshake handshake;
    pdu::CHandshake_Reply reply;
    pdu::CKeepalive keepalive;
    pdu::CIntermediate_Candidate candidate;
    pdu::CBest_Solution best;
    pdu::CFinalize finalize;
    const struct {
        pdu::ISerializable* unit;
        NOpcode opcode;
        std::uint8_t value;
    } cases[] = {{&handshake, NOpcode::Handshake, 1},
                 {&reply, NOpcode::Handshake_Reply, 2},
                 {&candidate, NOpcode::Intermediate_Candidate, 3},
                 {&best, NOpcode::Best_Solution, 4},
                 {&keepalive, NOpcode::Keepalive, 5},
                 {&finalize, NOpcode::Finalize, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.unit->Get_Opcode(), c.opcode);
        EXPECT_EQ(static_cast<std::uint8_t>(c.unit->Get_Opcode()), c.value);
    }
}

// Pins the names in the mangled form of the Itanium C++ ABI, where a length precedes a name: 3pdu,
// then 10CHandshake. Renaming a class or moving it to another namespace changes its string.
TEST(Units, RawTypeNamesOfTheDynamicTypes) {
    pdu::CHandshake handshake;
    pdu::CHandshake_Reply reply;
    pdu::CKeepalive keepalive;
    pdu::CIntermediate_Candidate candidate;
    pdu::CBest_Solution best;
    pdu::CFinalize finalize;
    const struct {
        pdu::ISerializable* unit;
        const char* name;
    } cases[] = {
        {&handshake, "N3pdu10CHandshakeE"}, {&reply, "N3pdu16CHandshake_ReplyE"},
        {&keepalive, "N3pdu10CKeepaliveE"}, {&candidate, "N3pdu23CIntermediate_CandidateE"},
        {&best, "N3pdu14CBest_SolutionE"},  {&finalize, "N3pdu9CFinalizeE"}};
    // The pointer is dereferenced so that typeid looks up the dynamic type; applied to the pointer
    // itself it would give the same name for all the units.
    for (const auto& c : cases) EXPECT_STREQ(typeid(*c.unit).name(), c.name);
}

// Fixes what a default-constructed unit holds. Other tests rely on it: after a failed decoding,
// the fields that were not reached are expected to have these values still.
TEST(Units, NeutralDecodingTargets) {
    pdu::CHandshake handshake;
    EXPECT_EQ(handshake.Get_Protocol_Version(), Protocol_Version);
    EXPECT_EQ(handshake.Get_GUID(), Invalid_GUID);

    pdu::CHandshake_Reply reply;
    EXPECT_EQ(reply.Get_Response_Code(), NResponse_Code::OK);
    EXPECT_EQ(reply.Get_GUID(), Invalid_GUID);

    pdu::CKeepalive keepalive;
    EXPECT_EQ(keepalive.Get_Sequence_No(), 0u);
    EXPECT_FALSE(keepalive.Is_Response());

    pdu::CIntermediate_Candidate candidate;
    EXPECT_EQ(candidate.Get_Generation(), 0u);
    EXPECT_TRUE(candidate.Get_Candidate().empty());
    EXPECT_EQ(candidate.Get_Source_GUID(), Invalid_GUID);

    pdu::CFinalize finalize;
    // The finalize flag is read through its encoding, and its default is true, unlike the false of
    // a keepalive's response flag.
    EXPECT_EQ(Payload_Of(finalize), TBytes{0x01});
}

// Version 2 differs from Protocol_Version, and decoding still succeeds. Refusing a peer over its
// version is thus a decision for the code that receives the unit.
TEST(Units, HandshakeRoundTripTakesTheVersionAsReceived) {
    TBytes payload = Concat({{0x02, 0x00}, Sample_GUID_Bytes});
    CByte_Serializer serializer(payload);
    pdu::CHandshake decoded;
    EXPECT_TRUE(decoded.Deserialize(serializer));
    EXPECT_EQ(decoded.Get_Protocol_Version(), 2);
    EXPECT_EQ(decoded.Get_GUID(), Sample_GUID);

    pdu::CHandshake handshake;
    handshake.Set_GUID(Sample_GUID);
    TBytes pdu_bytes = Frame(handshake);
    pdu::CHandshake again;
    EXPECT_EQ(Unframe(pdu_bytes, again).mOpcode, NOpcode::Handshake);
    EXPECT_EQ(again.Get_Protocol_Version(), 1);
    EXPECT_EQ(again.Get_GUID(), Sample_GUID);
}

// Code 7 is neither of the two codes named here, but it must survive the round trip unchanged:
// decoding casts no judgement on it, so a receiver has to be ready for values it does not know.
TEST(Units, HandshakeReplyRoundTripTakesTheCodeAsReceived) {
    const struct {
        NResponse_Code code;
        const GUID& guid;
    } cases[] = {{NResponse_Code::OK, Sample_GUID},
                 {NResponse_Code::Version_Mismatch, Invalid_GUID},
                 {static_cast<NResponse_Code>(7), Sample_GUID}};
    for (const auto& c : cases) {
        pdu::CHandshake_Reply reply(c.code);
        reply.Set_GUID(c.guid);
        TBytes pdu_bytes = Frame(reply);
        pdu::CHandshake_Reply decoded;
        EXPECT_EQ(Unframe(pdu_bytes, decoded).mOpcode, NOpcode::Handshake_Reply);
        EXPECT_EQ(decoded.Get_Response_Code(), c.code);
        EXPECT_EQ(decoded.Get_GUID(), c.guid);
    }
}

// The largest sequence number fills all four bytes, so a lost or sign-extended byte would show.
TEST(Units, KeepaliveAndFinalizeRoundTrip) {
    for (bool response : {false, true}) {
        pdu::CKeepalive keepalive(0xFFFFFFFF, response);
        TBytes pdu_bytes = Frame(keepalive);
        pdu::CKeepalive decoded;
        EXPECT_EQ(Unframe(pdu_bytes, decoded).mPayload_Size, 5u);
        EXPECT_EQ(decoded.Get_Sequence_No(), 0xFFFFFFFFu);
        EXPECT_EQ(decoded.Is_Response(), response);
    }
    for (bool flag : {false, true}) {
        pdu::CFinalize finalize(flag);
        TBytes pdu_bytes = Frame(finalize);
        // Starting from the opposite flag makes sure that the result comes from the decoding and
        // not from the constructor.
        pdu::CFinalize decoded(!flag);
        EXPECT_EQ(Unframe(pdu_bytes, decoded).mOpcode, NOpcode::Finalize);
        EXPECT_EQ(Payload_Of(decoded), TBytes{static_cast<std::uint8_t>(flag)});
    }
}

// With four bytes the sequence number is complete and the flag is missing. The number is kept as
// 7, and the cursor stays at 4, where the flag would have been.
TEST(Units, KeepaliveWithoutItsFlagRaisesWhileReadingTheFlag) {
    TBytes payload{0x07, 0x00, 0x00, 0x00};
    pdu::CKeepalive decoded;
    std::size_t cursor = 0;
    EXPECT_EQ(Decode_Failure(payload, payload.size(), decoded, &cursor), Message(1, 4, 4));
    EXPECT_EQ(cursor, 4u);
    EXPECT_EQ(decoded.Get_Sequence_No(), 7u);
    EXPECT_FALSE(decoded.Is_Response());
}

// Cuts payloads inside different fields. A handshake cut to 25 bytes has 2 of version, 8 of
// leading GUID fields, 8 of count and 7 of Data4, so the last single byte is missing. A reply cut
// to 12 has only 3 of the 8 count bytes that start at 9.
TEST(Units, TruncatedPayloadsRaiseWithExactNumbers) {
    pdu::CHandshake handshake;
    handshake.Set_GUID(Sample_GUID);
    pdu::CHandshake_Reply reply(NResponse_Code::OK);
    reply.Set_GUID(Sample_GUID);
    pdu::CFinalize finalize;
    pdu::CPacket_Header header(3, NOpcode::Keepalive);

    pdu::CHandshake handshake_target;
    pdu::CHandshake_Reply reply_target;
    pdu::CFinalize finalize_target;
    pdu::CPacket_Header header_target;
    const struct {
        pdu::ISerializable* source;
        pdu::ISerializable* target;
        std::size_t keep;  // bytes of the payload left
        std::string message;
        std::size_t cursor;
    } cases[] = {
        {&handshake, &handshake_target, 1, Message(2, 1, 0), 0},
        {&handshake, &handshake_target, 25, Message(1, 25, 25), 25},  // last Data4 byte
        {&reply, &reply_target, 0, Message(1, 0, 0), 0},
        {&reply, &reply_target, 12, Message(8, 12, 9), 9},  // the Data4 count
        {&finalize, &finalize_target, 0, Message(1, 0, 0), 0},
        {&header, &header_target, 8, Message(1, 8, 8), 8},
    };
    for (const auto& c : cases) {
        TBytes payload = Payload_Of(*c.source);
        payload.resize(c.keep);
        // No case expects 99, so a cursor that was never reported cannot pass as a match.
        std::size_t cursor = 99;
        EXPECT_EQ(Decode_Failure(payload, payload.size(), *c.target, &cursor), c.message);
        EXPECT_EQ(cursor, c.cursor) << c.message;
    }
}

// Deserialize reads its five bytes and leaves the other two unread without raising. A caller that
// wants the payload used up exactly has to compare the cursor with the length itself, as Unframe
// does.
TEST(Units, BytesAfterTheUnitAreIgnored) {
    pdu::CKeepalive keepalive(3, true);
    TBytes payload = Payload_Of(keepalive);
    payload.insert(payload.end(), {0xAB, 0xCD});
    CByte_Serializer serializer(payload);
    pdu::CKeepalive decoded;
    EXPECT_TRUE(decoded.Deserialize(serializer));
    EXPECT_EQ(decoded.Get_Sequence_No(), 3u);
    EXPECT_EQ(serializer.Get_Cursor(), 5u);
}

}  // namespace
