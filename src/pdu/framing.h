// Framing of units for the stream: a unit is encoded once, into the pieces
// that a sender writes back to back (header, payload, and for candidate and
// best-solution units the values' own bytes and the bytes after them), so one
// encoding serves every peer of a broadcast and a partial write continues
// where it stopped.
//
// Promises: the pieces joined are exactly the bytes of the packet header
// (pdu_format.h) followed by the unit's payload; Encode_Values_Unit gives the
// same bytes as Encode does for the unit built from the same fields. Plain
// functions of the calling thread; nothing is shared.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "guid/guid.h"
#include "pdu/pdu.h"
#include "pdu/pdu_format.h"

namespace pdu {

// A unit encoded once, in the pieces that go out back to back. A unit of at
// most Whole_Unit_Limit bytes (every control unit, and candidates of up to a
// few hundred values) lies whole in mHead and the other pieces are empty:
// one contiguous write costs the kernel less than gathering pieces, and
// copying so few bytes costs less still. A larger candidate or best-solution
// unit is the header and the payload's leading fields in mHead, the values'
// own bytes (not copied) in mValues, and the bytes after them in mTrailer.
struct TEncoded_Unit {
    static constexpr std::size_t Whole_Unit_Limit = 2048;

    std::vector<std::uint8_t> mHead;
    std::span<const std::uint8_t> mValues;
    std::vector<std::uint8_t> mTrailer;

    std::size_t Size() const { return mHead.size() + mValues.size() + mTrailer.size(); }
    // The pieces left after the first `done` bytes; returns their count.
    int Remaining(std::size_t done, iovec (&parts)[3]) const;
};

// Writes what is left of the unit after its first `done` bytes to a socket,
// in one system call; returns what send or sendmsg returned.
ssize_t Send_Remaining(int socket, const TEncoded_Unit& encoded, std::size_t done, int flags);

// Encodes a unit with its header; logs and returns false when that fails.
bool Encode(ISerializable& unit, TEncoded_Unit& encoded);

// A candidate or best-solution unit (by opcode) whose values are sent from
// the caller's array, which must outlive the sends.
void Encode_Values_Unit(std::uint64_t generation, std::span<const double> values,
                        const GUID& source, NOpcode opcode, TEncoded_Unit& encoded);

}  // namespace pdu
