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
#include "logger/logger.h"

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
        std::vector<std::uint8_t> stream = Header(1, 6);  // finalize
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

}  // namespace
