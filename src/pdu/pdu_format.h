// Layout constants of the peer protocol and its two one-byte enumerations.
// Every PDU on the stream is a 9-byte packet header followed by the payload
// the header announces; the whole PDU never exceeds Max_PDU_Size bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// First field of every packet header; on the wire the bytes 4D 45 49 44 ("MEID").
inline constexpr std::uint32_t Header_Magic = 0x4449454D;

// Carried by every handshake; peers of another version are refused.
inline constexpr std::uint16_t Protocol_Version = 1;

// Magic (4), payload size (4), opcode (1).
inline constexpr std::size_t Header_Length = 9;
inline constexpr std::size_t Payload_Size_Offset = 4;

// The payload size a complete header announces, read in place (the receive
// path sizes a unit before it decodes it).
inline std::uint32_t Peek_Payload_Size(const std::uint8_t* header) {
    const std::uint8_t* size = header + Payload_Size_Offset;
    return static_cast<std::uint32_t>(size[0]) | (static_cast<std::uint32_t>(size[1]) << 8) |
           (static_cast<std::uint32_t>(size[2]) << 16) |
           (static_cast<std::uint32_t>(size[3]) << 24);
}

// A GUID: Data1 (4), Data2 (2), Data3 (2), then Data4 as a count (8) and its
// 8 bytes.
inline constexpr std::size_t GUID_Length = 24;

// The longer of the two handshake payloads: the request's version (2) and
// GUID; the reply carries a one-byte code and the GUID.
inline constexpr std::size_t Handshake_Payload_Length = 2 + GUID_Length;

// Candidate and best-solution payloads: generation (8) and value count (8),
// the values (8 each), then the source GUID (24).
inline constexpr std::size_t Candidate_Prefix_Length = 16;
inline constexpr std::size_t Candidate_Suffix_Length = GUID_Length;
constexpr std::size_t Candidate_Payload_Length(std::size_t count) {
    return Candidate_Prefix_Length + sizeof(double) * count + Candidate_Suffix_Length;
}

// Largest PDU a receiver accepts, header included.
inline constexpr std::size_t Max_PDU_Size = 65535;

// Size of a session's receive buffer, which holds one PDU at a time; the
// largest accepted PDU fits with a byte to spare.
inline constexpr std::size_t Receive_Buffer_Size = 65536;

enum class NOpcode : std::uint8_t {
    Packet_Header = 0,
    Handshake = 1,
    Handshake_Reply = 2,
    Intermediate_Candidate = 3,
    Best_Solution = 4,
    Keepalive = 5,
    Finalize = 6,
};

enum class NResponse_Code : std::uint8_t {
    OK = 0,
    Version_Mismatch = 1,
};
