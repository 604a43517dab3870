/*
 * Drives a COutbox over local stream socket pairs: units are appended, flushed into one end and
 * read back from the other. Filler bytes identify a unit, so the received stream itself shows what
 * was dropped, repeated or reordered. The tests cover making room under a byte limit, resuming
 * after a partial write, and a peer that has gone.
 */
#include "communicator/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <vector>

namespace {

// Fills the whole unit with its mark, so received bytes can be traced back to the unit they came
// from.
COutbox::TBytes Unit(std::size_t size, std::uint8_t mark) {
    return std::make_shared<const std::vector<std::uint8_t>>(size, mark);
}

// Takes what has arrived without blocking. It stops both when nothing more waits and when the peer
// has closed, so the result does not tell the two apart.
std::vector<std::uint8_t> Read_All(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace

// Room is made by dropping the oldest payloads, never the unit partly on the
// wire and never a control unit; what reaches the peer is whole units in
// their order.
TEST(Outbox, DropsOldestWholePayloadsOnlyAndWritesTheRestInOrder) {
    struct TCase {
        const char* mName;
        std::size_t mHead_Done;        // of the first unit
        std::vector<bool> mDroppable;  // units 1.. appended, 100 bytes each
        std::size_t mLimit;
        std::vector<std::uint8_t> mKept;  // marks that reach the peer
    } cases[] = {
        {"fits", 0, {true, true, true}, 1000, {1, 2, 3}},
        {"oldest go first", 0, {true, true, true, true}, 250, {3, 4}},
        {"partly written head stays", 40, {true, true, true, true}, 250, {1, 4}},
        {"control units stay", 0, {false, true, false, true}, 250, {1, 3, 4}},
    };
    // With a limit of 250, the third unit of "oldest go first" brings the total to 300 and pushes
    // out unit 1, and the fourth pushes out unit 2. In "control units stay" 300 bytes remain at
    // the end: the newest payload is kept although it exceeds the limit.
    for (const TCase& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        COutbox outbox(c.mLimit);
        std::vector<std::vector<std::uint8_t>> sent;
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < c.mDroppable.size(); ++i) {
            const auto mark = static_cast<std::uint8_t>(i + 1);
            dropped += outbox.Append(Unit(100, mark), c.mDroppable[i], i == 0 ? c.mHead_Done : 0);
        }
        EXPECT_EQ(dropped, c.mDroppable.size() - c.mKept.size()) << c.mName;
        EXPECT_EQ(outbox.Dropped(), dropped) << c.mName;
        std::size_t control = 0;
        for (bool droppable : c.mDroppable) control += droppable ? 0 : 100;
        EXPECT_EQ(outbox.Control_Bytes(), control) << c.mName;
        int error = 0;
        EXPECT_EQ(outbox.Flush(pair[0], error), COutbox::NFlush::Empty) << c.mName;
        EXPECT_EQ(outbox.Bytes(), 0u) << c.mName;
        EXPECT_EQ(outbox.Control_Bytes(), 0u) << c.mName;
        std::vector<std::uint8_t> expected;
        for (std::uint8_t mark : c.mKept) {
            // Bytes counted as already written are not sent again: a head with 40 done contributes
            // only its last 60.
            const std::size_t skip = mark == 1 ? c.mHead_Done : 0;
            expected.insert(expected.end(), 100 - skip, mark);
        }
        EXPECT_EQ(Read_All(pair[1]), expected) << c.mName;
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A socket that takes only part of what waits: the rest stays, the next
// flush goes on exactly where the last one stopped, and a dropped payload
// never cuts into the unit on the wire.
TEST(Outbox, ContinuesAPartialWriteExactlyAcrossFlushes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The 40 units of 1500 bytes make 60000, below the limit of 65536, so a missing byte cannot be
    // explained by a drop.
    COutbox outbox(64 * 1024);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 40; ++i) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(1500);
        // Unit i counts up from i, wrapping after 255, so a skipped or repeated stretch changes
        // the sequence.
        std::iota(bytes->begin(), bytes->end(), static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), bytes->begin(), bytes->end());
        outbox.Append(bytes, true);
    }
    std::vector<std::uint8_t> received;
    int error = 0;
    // Reading after a flush frees socket space for the next one. The cap on rounds turns a stalled
    // outbox into a failure instead of an endless loop.
    for (int round = 0; round < 1000 && !outbox.Empty(); ++round) {
        const COutbox::NFlush result = outbox.Flush(pair[0], error);
        ASSERT_NE(result, COutbox::NFlush::Failed) << error;
        const auto part = Read_All(pair[1]);
        received.insert(received.end(), part.begin(), part.end());
    }
    const auto part = Read_All(pair[1]);
    received.insert(received.end(), part.begin(), part.end());
    EXPECT_TRUE(outbox.Empty());
    EXPECT_EQ(received, expected);
    ::close(pair[0]);
    ::close(pair[1]);
}

// Writing to a closed peer must come back as EPIPE through the error argument; a SIGPIPE left at
// its default action would end the test process.
TEST(Outbox, ReportsAFailedSocket) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    COutbox outbox(1000);
    outbox.Append(Unit(10, 1), false);
    outbox.Append(Unit(10, 2), true);
    int error = 0;
    EXPECT_EQ(outbox.Flush(pair[0], error), COutbox::NFlush::Failed);
    EXPECT_EQ(error, EPIPE);
    // One control unit and one payload were appended, yet the expected count is 1.
    EXPECT_EQ(outbox.Clear(), 1u);
    EXPECT_TRUE(outbox.Empty());
    ::close(pair[0]);
}
