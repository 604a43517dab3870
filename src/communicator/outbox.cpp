/*
 * Turns encoded units into shared byte blocks, queues them and gathers them into sendmsg calls.
 * Append and Flush keep two totals in step with the queue: mBytes counts only unwritten bytes,
 * mControl_Bytes counts control units at full size until they leave. mHead_Done describes the
 * front unit alone, so it returns to zero when that unit goes.
 */
#include "communicator/outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "pdu/framing.h"

namespace {

// Units gathered into one system call: many small units waiting behind a
// busy socket leave together.
constexpr std::size_t Gather_Units = 64;

}  // namespace

COutbox::TBytes COutbox::Flatten(const pdu::TEncoded_Unit& encoded) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bytes->reserve(encoded.Size());
    bytes->insert(bytes->end(), encoded.mHead.begin(), encoded.mHead.end());
    bytes->insert(bytes->end(), encoded.mValues.begin(), encoded.mValues.end());
    bytes->insert(bytes->end(), encoded.mTrailer.begin(), encoded.mTrailer.end());
    return bytes;
}

// With a limit of 100, a first unit of 60 with 20 written and a payload of 40 behind it, adding 50
// gives 130: the first stays, the second goes, and 90 remain. If nothing more can be dropped, the
// unit is appended even beyond the limit.
std::size_t COutbox::Append(TBytes unit, bool droppable, std::size_t done) {
    if (!mUnits.empty()) done = 0;
    const std::size_t size = unit->size() - done;
    std::size_t dropped = 0;
    // Oldest first; the first unit stays while part of it is on the wire,
    // or the peer would read the rest of another unit after it.
    for (auto it = mUnits.begin(); mBytes + size > mLimit && it != mUnits.end();) {
        const bool partly_written = it == mUnits.begin() && mHead_Done > 0;
        if (!it->mDroppable || partly_written) {
            ++it;
            continue;
        }
        const bool first = it == mUnits.begin();
        mBytes -= it->mBytes->size() - (first ? mHead_Done : 0);
        it = mUnits.erase(it);
        ++dropped;
    }
    if (mUnits.empty()) mHead_Done = done;
    // Full size even when `done` is above zero, because Flush subtracts the full size.
    if (!droppable) mControl_Bytes += unit->size();
    mUnits.push_back(TEntry{std::move(unit), droppable});
    mBytes += size;
    mDropped += dropped;
    return dropped;
}

COutbox::NFlush COutbox::Flush(int socket, int& error) {
    while (!mUnits.empty()) {
        iovec parts[Gather_Units];
        std::size_t count = 0;
        for (auto it = mUnits.begin(); it != mUnits.end() && count < Gather_Units; ++it, ++count) {
            const std::size_t skip = count == 0 ? mHead_Done : 0;
            parts[count].iov_base = const_cast<std::uint8_t*>(it->mBytes->data() + skip);
            parts[count].iov_len = it->mBytes->size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(socket, &message, Write_Flags);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return NFlush::Blocked;
            error = errno;
            return NFlush::Failed;
        }
        // Take off what went out: whole units, then part of the next one.
        std::size_t left = static_cast<std::size_t>(written);
        mBytes -= left;
        // With units of 10 and 20 bytes, 4 already written, a write of 11 finishes the first (6)
        // and leaves mHead_Done at 5 in the second.
        while (left > 0) {
            const std::size_t rest = mUnits.front().mBytes->size() - mHead_Done;
            if (left < rest) {
                mHead_Done += left;
                break;
            }
            left -= rest;
            if (!mUnits.front().mDroppable) mControl_Bytes -= mUnits.front().mBytes->size();
            mUnits.pop_front();
            mHead_Done = 0;
        }
        // Without progress the loop would repeat the same call.
        if (written == 0) return NFlush::Blocked;
    }
    return NFlush::Empty;
}

// Payloads are counted before the queue is emptied, a partly written one included; mDropped stays
// unchanged.
std::size_t COutbox::Clear() {
    std::size_t payloads = 0;
    for (const TEntry& entry : mUnits) payloads += entry.mDroppable ? 1 : 0;
    mUnits.clear();
    mHead_Done = 0;
    mBytes = 0;
    mControl_Bytes = 0;
    return payloads;
}
