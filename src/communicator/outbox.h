// A session's outgoing buffer: the units that its socket did not take at
// once, oldest first, each kept whole, written by the reactor when the
// socket can take more. A broadcast therefore never waits for a peer: it
// tries the socket once and leaves the rest here. When a slow peer's buffer
// is full, its oldest payload units are dropped whole to make room (never
// the one partly written, never a control unit), so the newest candidates
// are the ones that reach it.
//
// Not thread-safe: the owning session's send mutex guards it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace pdu {
struct TEncoded_Unit;
}

class COutbox {
  public:
    using TBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    // Eight of the largest units, or a few seconds of a busy stream of
    // small ones.
    static constexpr std::size_t Default_Limit = 512 * 1024;

    // Flags of every write to a session socket: never wait, and a closed
    // peer gives an error instead of a process-ending signal.
#if defined(MSG_NOSIGNAL)
    static constexpr int Write_Flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    static constexpr int Write_Flags = MSG_DONTWAIT;  // macOS: SO_NOSIGPIPE is set on the socket
#endif

    // `limit`: bytes kept at most, apart from one unit that does not fit
    // beside the units that may not be dropped.
    explicit COutbox(std::size_t limit = Default_Limit) : mLimit(limit) {}

    bool Empty() const { return mUnits.empty(); }
    // Part of the first unit is on the wire already.
    bool Partly_Written() const { return !mUnits.empty() && mHead_Done > 0; }
    // Bytes still to be written.
    std::size_t Bytes() const { return mBytes; }
    // Bytes of the control units among them (whole units).
    std::size_t Control_Bytes() const { return mControl_Bytes; }
    std::size_t Limit() const { return mLimit; }

    // Appends one whole unit, of which the first `done` bytes were written
    // already (only for the first unit of an empty buffer). A `droppable`
    // unit (a payload) may later be dropped for room; a control unit never
    // is. Returns how many units were dropped to make room for it.
    std::size_t Append(TBytes unit, bool droppable, std::size_t done = 0);

    enum class NFlush { Empty, Blocked, Failed };
    // Writes what the socket takes without waiting, several units to a
    // system call. Failed leaves the errno in `error`.
    NFlush Flush(int socket, int& error);

    // Forgets every unit (the connection is gone); returns how many
    // payload units were still waiting.
    std::size_t Clear();

    // Payload units dropped for room over the buffer's life.
    std::uint64_t Dropped() const { return mDropped; }

    // The bytes of an encoded unit in one block, to be kept here.
    static TBytes Flatten(const pdu::TEncoded_Unit& encoded);

  private:
    struct TEntry {
        TBytes mBytes;
        bool mDroppable;
    };
    std::deque<TEntry> mUnits;
    std::size_t mHead_Done = 0;  // bytes of the first unit written already
    std::size_t mBytes = 0;      // bytes of all units not yet written
    std::size_t mControl_Bytes = 0;
    std::size_t mLimit;
    std::uint64_t mDropped = 0;
};
