/*
 * Converts each unit's fields to payload bytes and back through a CByte_Serializer. A unit writes
 * only its payload; its size and Get_Opcode value go into a separately built CPacket_Header that
 * precedes it on the stream. The Serialize and Deserialize of a unit must list the same fields in
 * the same order, since the bytes carry no field tags. The two value-carrying units share one
 * layout through CCandidate_Payload and differ only in opcode.
 */
#include "pdu/pdu.h"

#include <utility>

namespace pdu {

// --- Packet header -----------------------------------------------------------

CPacket_Header::CPacket_Header() : CPacket_Header(0, NOpcode::Packet_Header) {}

// `payload_size` excludes the header's own 9 bytes, and `opcode` is that of the unit that follows.
CPacket_Header::CPacket_Header(std::uint32_t payload_size, NOpcode opcode)
    : mHeader{Header_Magic, payload_size, opcode} {}

// The size must stay second, at offset 4, because Peek_Payload_Size reads it there before anything
// is decoded. A candidate of 1000 values has a payload of 16 + 8000 + 24 = 8040 bytes, so bytes 4
// to 7 are 68 1F 00 00.
bool CPacket_Header::Serialize(CByte_Serializer& serializer) {
    serializer << mHeader.mMagic << mHeader.mPayload_Size << mHeader.mOpcode;
    return true;
}

bool CPacket_Header::Deserialize(CByte_Serializer& serializer) {
    serializer >> mHeader.mMagic >> mHeader.mPayload_Size >> mHeader.mOpcode;
    return true;
}

// This is the header's own opcode; the announced unit's opcode is in Get_Header().mOpcode.
NOpcode CPacket_Header::Get_Opcode() const { return NOpcode::Packet_Header; }

// --- Handshake ---------------------------------------------------------------

CHandshake::CHandshake() : mProtocol_Version(Protocol_Version), mGUID(Invalid_GUID) {}

// Writes 2 + 24 = 26 bytes, which is Handshake_Payload_Length. Until Set_GUID is called the GUID
// sent is Invalid_GUID.
bool CHandshake::Serialize(CByte_Serializer& serializer) {
    serializer << mProtocol_Version << mGUID;
    return true;
}

// Replaces the local Protocol_Version set by the constructor, so afterwards Get_Protocol_Version
// gives the sender's version.
bool CHandshake::Deserialize(CByte_Serializer& serializer) {
    serializer >> mProtocol_Version >> mGUID;
    return true;
}

NOpcode CHandshake::Get_Opcode() const { return NOpcode::Handshake; }

// --- Handshake reply ---------------------------------------------------------

CHandshake_Reply::CHandshake_Reply(NResponse_Code response_code)
    : mResponse_Code(response_code), mGUID(Invalid_GUID) {}

// One code byte and the GUID, 25 bytes in all, one fewer than the handshake itself.
bool CHandshake_Reply::Serialize(CByte_Serializer& serializer) {
    serializer << mResponse_Code << mGUID;
    return true;
}

bool CHandshake_Reply::Deserialize(CByte_Serializer& serializer) {
    serializer >> mResponse_Code >> mGUID;
    return true;
}

NOpcode CHandshake_Reply::Get_Opcode() const { return NOpcode::Handshake_Reply; }

// --- Keepalive ---------------------------------------------------------------

CKeepalive::CKeepalive(std::uint32_t sequence_no, bool is_response)
    : mSequence_No(sequence_no), mIs_Response(is_response) {}

// Both kinds of keepalive travel under one opcode, so the flag is the only thing in the payload
// that marks a response.
bool CKeepalive::Serialize(CByte_Serializer& serializer) {
    serializer << mSequence_No << mIs_Response;
    return true;
}

bool CKeepalive::Deserialize(CByte_Serializer& serializer) {
    serializer >> mSequence_No >> mIs_Response;
    return true;
}

NOpcode CKeepalive::Get_Opcode() const { return NOpcode::Keepalive; }

// --- Candidate payloads ------------------------------------------------------

CCandidate_Payload::CCandidate_Payload()
    : mGeneration(0), mCandidate(), mSource_GUID(Invalid_GUID) {}

CCandidate_Payload::CCandidate_Payload(std::uint64_t generation, const std::vector<double>& values,
                                       const GUID& source)
    : mGeneration(generation), mCandidate(values), mSource_GUID(source) {}

// `values` is itself an lvalue here, so without std::move the vector would be copied. The caller's
// vector gives up its contents.
CCandidate_Payload::CCandidate_Payload(std::uint64_t generation, std::vector<double>&& values,
                                       const GUID& source)
    : mGeneration(generation), mCandidate(std::move(values)), mSource_GUID(source) {}

// Reserves the full payload length, then writes the three pieces in wire order. The count in the
// prefix comes from the same vector as the values, so the two cannot disagree.
void CCandidate_Payload::Write_Fields(CByte_Serializer& serializer) const {
    serializer.Reserve(Candidate_Payload_Length(mCandidate.size()));
    Write_Prefix(serializer, mGeneration, mCandidate.size());
    serializer.Write_Values(mCandidate);
    Write_Suffix(serializer, mSource_GUID);
}

// `count` is a 64-bit parameter so that it takes 8 bytes whatever the width of size_t; with the
// generation that makes the 16 bytes of Candidate_Prefix_Length. Needs no object, which lets
// Encode_Values_Unit call it with bare fields.
void CCandidate_Payload::Write_Prefix(CByte_Serializer& serializer, std::uint64_t generation,
                                      std::uint64_t count) {
    serializer << generation << count;
}

void CCandidate_Payload::Write_Suffix(CByte_Serializer& serializer, const GUID& source) {
    serializer << source;
}

// The value count has no read of its own: extracting mCandidate consumes both the count written by
// Write_Prefix and the values after it.
void CCandidate_Payload::Read_Fields(CByte_Serializer& serializer) {
    serializer >> mGeneration >> mCandidate >> mSource_GUID;
}

CIntermediate_Candidate::CIntermediate_Candidate(std::uint64_t generation,
                                                 const std::vector<double>& values,
                                                 const GUID& source)
    : CCandidate_Payload(generation, values, source) {}

CIntermediate_Candidate::CIntermediate_Candidate(std::uint64_t generation,
                                                 std::vector<double>&& values, const GUID& source)
    : CCandidate_Payload(generation, std::move(values), source) {}

// Produces the same bytes as CBest_Solution::Serialize for equal fields; the opcode in the packet
// header is what tells the two apart.
bool CIntermediate_Candidate::Serialize(CByte_Serializer& serializer) {
    Write_Fields(serializer);
    return true;
}

bool CIntermediate_Candidate::Deserialize(CByte_Serializer& serializer) {
    Read_Fields(serializer);
    return true;
}

NOpcode CIntermediate_Candidate::Get_Opcode() const { return NOpcode::Intermediate_Candidate; }

CBest_Solution::CBest_Solution(std::uint64_t generation, const std::vector<double>& values,
                               const GUID& source)
    : CCandidate_Payload(generation, values, source) {}

CBest_Solution::CBest_Solution(std::uint64_t generation, std::vector<double>&& values,
                               const GUID& source)
    : CCandidate_Payload(generation, std::move(values), source) {}

bool CBest_Solution::Serialize(CByte_Serializer& serializer) {
    Write_Fields(serializer);
    return true;
}

bool CBest_Solution::Deserialize(CByte_Serializer& serializer) {
    Read_Fields(serializer);
    return true;
}

NOpcode CBest_Solution::Get_Opcode() const { return NOpcode::Best_Solution; }

// --- Finalize ----------------------------------------------------------------

CFinalize::CFinalize(bool finalize) : mFinalize(finalize) {}

// The flag is the whole payload.
bool CFinalize::Serialize(CByte_Serializer& serializer) {
    serializer << mFinalize;
    return true;
}

bool CFinalize::Deserialize(CByte_Serializer& serializer) {
    serializer >> mFinalize;
    return true;
}

NOpcode CFinalize::Get_Opcode() const { return NOpcode::Finalize; }

}  // namespace pdu
