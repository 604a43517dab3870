// Where the receive path takes its bytes from. A session reads its socket;
// tests and fuzzers feed the same framing and decoding from byte strings.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Reads a socket for one receive pass. The bytes counted as queued are
// taken from the socket in as few recv calls as fit the read-ahead buffer
// and handed out from there, so a pass costs one or two system calls however
// many small units arrived, instead of two per unit. Only counted bytes are
// read, so a pass never waits; what the pass does not consume (it stops only
// when the session is lost) is never needed.
class CSocket_Byte_Source final : public IByte_Source {
  public:
    CSocket_Byte_Source(int socket, std::vector<std::uint8_t>& read_ahead)
        : mSocket(socket), mRead_Ahead(read_ahead) {}

    std::uint64_t Queued() override {
        std::uint64_t count = 0;
        ioctlsocket(mSocket, FIONREAD, &count);
        mUnread = count;
        return count;
    }

    ssize_t Read(std::uint8_t* buffer, std::size_t length) override {
        if (length == 0) return 0;  // as recv does for an empty request
        if (mBegin == mEnd) {
            const std::size_t want =
                std::min<std::uint64_t>(mRead_Ahead.size(), std::max<std::uint64_t>(mUnread, length));
            const ssize_t n = ::recv(mSocket, mRead_Ahead.data(), want, 0);
            if (n <= 0) return n;
            mBegin = 0;
            mEnd = static_cast<std::size_t>(n);
            mUnread -= std::min<std::uint64_t>(mUnread, mEnd);
        }
        const std::size_t n = std::min(length, mEnd - mBegin);
        std::memcpy(buffer, mRead_Ahead.data() + mBegin, n);
        mBegin += n;
        return static_cast<ssize_t>(n);
    }

  private:
    int mSocket;
    std::vector<std::uint8_t>& mRead_Ahead;
    std::uint64_t mUnread = 0;  // counted as queued, not yet taken from the socket
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
};
