// Encoder and decoder of the peer protocol's values.
//
// Promises: writes append to the end of the caller's vector and never move the
// read cursor; reads go front to back from the cursor and never change the
// vector. Every multi-byte value is little-endian on the wire, whatever the
// host. A read that would pass the readable end raises
// pdu::serializer_exception and leaves the cursor at the start of that
// elementary read. The readable end is the vector's size, or the smaller of
// the vector's size and the limit given to the bounded constructor, so a unit
// in a reused receive buffer is decoded from its own bytes only.
// Thread safety: none; a serializer is a short-lived local object of one
// thread, and nobody else may change the vector while it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "guid/guid.h"
#include "pdu/pdu_format.h"

namespace pdu {

// Raised when a read would run past the readable end of the buffer.
class serializer_exception : public std::exception {
  public:
    serializer_exception(std::size_t value_size, std::size_t buffer_size, std::size_t cursor);
    const char* what() const noexcept override;

  private:
    std::string mMessage;
};

}  // namespace pdu

class CByte_Serializer {
  public:
    explicit CByte_Serializer(std::vector<std::uint8_t>& buffer);
    // Reads stop at min(limit, buffer.size()); writes are not limited.
    CByte_Serializer(std::vector<std::uint8_t>& buffer, std::size_t limit);
    // Reads start at `begin` and stop at min(limit, buffer.size()).
    CByte_Serializer(std::vector<std::uint8_t>& buffer, std::size_t begin, std::size_t limit);

    std::size_t Get_Cursor() const { return mCursor; }
    // Makes room for `more` bytes beyond what is written, so a unit whose
    // length is known grows its buffer once.
    void Reserve(std::size_t more);

    CByte_Serializer& operator<<(std::uint8_t value);
    CByte_Serializer& operator<<(bool value);
    CByte_Serializer& operator<<(std::uint16_t value);
    CByte_Serializer& operator<<(std::uint32_t value);
    CByte_Serializer& operator<<(std::uint64_t value);
    CByte_Serializer& operator<<(double value);
    CByte_Serializer& operator<<(NOpcode value);
    CByte_Serializer& operator<<(NResponse_Code value);
    // Count as uint64_t, then the elements.
    CByte_Serializer& operator<<(const std::vector<double>& values);
    // The elements alone, without their count.
    void Write_Values(std::span<const double> values);
    // Count as uint64_t, then the bytes.
    CByte_Serializer& operator<<(std::span<const std::uint8_t> bytes);
    // 24 bytes: Data1, Data2, Data3, then Data4 as an 8-byte span.
    CByte_Serializer& operator<<(const GUID& guid);

    CByte_Serializer& operator>>(std::uint8_t& value);
    // Bit 0 of the byte gives the value.
    CByte_Serializer& operator>>(bool& value);
    CByte_Serializer& operator>>(std::uint16_t& value);
    CByte_Serializer& operator>>(std::uint32_t& value);
    CByte_Serializer& operator>>(std::uint64_t& value);
    CByte_Serializer& operator>>(double& value);
    // Every byte value is taken unchanged.
    CByte_Serializer& operator>>(NOpcode& value);
    CByte_Serializer& operator>>(NResponse_Code& value);
    // Refuses a count the readable rest cannot hold before reserving storage;
    // the destination ends with exactly the received elements.
    CByte_Serializer& operator>>(std::vector<double>& values);
    // Skips the stored count and fills the whole destination.
    CByte_Serializer& operator>>(std::span<std::uint8_t> bytes);
    // Fields read before a failing step keep their new values.
    CByte_Serializer& operator>>(GUID& guid);

  private:
    // Appends the low `size` bytes of `bits`, least significant first.
    void Write_Generic(std::uint64_t bits, std::size_t size);
    // Reads `size` bytes at the cursor, least significant first.
    std::uint64_t Read_Generic(std::size_t size);
    std::size_t Readable_End() const;

    std::vector<std::uint8_t>& mBuffer;
    std::size_t mCursor = 0;
    std::size_t mLimit = std::numeric_limits<std::size_t>::max();
};
