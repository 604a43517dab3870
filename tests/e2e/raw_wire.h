// Raw peers that misbehave on purpose, for the end-to-end tests: one that
// stops reading (a small receive buffer, nothing read), floods requests
// without waiting, or closes right after its reply. Both sides are here: a
// client that connects to a node and a listener that a node connects to,
// which the harness's raw peer is not. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e::raw {

// The byte builders (Header, Unit, Handshake, Reply, Keepalive,
// Values_Unit, Source ...) are the harness's.
using namespace std::chrono_literals;
using e2e::TBytes;

constexpr size_t Header_Size = 9;

// One unit as read off a socket.
struct TUnit {
    uint8_t mOpcode = 0;
    TBytes mPayload;
    // Candidate and best-solution fields (payload bytes 0-15).
    uint64_t Generation() const;
    uint64_t Value_Count() const;
    // Keepalive sequence number.
    uint32_t Sequence() const;
};

// One connection: a client socket or an accepted one.
class CRaw_Socket {
  public:
    CRaw_Socket() = default;
    explicit CRaw_Socket(int fd) : mFd(fd) {}
    ~CRaw_Socket();
    CRaw_Socket(CRaw_Socket&& other) noexcept;
    CRaw_Socket& operator=(CRaw_Socket&& other) noexcept;
    CRaw_Socket(const CRaw_Socket&) = delete;
    CRaw_Socket& operator=(const CRaw_Socket&) = delete;

    // Connects to 127.0.0.1:port; a receive buffer of `receive_buffer`
    // bytes when non-zero (set before connecting, so the window is small).
    bool Connect(uint16_t port, int receive_buffer = 0);
    bool Valid() const { return mFd >= 0; }
    int Fd() const { return mFd; }
    uint16_t Local_Port() const;

    // All of `bytes`, waiting at most `timeout`.
    bool Write(const TBytes& bytes, std::chrono::milliseconds timeout = 20s);
    // As much as goes without waiting; returns the count (0 when full),
    // -1 when the connection is gone.
    ssize_t Write_Some(const uint8_t* data, size_t size);
    // Exactly `count` bytes, or fewer when the time runs out or the peer
    // closes.
    TBytes Read(size_t count, std::chrono::milliseconds timeout = 20s);
    // One whole unit; false on time-out, close or a bad header.
    bool Read_Unit(TUnit& unit, std::chrono::milliseconds timeout = 20s);
    // Everything until the peer closes, or the time runs out; `closed`
    // tells which.
    TBytes Read_Until_Close(std::chrono::milliseconds timeout, bool& closed);
    // Answers the node's handshake request (read first) with OK and `guid`.
    bool Answer_Handshake(const std::string& guid, std::chrono::milliseconds timeout = 20s);
    // Sends a handshake request as `guid` and reads the node's reply.
    bool Shake_Hands(const std::string& guid, std::chrono::milliseconds timeout = 20s);
    void Close();

  private:
    int mFd = -1;
};

// A listening socket on 127.0.0.1 that a node lists as a peer. A non-zero
// `receive_buffer` is inherited by every accepted connection.
class CRaw_Listener {
  public:
    explicit CRaw_Listener(int receive_buffer = 0, int backlog = 16);
    ~CRaw_Listener();
    CRaw_Listener(const CRaw_Listener&) = delete;
    CRaw_Listener& operator=(const CRaw_Listener&) = delete;

    uint16_t Port() const { return mPort; }
    // The next connection, or an invalid socket on time-out.
    CRaw_Socket Accept(std::chrono::milliseconds timeout = 20s);

  private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// Split a byte stream into whole units; returns how many bytes they cover
// (the rest is an incomplete unit at the end).
size_t Split_Units(const TBytes& stream, std::vector<TUnit>& units);

}  // namespace e2e::raw
