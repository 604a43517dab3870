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
