#include "pdu/framing.h"

#include <bit>
#include <exception>
#include <typeinfo>

#include "logger/logger.h"
#include "support/sockets.h"

namespace pdu {

int TEncoded_Unit::Remaining(std::size_t done, iovec (&parts)[4]) const {
    const std::span<const std::uint8_t> pieces[4] = {mHeader, mPayload, mValues, mTrailer};
    int count = 0;
    for (std::span<const std::uint8_t> piece : pieces) {
        if (done >= piece.size()) {
            done -= piece.size();
            continue;
        }
        parts[count++] = {const_cast<std::uint8_t*>(piece.data()) + done, piece.size() - done};
        done = 0;
    }
    return count;
}

bool Encode(ISerializable& unit, TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    encoded.mHeader.reserve(Header_Length);
    CByte_Serializer payload(encoded.mPayload);
    try {
        if (!unit.Serialize(payload)) {
            Log::Error("Cannot serialize packet of type", Get_Raw_Type_Name(typeid(unit)));
            return false;
        }
    } catch (const std::exception& e) {
        Log::Error("An excepton occurred while serializing packet of type",
                   Get_Raw_Type_Name(typeid(unit)), ":", e.what());
        return false;
    }
    CPacket_Header header(static_cast<std::uint32_t>(encoded.mPayload.size()), unit.Get_Opcode());
    CByte_Serializer header_writer(encoded.mHeader);
    try {
        if (!header.Serialize(header_writer)) {
            Log::Error("Cannot serialize header of PDU of type", Get_Raw_Type_Name(typeid(unit)));
            return false;
        }
    } catch (const std::exception& e) {
        Log::Error("An excepton occurred while serializing header of PDU of type",
                   Get_Raw_Type_Name(typeid(unit)), ":", e.what());
        return false;
    }
    return true;
}

bool Encode_Values_Unit(std::uint64_t generation, std::span<const double> values,
                        const GUID& source, NOpcode opcode, TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    CByte_Serializer prefix(encoded.mPayload);
    CCandidate_Payload::Write_Prefix(prefix, generation, values.size());
    if constexpr (std::endian::native == std::endian::little) {
        // The values' own bytes are the wire's.
        encoded.mValues = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
    } else {
        prefix.Write_Values(values);
    }
    CByte_Serializer suffix(encoded.mTrailer);
    CCandidate_Payload::Write_Suffix(suffix, source);
    const std::size_t payload_size =
        encoded.mPayload.size() + encoded.mValues.size() + encoded.mTrailer.size();
    CPacket_Header header(static_cast<std::uint32_t>(payload_size), opcode);
    encoded.mHeader.reserve(Header_Length);
    CByte_Serializer header_writer(encoded.mHeader);
    header.Serialize(header_writer);
    return true;
}

}  // namespace pdu
