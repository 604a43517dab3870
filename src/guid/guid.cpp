/*
 * Formats, compares and generates GUID records. Both string forms share one template, and the
 * stream operator uses the narrow one; equality and formatting work on the record's raw bytes.
 */
#include "guid/guid.h"

#include <cstring>
#include <random>

namespace {

// Offset of each byte's first hex digit, not counting the opening brace; the jumps from 6 to 9 and
// 11 to 14 step over dashes.
constexpr std::uint64_t guid_parsing_indexes[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                    19, 21, 24, 26, 28, 30, 32, 34};
// Undoes little-endian storage of the integer fields: Data1 0x01234567 lies in memory as 67 45 23
// 01, and reading bytes 3, 2, 1, 0 gives 01 23 45 67.
constexpr std::uint8_t guid_overlay_indexes[16] = {3, 2, 1,  0,  5,  4,  7,  6,
                                                   8, 9, 10, 11, 12, 13, 14, 15};

template <typename TString, typename TChar>
TString Format_GUID(const GUID& guid, const TChar* templ, const TChar* digits) {
    TString text(templ);
    unsigned char bytes[sizeof(GUID)];
    std::memcpy(bytes, &guid, sizeof(GUID));
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t b = bytes[guid_overlay_indexes[i]];
        const std::size_t p = guid_parsing_indexes[i] + 1;
        text[p] = digits[b >> 4];
        text[p + 1] = digits[b & 15];
    }
    return text;
}

}  // namespace

// Padding would bring indeterminate bytes into the memcmp and shift the offsets used for
// formatting.
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes without gaps");

int IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0 ? 1 : 0;
}

bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) == 1; }

std::string GUID_To_String(const GUID& guid) {
    return Format_GUID<std::string>(guid, "{00000000-0000-0000-0000-000000000000}",
                                    "0123456789ABCDEF");
}

std::wstring GUID_To_WString(const GUID& guid) {
    return Format_GUID<std::wstring>(guid, L"{00000000-0000-0000-0000-000000000000}",
                                     L"0123456789ABCDEF");
}

std::ostream& operator<<(std::ostream& os, const GUID& guid) { return os << GUID_To_String(guid); }

extern "C" QUORVEL_API GUID Generate_GUIDv4(void) {
    // Function-local static: created on first use, thread-safe.
    static std::random_device rdev;
    GUID guid{};
    guid.Data1 = static_cast<std::uint32_t>(rdev());
    guid.Data2 = static_cast<std::uint16_t>(rdev() & 0xFFFFu);
    guid.Data3 = static_cast<std::uint16_t>(rdev() & 0xFFFFu);
    // One draw per byte, keeping its low 8 bits.
    for (std::uint8_t& b : guid.Data4) b = static_cast<std::uint8_t>(rdev() & 0xFFu);
    return guid;
}
