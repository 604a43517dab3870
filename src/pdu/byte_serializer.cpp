/*
 * Turns typed values into a little-endian byte sequence and back. Scalars pass through an unsigned
 * 64-bit pattern, which Write_Generic appends and Read_Generic rebuilds after its bounds check.
 * Composite values are built from those operators, with a length prefix before vectors and byte
 * spans, so a reader must extract fields in the order they were written. Blocks of doubles skip
 * the per-byte path on little-endian hosts and give the same bytes.
 */
#include "pdu/byte_serializer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace pdu {

// The text is built here so that what() has nothing to allocate. Callers in this class pass the
// readable end as the buffer size, which can be smaller than the vector.
serializer_exception::serializer_exception(std::size_t value_size, std::size_t buffer_size,
                                           std::size_t cursor)
    : mMessage("Cannot read value of size " + std::to_string(value_size) +
               " from a buffer of size " + std::to_string(buffer_size) + " (cursor at " +
               std::to_string(cursor) + ")") {}

const char* serializer_exception::what() const noexcept { return mMessage.c_str(); }

}  // namespace pdu

namespace {

template <std::size_t N>
using TUnsigned_Of_Size = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t,
                       std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// Keeps the bit pattern instead of converting the number: the double 1.0 becomes
// 0x3FF0000000000000, not 1. Going through an unsigned type of equal size makes the widening fill
// the upper bits with zeros.
template <typename T>
std::uint64_t To_Bits(T value) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    return std::bit_cast<TUnsigned_Of_Size<sizeof(T)>>(value);
}

template <typename T>
T From_Bits(std::uint64_t bits) {
    using TBits = TUnsigned_Of_Size<sizeof(T)>;
    return std::bit_cast<T>(static_cast<TBits>(bits));
}

}  // namespace

// Only a reference is kept, so the vector must outlive the serializer.
CByte_Serializer::CByte_Serializer(std::vector<std::uint8_t>& buffer) : mBuffer(buffer) {}

CByte_Serializer::CByte_Serializer(std::vector<std::uint8_t>& buffer, std::size_t limit)
    : mBuffer(buffer), mLimit(limit) {}

// A start position beyond the readable end is accepted here and makes the first read throw.
CByte_Serializer::CByte_Serializer(std::vector<std::uint8_t>& buffer, std::size_t begin,
                                   std::size_t limit)
    : mBuffer(buffer), mCursor(begin), mLimit(limit) {}

void CByte_Serializer::Reserve(std::size_t more) {
    // Size never exceeds capacity, so the subtraction cannot wrap. With capacity 100, size 80 and
    // 30 more bytes wanted, only 20 are free and the buffer is reserved to 110.
    if (mBuffer.capacity() - mBuffer.size() < more) mBuffer.reserve(mBuffer.size() + more);
}

// Computed afresh for each check, so bytes appended meanwhile become readable up to the limit.
std::size_t CByte_Serializer::Readable_End() const { return std::min(mLimit, mBuffer.size()); }

void CByte_Serializer::Write_Generic(std::uint64_t bits, std::size_t size) {
    // Little-endian whatever the host; appended at once, so a field costs
    // the buffer one growth at most instead of one per byte.
    std::uint8_t bytes[sizeof(bits)];
    // Size must be at most 8, the length of the local array. The 16-bit value 0x1234 gives the
    // bytes 0x34, 0x12.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    mBuffer.insert(mBuffer.end(), bytes, bytes + size);
}

std::uint64_t CByte_Serializer::Read_Generic(std::size_t size) {
    const std::size_t end = Readable_End();
    // The first test keeps the subtraction from wrapping when the cursor starts past the end, and
    // no sum of cursor and size is formed that could overflow. With end 10 and cursor 8, a 4-byte
    // read finds 2 bytes and throws before the cursor moves.
    if (mCursor > end || end - mCursor < size) {
        throw pdu::serializer_exception(size, end, mCursor);
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Widened before the shift, because a byte would otherwise be promoted to int, too narrow
        // for shifts of 32 and more.
        bits |= static_cast<std::uint64_t>(mBuffer[mCursor + i]) << (8 * i);
    }
    mCursor += size;
    return bits;
}

CByte_Serializer& CByte_Serializer::operator<<(std::uint8_t value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(bool value) {
    return *this << static_cast<std::uint8_t>(value ? 1 : 0);
}

CByte_Serializer& CByte_Serializer::operator<<(std::uint16_t value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(std::uint32_t value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(std::uint64_t value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(double value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(NOpcode value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(NResponse_Code value) {
    Write_Generic(To_Bits(value), sizeof(value));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(const std::vector<double>& values) {
    // Covers prefix and elements together: three values need 8 + 24 = 32 bytes, so the buffer
    // grows at most once.
    Reserve(sizeof(std::uint64_t) + sizeof(double) * values.size());
    *this << static_cast<std::uint64_t>(values.size());
    Write_Values(values);
    return *this;
}

void CByte_Serializer::Write_Values(std::span<const double> values) {
    if constexpr (std::endian::native == std::endian::little) {
        // The values' own bytes are already the wire's: append them at once.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
        mBuffer.insert(mBuffer.end(), bytes, bytes + values.size_bytes());
    } else {
        // Each element is put into wire order separately, since the host's byte order differs.
        for (double value : values) *this << value;
    }
}

CByte_Serializer& CByte_Serializer::operator<<(std::span<const std::uint8_t> bytes) {
    *this << static_cast<std::uint64_t>(bytes.size());
    mBuffer.insert(mBuffer.end(), bytes.begin(), bytes.end());
    return *this;
}

CByte_Serializer& CByte_Serializer::operator<<(const GUID& guid) {
    return *this << guid.Data1 << guid.Data2 << guid.Data3
                 << std::span<const std::uint8_t>(guid.Data4);
}

CByte_Serializer& CByte_Serializer::operator>>(std::uint8_t& value) {
    value = From_Bits<std::uint8_t>(Read_Generic(sizeof(value)));
    return *this;
}

// Decoded through a whole byte, as a bool may not hold patterns other than 0 and 1. A received 3
// gives true and a 2 gives false.
CByte_Serializer& CByte_Serializer::operator>>(bool& value) {
    std::uint8_t byte = 0;
    *this >> byte;
    value = (byte & 1) != 0;
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(std::uint16_t& value) {
    value = From_Bits<std::uint16_t>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(std::uint32_t& value) {
    value = From_Bits<std::uint32_t>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(std::uint64_t& value) {
    value = From_Bits<std::uint64_t>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(double& value) {
    value = From_Bits<double>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(NOpcode& value) {
    value = From_Bits<NOpcode>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(NResponse_Code& value) {
    value = From_Bits<NResponse_Code>(Read_Generic(sizeof(value)));
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(std::vector<double>& values) {
    std::uint64_t count = 0;
    *this >> count;
    // Refuse a count the remaining bytes cannot hold before resizing, so a
    // corrupt count never reserves storage; the message is the one the read
    // of the first missing element would give.
    const std::size_t end = Readable_End();
    // Reading the count left the cursor at or before the end, so this cannot wrap. Dividing also
    // avoids multiplying an untested count, which could overflow. With 20 bytes left, 2 elements
    // fit; a count of 3 throws, leaving the destination unchanged and the cursor just after the
    // count.
    const std::size_t whole_elements = (end - mCursor) / sizeof(double);
    if (count > whole_elements) {
        throw pdu::serializer_exception(sizeof(double), end,
                                        mCursor + sizeof(double) * whole_elements);
    }
    if constexpr (std::endian::native == std::endian::little) {
        values.resize(static_cast<std::size_t>(count));
        // An empty vector may return a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (!values.empty()) {
            std::memcpy(values.data(), mBuffer.data() + mCursor, sizeof(double) * values.size());
        }
        mCursor += sizeof(double) * values.size();
    } else {
        values.resize(static_cast<std::size_t>(count));
        for (double& value : values) *this >> value;
    }
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(std::span<std::uint8_t> bytes) {
    std::uint64_t stored_count = 0;
    *this >> stored_count;  // the destination's size decides how many bytes follow
    // Each byte is a bounds-checked read of its own, so a short buffer throws part-way, with the
    // earlier bytes stored and the cursor after them.
    for (std::uint8_t& byte : bytes) *this >> byte;
    return *this;
}

CByte_Serializer& CByte_Serializer::operator>>(GUID& guid) {
    return *this >> guid.Data1 >> guid.Data2 >> guid.Data3 >> std::span<std::uint8_t>(guid.Data4);
}
