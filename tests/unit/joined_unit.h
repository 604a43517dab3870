// The bytes of an encoded unit as the wire carries them: its pieces one
// after the other.
#pragma once

#include <cstdint>
#include <vector>

#include "pdu/framing.h"

namespace test_support {

inline std::vector<std::uint8_t> Joined(const pdu::TEncoded_Unit& encoded) {
    std::vector<std::uint8_t> bytes(encoded.mHead);
    bytes.insert(bytes.end(), encoded.mValues.begin(), encoded.mValues.end());
    bytes.insert(bytes.end(), encoded.mTrailer.begin(), encoded.mTrailer.end());
    return bytes;
}

}  // namespace test_support
