// The receive path driven from bytes, without a network: a session whose
// connection is refused while it stays registered-looking (Terminated) must
// never read a refused unit's announced length into its buffer later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "communicator/byte_source.h"
#include "communicator/communicator.h"
#include "communicator/session.h"
#include "joined_unit.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu_format.h"

namespace {

class CBytes_Source final : public IByte_Source {
  public:
    explicit CBytes_Source(std::vector<std::uint8_t> bytes) : mBytes(std::move(bytes)) {}
    std::uint64_t Fill() override { return mBytes.size() - mPosition; }
    ssize_t Read(std::uint8_t* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, mBytes.size() - mPosition);
        if (n > 0) std::memcpy(buffer, mBytes.data() + mPosition, n);
        mPosition += n;
        return static_cast<ssize_t>(n);
    }

  private:
    std::vector<std::uint8_t> mBytes;
    std::size_t mPosition = 0;
};

std::vector<std::uint8_t> Header(std::uint32_t payload_size, std::uint8_t opcode) {
    std::vector<std::uint8_t> bytes = {0x4D, 0x45, 0x49, 0x44};
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(payload_size >> (8 * i)));
    bytes.push_back(opcode);
    return bytes;
}

using test_support::Joined;

const GUID Peer_GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// The handshake request of the peer Peer_GUID, as its first bytes.
std::vector<std::uint8_t> Greeting() {
    pdu::CHandshake handshake;
    handshake.Set_GUID(Peer_GUID);
    pdu::TEncoded_Unit encoded;
    EXPECT_TRUE(pdu::Encode(handshake, encoded));
    return Joined(encoded);
}

class Receive_Path : public ::testing::Test {
  protected:
    void SetUp() override {
        CLogger::Initialize(NDiagnostics_Level::None);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mPair), 0);
        fcntl(mPair[0], F_SETFL, fcntl(mPair[0], F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        ::close(mPair[1]);
        CLogger::Deinitialize();
    }

    int mPair[2] = {-1, -1};
};

TEST_F(Receive_Path, RefusedHeaderAfterFinalizeLeavesNoUnitInProgress) {
    CCommunicator communicator;
    {
        CCommunicator::CSession session(communicator, 1, mPair[0]);
        std::vector<std::uint8_t> stream = Greeting();
        const std::vector<std::uint8_t> finalize = Header(1, 6);
        stream.insert(stream.end(), finalize.begin(), finalize.end());
        stream.push_back(1);
        const std::vector<std::uint8_t> oversized = Header(67240000, 3);
        stream.insert(stream.end(), oversized.begin(), oversized.end());
        CBytes_Source first(stream);
        session.Process_Incoming_Data(first);
        EXPECT_EQ(session.Get_Session_State(), NSession_State::Terminated);

        // Whatever comes next starts a new unit: 70,000 bytes of a would-be
        // payload must not be written past the 65,536-byte buffer.
        CBytes_Source later(std::vector<std::uint8_t>(70000, 0xAB));
        session.Process_Incoming_Data(later);
        EXPECT_EQ(session.Get_Session_State(), NSession_State::Terminated);
        session.Terminate();
    }
}

// Units that lie whole in one pass are decoded where the pass read them;
// units cut by the end of a pass are put together in the session's buffer.
// Whichever way, every unit comes out with its own values, in order.
TEST_F(Receive_Path, UnitsWholeInAPassAndUnitsAcrossPassesArriveIntact) {
    const GUID source = Peer_GUID;
    std::vector<std::uint8_t> stream = Greeting();
    pdu::TEncoded_Unit encoded;
    const std::size_t sizes[] = {1, 8185, 3, 1024, 8185, 8185, 2, 8185};
    std::vector<std::vector<double>> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<double> values(sizes[i]);
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<double>(i * 100000 + k);
        sent.push_back(values);
    }

    for (const std::size_t chunk :
         {std::size_t{65536}, std::size_t{65529}, std::size_t{7}, std::size_t{40000}}) {
        CCommunicator communicator;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        std::vector<std::uint8_t> bytes = stream;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            pdu::Encode_Values_Unit(i + 1, sent[i], source, NOpcode::Intermediate_Candidate,
                                    encoded);
            const std::vector<std::uint8_t> unit = Joined(encoded);
            bytes.insert(bytes.end(), unit.begin(), unit.end());
        }
        {
            CCommunicator::CSession session(communicator, 1, pair[0]);
            std::size_t written = 0;
            std::size_t received = 0;
            std::vector<double> values;
            std::uint64_t generation = 0;
            GUID from{};
            while (written < bytes.size()) {
                const std::size_t n = std::min(chunk, bytes.size() - written);
                ASSERT_EQ(::write(pair[1], bytes.data() + written, n), static_cast<ssize_t>(n));
                written += n;
                ASSERT_TRUE(session.Process_Incoming_Data()) << "chunk " << chunk;
                // Taken out as they come, so the queue's bound drops none.
                while (communicator.Pop_Intermediate_Candidate(values, generation, from)) {
                    ASSERT_LT(received, sent.size());
                    EXPECT_EQ(generation, received + 1) << "chunk " << chunk;
                    EXPECT_EQ(values, sent[received]) << "chunk " << chunk << " unit " << received;
                    EXPECT_EQ(from, source);
                    ++received;
                }
            }
            EXPECT_EQ(received, sent.size()) << "chunk " << chunk;
            session.Terminate();
        }
        ::close(pair[1]);
    }
}

// A unit announced larger than 65,535 bytes is refused also when it lies
// whole in what one pass read: 8,747 values sent as one unit never reach the
// queue, and the connection ends.
TEST_F(Receive_Path, OversizeUnitWholeInOnePassIsRefused) {
    const GUID source = Peer_GUID;
    std::vector<std::uint8_t> bytes = Greeting();
    pdu::TEncoded_Unit encoded;
    const std::vector<double> values(8747, 1.5);
    pdu::Encode_Values_Unit(1, values, source, NOpcode::Intermediate_Candidate, encoded);
    const std::vector<std::uint8_t> unit = Joined(encoded);
    ASSERT_GT(unit.size(), Max_PDU_Size);
    bytes.insert(bytes.end(), unit.begin(), unit.end());
    int buffer = 1 << 20;
    setsockopt(mPair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ASSERT_EQ(::write(mPair[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    CCommunicator communicator;
    {
        CCommunicator::CSession session(communicator, 1, mPair[0]);
        EXPECT_FALSE(session.Process_Incoming_Data());
        std::vector<double> popped;
        std::uint64_t generation = 0;
        GUID from{};
        EXPECT_FALSE(communicator.Pop_Intermediate_Candidate(popped, generation, from))
            << "an oversize unit was queued";
        session.Terminate();
    }
}

}  // namespace
