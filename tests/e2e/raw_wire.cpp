/*
 * Speaks the node's wire format over plain loopback TCP sockets, so that a test decides which
 * bytes go out and when. A unit is a header of magic, payload size and opcode, followed by the
 * payload; its integers are little-endian. Blocking steps turn their timeout into a deadline and
 * wait in poll until then, so a silent peer costs a test bounded time. Units are read one at a
 * time from a socket, or cut from bytes collected earlier. Each socket object owns its descriptor,
 * with -1 meaning none.
 */
#include "raw_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "free_port.h"

namespace e2e::raw {

namespace {

// Bytes past the end of the input count as zero, so a short payload gives a smaller number rather
// than a bad read. The bytes 05 00 00 00 give 5.
uint64_t Get(const TBytes& in, size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width && at + static_cast<size_t>(i) < in.size(); ++i)
        value |= static_cast<uint64_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
    return value;
}

// Never negative, because poll takes a negative timeout as no limit. A remainder under one
// millisecond rounds down to 0.
int Milliseconds_Left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

bool Wait_For(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const int left = Milliseconds_Left(deadline);
        // An expired deadline fails without polling, even if the socket is ready.
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, left);
        // Hangups and errors also count as ready; the send or recv that follows reports them.
        if (ready > 0) return true;
        // After a signal the loop polls again with only the time that is left.
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

uint64_t TUnit::Generation() const { return Get(mPayload, 0, 8); }
uint64_t TUnit::Value_Count() const { return Get(mPayload, 8, 8); }
uint32_t TUnit::Sequence() const { return static_cast<uint32_t>(Get(mPayload, 0, 4)); }

CRaw_Socket::~CRaw_Socket() { Close(); }

// The source gives up its descriptor, or both destructors would close the same number.
CRaw_Socket::CRaw_Socket(CRaw_Socket&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }

CRaw_Socket& CRaw_Socket::operator=(CRaw_Socket&& other) noexcept {
    if (this != &other) {
        Close();
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

void CRaw_Socket::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

bool CRaw_Socket::Connect(uint16_t port, int receive_buffer) {
    Close();
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return false;
    const int one = 1;
    // Sends small writes at once, so that a later write is not held back to be merged.
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connect, since TCP fixes its window scaling during the connection handshake.
    if (receive_buffer > 0)
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const sockaddr_in address = test_support::Loopback_Address(port);
    return connect(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

uint16_t CRaw_Socket::Local_Port() const { return test_support::Local_Port(mFd); }

// Sends at least once before looking at the deadline. On false, part of the bytes may already have
// gone out.
bool CRaw_Socket::Write(const TBytes& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = Write_Some(bytes.data() + done, bytes.size() - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
        if (done < bytes.size() && !Wait_For(mFd, POLLOUT, deadline)) return false;
    }
    return true;
}

ssize_t CRaw_Socket::Write_Some(const uint8_t* data, size_t size) {
    for (;;) {
        // A closed peer gives an error here instead of a SIGPIPE that would kill the test process.
        const ssize_t n = send(mFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // A full send buffer is 0 bytes written, not a failure.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Returns fewer bytes than asked on timeout, close or error, so callers must check the size.
TBytes CRaw_Socket::Read(size_t count, std::chrono::milliseconds timeout) {
    TBytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && Wait_For(mFd, POLLIN, deadline)) {
        uint8_t buffer[65536];
        // Never takes more than was asked for, which leaves the next unit's bytes in the socket.
        const ssize_t n = recv(mFd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// On false the unit may be partly filled and the stream may stand in the middle of a unit.
bool CRaw_Socket::Read_Unit(TUnit& unit, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const TBytes header = Read(Header_Size, timeout);
    if (header.size() != Header_Size || Get(header, 0, 4) != Magic) return false;
    const auto size = static_cast<size_t>(Get(header, 4, 4));
    unit.mOpcode = header[8];
    // At least 1 ms, so a payload that has already arrived is still read when the header used up
    // the time.
    unit.mPayload = Read(size, std::chrono::milliseconds(std::max(Milliseconds_Left(deadline), 1)));
    return unit.mPayload.size() == size;
}

TBytes CRaw_Socket::Read_Until_Close(std::chrono::milliseconds timeout, bool& closed) {
    TBytes out;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Wait_For(mFd, POLLIN, deadline)) {
        uint8_t buffer[65536];
        const ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive error counts as closed too; only running out of time leaves the flag false.
        if (n <= 0) {
            closed = true;
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool CRaw_Socket::Answer_Handshake(const std::string& guid, std::chrono::milliseconds timeout) {
    TUnit request;
    return Read_Unit(request, timeout) && request.mOpcode == Op_Handshake &&
           Write(Reply(0, guid), timeout);
}

// Succeeds only if the reply's first payload byte is 0. Write and read each get the full timeout.
bool CRaw_Socket::Shake_Hands(const std::string& guid, std::chrono::milliseconds timeout) {
    TUnit reply;
    return Write(Handshake(1, guid), timeout) && Read_Unit(reply, timeout) &&
           reply.mOpcode == Op_Reply && !reply.mPayload.empty() && reply.mPayload[0] == 0;
}

CRaw_Listener::CRaw_Listener(int receive_buffer, int backlog) {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    const int one = 1;
    setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener because accepted sockets inherit it.
    if (receive_buffer > 0)
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Port 0 lets the kernel pick a free port, which is read back after bind.
    const sockaddr_in address = test_support::Loopback_Address(0);
    if (bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(mFd, backlog) != 0 || (mPort = test_support::Local_Port(mFd)) == 0) {
        close(mFd);
        mFd = -1;
        return;
    }
}

CRaw_Listener::~CRaw_Listener() {
    if (mFd >= 0) close(mFd);
}

CRaw_Socket CRaw_Listener::Accept(std::chrono::milliseconds timeout) {
    if (mFd < 0 || !Wait_For(mFd, POLLIN, std::chrono::steady_clock::now() + timeout)) return {};
    return CRaw_Socket(accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC));
}

// Appends the complete units and returns the bytes they used. It stops at a partial unit or a
// wrong magic: a 14-byte keepalive followed by 5 stray bytes gives one unit and 14.
size_t Split_Units(const TBytes& stream, std::vector<TUnit>& units) {
    size_t at = 0;
    while (stream.size() - at >= Header_Size && Get(stream, at, 4) == Magic) {
        const auto size = static_cast<size_t>(Get(stream, at + 4, 4));
        // Subtracting from the length keeps a huge announced size from overflowing a sum.
        if (stream.size() - at - Header_Size < size) break;
        TUnit unit;
        unit.mOpcode = stream[at + 8];
        unit.mPayload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + Header_Size),
                             stream.begin() + static_cast<std::ptrdiff_t>(at + Header_Size + size));
        units.push_back(std::move(unit));
        at += Header_Size + size;
    }
    return at;
}

}  // namespace e2e::raw
