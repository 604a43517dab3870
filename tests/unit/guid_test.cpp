// GUID record: text forms, memory layout, equality, hash values, the wide
// text handed out to callers and random generation.
#include "guid/guid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

const GUID kExample{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const char* const kExample_Text = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

// Copies the object's raw bytes, so a test sees the order in memory and not the order of the text
// form.
std::vector<std::uint8_t> Bytes(const GUID& g) {
    std::vector<std::uint8_t> b(sizeof(GUID));
    std::memcpy(b.data(), &g, sizeof(GUID));
    return b;
}

// Bit 0 is the lowest bit of the first byte in memory. Bit 37, for example, lands in byte 37 / 8 =
// 4 with mask 1 << 5 = 0x20. The GUID is taken by value, so the caller's copy stays as it was.
GUID Flip_Bit(GUID g, std::size_t bit) {
    std::uint8_t bytes[sizeof(GUID)];
    std::memcpy(bytes, &g, sizeof(GUID));
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::memcpy(&g, bytes, sizeof(GUID));
    return g;
}

struct TText_Case {
    GUID mGuid;
    const char* mText;
};

TEST(Guid, TextForms) {
    const std::vector<TText_Case> cases{
        {Invalid_GUID, "{00000000-0000-0000-0000-000000000000}"},
        {kExample, kExample_Text},
        // Every group is zero-padded to its width.
        {GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, "{00000001-0002-0003-0405-060708090A0B}"},
        {GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {GUID{0xA0B0C0D0, 0x0E0F, 0xF0E0, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
         "{A0B0C0D0-0E0F-F0E0-1000-000000000001}"},
    };
    for (const TText_Case& c : cases) {
        EXPECT_EQ(GUID_To_String(c.mGuid), c.mText);
        std::ostringstream streamed;
        streamed << c.mGuid;
        EXPECT_EQ(streamed.str(), c.mText);
        const std::string narrow(c.mText);
        // Widening char by char is enough here, because the expected texts hold only ASCII hex
        // digits, hyphens and braces.
        EXPECT_EQ(GUID_To_WString(c.mGuid), std::wstring(narrow.begin(), narrow.end()));
    }
}

TEST(Guid, MemoryLayout) {
    static_assert(sizeof(GUID) == 16);
    // The three integer fields lie in little-endian order, so 0x01234567 is stored as 67 45 23 01,
    // while the last eight bytes keep the order in which they are written.
    EXPECT_EQ(Bytes(kExample),
              (std::vector<std::uint8_t>{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23,
                                         0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(Bytes(Invalid_GUID), std::vector<std::uint8_t>(16, 0));
}

TEST(Guid, HashValues) {
    const std::hash<GUID> hash;
    // Fixed results pin the hash function itself: a changed algorithm fails here even if it still
    // spreads values well.
    EXPECT_EQ(static_cast<std::uint64_t>(hash(Invalid_GUID)), 0x4c6e9de897c907f2ull);
    EXPECT_EQ(static_cast<std::uint64_t>(hash(kExample)), 0x5d6b12e020512b1eull);
}

TEST(Guid, EveryBitCountsForEqualityAndHash) {
    const std::hash<GUID> hash;
    EXPECT_EQ(IsEqualGUID(kExample, kExample), 1);
    EXPECT_TRUE(kExample == GUID(kExample));
    // Walks all 16 * 8 = 128 bits, so a field left out of the comparison or of the hash shows up
    // with the number of its bit.
    for (std::size_t bit = 0; bit < 128; ++bit) {
        const GUID other = Flip_Bit(kExample, bit);
        EXPECT_EQ(IsEqualGUID(kExample, other), 0) << "bit " << bit;
        EXPECT_FALSE(kExample == other) << "bit " << bit;
        EXPECT_NE(hash(kExample), hash(other)) << "bit " << bit;
    }
}

TEST(Guid, StringFromClsidHandsOutTerminatedWideText) {
    wchar_t* text = nullptr;
    ASSERT_EQ(support_StringFromCLSID(&kExample, &text), 0);
    ASSERT_NE(text, nullptr);
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, which puts the terminator at index
    // 38.
    EXPECT_EQ(std::wcslen(text), 38u);
    EXPECT_EQ(text[38], L'\0');
    EXPECT_EQ(std::wstring(text), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    // The text belongs to the caller and is given back through this call; a null pointer is
    // accepted too and also returns 0.
    EXPECT_EQ(support_CoTaskMemFree(text), 0);
    EXPECT_EQ(support_CoTaskMemFree(nullptr), 0);
}

TEST(Guid, GeneratedValuesDifferAndUseAllBits) {
    constexpr int kCount = 64;
    std::unordered_set<GUID> seen;
    std::vector<std::uint8_t> ones(16, 0), zeros(16, 0);
    for (int i = 0; i < kCount; ++i) {
        const GUID g = Generate_GUIDv4();
        EXPECT_FALSE(g == Invalid_GUID);
        seen.insert(g);
        const std::vector<std::uint8_t> b = Bytes(g);
        for (std::size_t k = 0; k < 16; ++k) {
            ones[k] |= b[k];
            zeros[k] |= static_cast<std::uint8_t>(~b[k]);
        }
    }
    // The set drops duplicates, so a repeated GUID would leave it smaller than the number of
    // draws.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    // Nothing is forced: over 64 draws every bit, the version nibble and the
    // variant bits included, takes both values (a miss has odds of 2^-56).
    EXPECT_EQ(ones, std::vector<std::uint8_t>(16, 0xFF));
    // A bit stuck at one passes the check on ones and is caught only here. The odds above come
    // from 128 bits, two possible stuck values and 2^-64 for each: 2^7 * 2 * 2^-64 = 2^-56.
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(16, 0xFF));
}

}  // namespace
