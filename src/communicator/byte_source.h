// Where the receive path takes its bytes from. A session reads its socket;
// tests and fuzzers feed the same framing and decoding from byte strings.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/sockets.h"

class IByte_Source {
  public:
    // Starts a receive pass: takes in what can be read now without waiting
    // and returns its count, which the pass then reads; 0 when the peer has
    // closed or nothing could be taken in.
    virtual std::uint64_t Fill() = 0;
    // Reads up to length of the queued bytes; 0 when the peer has closed or
    // length is 0, negative on error.
    virtual ssize_t Read(std::uint8_t* buffer, std::size_t length) = 0;
    // The bytes of this pass not yet read, when the source holds them in a
    // buffer of its own (buffer, begin and end within it); nullptr when it
    // does not. A unit found whole there is decoded in place and passed over
    // with Skip, so it is not copied into the session's buffer first.
    virtual std::vector<std::uint8_t>* Buffered(std::size_t& begin, std::size_t& end) {
        begin = end = 0;
        return nullptr;
    }
    // Passes over `length` of the buffered bytes (at most what Buffered gave).
    virtual void Skip(std::size_t length) { (void)length; }
    // After a Fill that returned 0: the errno of the failed call, or 0 when
    // the peer closed the connection (end of stream).
    virtual int Fill_Error() const { return 0; }

  protected:
    ~IByte_Source() = default;
};

// Reads a socket for one receive pass. The pass starts with one
// non-waiting recv of whatever is queued (up to the read-ahead buffer),
// which is also the queued count: a readable socket with nothing queued has
// been closed by the peer or has failed, as a zero byte count would say. The
// bytes are then handed out from the buffer, so a pass costs the same
// system calls however many small units arrived, instead of a count request
// and two reads per unit. A pass never consumes more than it counted; what
// it leaves (it stops early only when the session is lost) is never needed.
//
// On Linux that recv only peeks: the bytes it saw are taken off the socket
// when the pass is over, however it ended, and without being copied again.
// Taking bytes off a connection is what makes the kernel acknowledge them,
// and on a connection that carries data one way only, as every connection
// of this protocol does, that is a pure ACK every unit or two: sent (and on
// loopback even taken in by the peer's stack) inside that recv, a few
// microseconds between a unit's arrival and its hand-off to the queue.
// Peeking moves them after the hand-off; the bytes consumed per pass, and
// so what the peer sees of a session that ends, stay the same.
class CSocket_Byte_Source final : public IByte_Source {
  public:
    CSocket_Byte_Source(int socket, std::vector<std::uint8_t>& read_ahead)
        : mSocket(socket), mRead_Ahead(read_ahead) {}
    ~CSocket_Byte_Source() { Take_Peeked(); }
    CSocket_Byte_Source(const CSocket_Byte_Source&) = delete;
    CSocket_Byte_Source& operator=(const CSocket_Byte_Source&) = delete;

    std::uint64_t Fill() override {
        const ssize_t n =
            ::recv(mSocket, mRead_Ahead.data(), mRead_Ahead.size(), MSG_DONTWAIT | Peek_Flag);
        mFill_Error = n < 0 ? errno : 0;
        mBegin = 0;
        mEnd = n > 0 ? static_cast<std::size_t>(n) : 0;
        mTaken = 0;
        return mEnd;
    }

    ssize_t Read(std::uint8_t* buffer, std::size_t length) override {
        if (length == 0) return 0;  // as recv does for an empty request
        // A pass reads no more than it counted, so the buffer runs dry only
        // at its end; should more be asked for, never wait for it.
        if (mBegin == mEnd) {
            Take_Peeked();
            return ::recv(mSocket, buffer, length, MSG_DONTWAIT);
        }
        const std::size_t n = std::min(length, mEnd - mBegin);
        std::memcpy(buffer, mRead_Ahead.data() + mBegin, n);
        mBegin += n;
        return static_cast<ssize_t>(n);
    }

    std::vector<std::uint8_t>* Buffered(std::size_t& begin, std::size_t& end) override {
        begin = mBegin;
        end = mEnd;
        return &mRead_Ahead;
    }

    void Skip(std::size_t length) override { mBegin += std::min(length, mEnd - mBegin); }

    int Fill_Error() const override { return mFill_Error; }

  private:
#if defined(__linux__)
    static constexpr int Peek_Flag = MSG_PEEK;
#else
    static constexpr int Peek_Flag = 0;
#endif

    // Takes the bytes the pass peeked off the socket: discarded where the
    // kernel can (Linux TCP), else read again into the read-ahead buffer,
    // whose bytes the pass is done with by now.
    void Take_Peeked() {
        if (Peek_Flag == 0) return;
        while (mTaken < mEnd) {
            const std::size_t left = mEnd - mTaken;
            ssize_t n = ::recv(mSocket, nullptr, left, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0 && errno == EFAULT) {
                n = ::recv(mSocket, mRead_Ahead.data(), std::min(left, mRead_Ahead.size()),
                           MSG_DONTWAIT);
            }
            if (n <= 0) return;  // the connection failed: the next pass sees it
            mTaken += static_cast<std::size_t>(n);
        }
    }

    int mSocket;
    std::vector<std::uint8_t>& mRead_Ahead;
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
    std::size_t mTaken = 0;  // of the peeked bytes, those taken off the socket
    int mFill_Error = 0;
};
