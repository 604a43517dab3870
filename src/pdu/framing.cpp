/*
 * Turns units into bytes for a stream socket and sends them, resuming after partial writes. Encode
 * works for any ISerializable and copies everything into one buffer, while Encode_Values_Unit
 * takes the fields directly and leaves a large value array where it is. Both fill a TEncoded_Unit,
 * which Send_Remaining then only reads. The sender keeps its own count of bytes already written
 * and passes it in on each call, so several sockets can be at different points of one encoding.
 */
#include "pdu/framing.h"

#include <bit>
#include <exception>
#include <typeinfo>

#include "logger/logger.h"
#include "support/sockets.h"

namespace pdu {

// Uses up `done` piece by piece. With pieces of 25, 8000 and 24 bytes and done = 30, the head is
// skipped, leaving 5, so the result is 7995 bytes of values and the whole trailer, count 2. Once
// everything is sent the count is 0.
int TEncoded_Unit::Remaining(std::size_t done, iovec (&parts)[3]) const {
    const std::span<const std::uint8_t> pieces[3] = {mHead, mValues, mTrailer};
    int count = 0;
    for (std::span<const std::uint8_t> piece : pieces) {
        // The >= also drops empty pieces, so no zero-length entry reaches the iovec array.
        if (done >= piece.size()) {
            done -= piece.size();
            continue;
        }
        parts[count++] = {const_cast<std::uint8_t*>(piece.data()) + done, piece.size() - done};
        // The offset applies only to the first unfinished piece; the later ones go out from their
        // start.
        done = 0;
    }
    return count;
}

ssize_t Send_Remaining(int socket, const TEncoded_Unit& encoded, std::size_t done, int flags) {
    iovec parts[3];
    const int count = encoded.Remaining(done, parts);
    // A unit in one piece needs no gathering: send it as it is.
    if (count == 1) return ::send(socket, parts[0].iov_base, parts[0].iov_len, flags);
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    return ::sendmsg(socket, &message, flags);
}

bool Encode(ISerializable& unit, TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    std::vector<std::uint8_t> payload_bytes;
    // The payload goes into its own buffer first because the header in front of it must carry its
    // final size.
    CByte_Serializer payload(payload_bytes);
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
    CPacket_Header header(static_cast<std::uint32_t>(payload_bytes.size()), unit.Get_Opcode());
    encoded.mHead.reserve(Header_Length + payload_bytes.size());
    CByte_Serializer header_writer(encoded.mHead);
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
    encoded.mHead.insert(encoded.mHead.end(), payload_bytes.begin(), payload_bytes.end());
    return true;
}

void Encode_Values_Unit(std::uint64_t generation, std::span<const double> values,
                        const GUID& source, NOpcode opcode, TEncoded_Unit& encoded) {
    encoded = TEncoded_Unit{};
    const std::size_t payload_size = Candidate_Payload_Length(values.size());
    // The fixed parts take 9 + 16 + 24 = 49 bytes, so 249 values (2041 bytes) still go out whole
    // and 250 (2049 bytes) are split.
    const bool whole = Header_Length + payload_size <= TEncoded_Unit::Whole_Unit_Limit;
    // Every byte but the values' is written here, each vector reserved once.
    encoded.mHead.reserve(whole ? Header_Length + payload_size
                                : Header_Length + Candidate_Prefix_Length);
    CByte_Serializer head(encoded.mHead);
    CPacket_Header header(static_cast<std::uint32_t>(payload_size), opcode);
    header.Serialize(head);
    CCandidate_Payload::Write_Prefix(head, generation, values.size());
    if (whole) {
        head.Write_Values(values);
        CCandidate_Payload::Write_Suffix(head, source);
        return;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The values' own bytes are the wire's.
        encoded.mValues = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
    } else {
        // On a big-endian host the values are written through the serializer into mHead; mValues
        // stays empty and Remaining skips it.
        encoded.mHead.reserve(encoded.mHead.size() + values.size_bytes());
        head.Write_Values(values);
    }
    encoded.mTrailer.reserve(Candidate_Suffix_Length);
    CByte_Serializer suffix(encoded.mTrailer);
    CCandidate_Payload::Write_Suffix(suffix, source);
}

}  // namespace pdu
