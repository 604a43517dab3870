// Where the receive path takes its bytes from. A session reads its socket;
// tests and fuzzers feed the same framing and decoding from byte strings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "support/sockets.h"

class IByte_Source {
  public:
    // Bytes that can be read now without waiting; 0 when the peer has closed
    // or the count cannot be read.
    virtual std::uint64_t Queued() = 0;
    // Reads up to length of the queued bytes; 0 when the peer has closed or
    // length is 0, negative on error.
    virtual ssize_t Read(std::uint8_t* buffer, std::size_t length) = 0;

  protected:
    ~IByte_Source() = default;
};

class CSocket_Byte_Source final : public IByte_Source {
  public:
    explicit CSocket_Byte_Source(int socket) : mSocket(socket) {}

    std::uint64_t Queued() override {
        std::uint64_t count = 0;
        ioctlsocket(mSocket, FIONREAD, &count);
        return count;
    }

    ssize_t Read(std::uint8_t* buffer, std::size_t length) override {
        return ::recv(mSocket, buffer, length, 0);
    }

  private:
    int mSocket;
};
