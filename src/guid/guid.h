// GUID record operations: equality, hashing, random generation and the
// braced upper-case text form. The record itself is the one of the public
// header, so callers and the library share one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "quorvel.h"

inline constexpr GUID Invalid_GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// 1 when all 16 bytes are equal, else 0.
int IsEqualGUID(const GUID& a, const GUID& b);
bool operator==(const GUID& a, const GUID& b);

// Braced text form, e.g. "{01234567-89AB-CDEF-0123-456789ABCDEF}".
std::string GUID_To_String(const GUID& guid);
std::wstring GUID_To_WString(const GUID& guid);

std::ostream& operator<<(std::ostream& os, const GUID& guid);

namespace std {
template <>
struct hash<GUID> {
    // Boost's combining step; the hash of each integer is the integer itself,
    // so the value is the same on every platform.
    template <typename T>
    static void hash_combine(std::uint64_t& seed, T value) {
        static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t>);
        seed ^= static_cast<std::uint64_t>(value) + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    }

    std::size_t operator()(const GUID& guid) const noexcept {
        std::uint64_t seed = 0;
        hash_combine(seed, guid.Data1);
        hash_combine(seed, guid.Data2);
        hash_combine(seed, guid.Data3);
        for (std::uint8_t b : guid.Data4) hash_combine(seed, b);
        return static_cast<std::size_t>(seed);
    }
};
}  // namespace std
