// The reactor over socket pairs, without a listening socket: inbound
// sessions on one end of each pair, the test speaking for the peer on the
// other. A registry change made during a walk, or while the reactor waits
// in select, must reach the right session at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "communicator/communicator.h"
#include "joined_unit.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"

using namespace std::chrono_literals;

// Reaches the reactor's private steps, as the reactor itself takes them.
class CReactor_Probe {
  public:
    explicit CReactor_Probe(CCommunicator& communicator) : mCommunicator(communicator) {}

    // An inbound session on `fd`, in the tables but not yet registered.
    CCommunicator::CSession& Add_Inbound(std::size_t id, int fd) {
        CExclusive_Lock tables(mCommunicator.mInbound_Mutex);
        return mCommunicator.mInbound_Sessions
            .emplace(std::piecewise_construct, std::forward_as_tuple(id),
                     std::forward_as_tuple(mCommunicator, id, fd))
            .first->second;
    }
    void Register(int fd, std::size_t id) { mCommunicator.Register_Socket(fd, id); }
    void Unregister(int fd, std::size_t id) { mCommunicator.Unregister_Socket(fd, id); }
    // Whether the registry watches `fd` or maps it to a session.
    bool Registered(int fd) {
        CLock registry(mCommunicator.mRegistry_Mutex);
        return mCommunicator.mSock_Set.Contains(fd) || mCommunicator.mSocket_Map.count(fd) != 0;
    }

    // A walk over no ready descriptors: what the test does between these two
    // happens while a walk is in progress.
    void Begin_Walk() {
        fd_set none;
        FD_ZERO(&none);
        mCommunicator.Begin_Walk(none);
    }
    void End_Walk() { mCommunicator.End_Walk(); }

    // The reactor thread, as Start runs it, without a listening socket.
    bool Start_Reactor() {
        if (!mCommunicator.Open_Wake_Pipe()) return false;
        {
            CLock registry(mCommunicator.mRegistry_Mutex);
            mCommunicator.mSock_Set.Add(mCommunicator.mWake_Pipe[0]);
        }
        mCommunicator.mRunning = true;
        mCommunicator.mReactor_Thread =
            std::make_unique<std::thread>(&CCommunicator::Reactor_Thread_Fnc, &mCommunicator);
        return true;
    }

  private:
    CCommunicator& mCommunicator;
};

namespace {

std::vector<std::uint8_t> Bytes(pdu::ISerializable&& unit) {
    pdu::TEncoded_Unit encoded;
    EXPECT_TRUE(pdu::Encode(unit, encoded));
    return test_support::Joined(encoded);
}

// Sends a keepalive request from the peer's end and waits, up to `timeout`,
// for the session's reply; true when the reply came whole and right.
bool Keepalive_Answered(int peer, std::uint32_t sequence, std::chrono::milliseconds timeout) {
    const std::vector<std::uint8_t> request = Bytes(pdu::CKeepalive(sequence, false));
    if (::send(peer, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    const std::vector<std::uint8_t> expected = Bytes(pdu::CKeepalive(sequence, true));
    std::vector<std::uint8_t> reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reply.size() < expected.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{peer, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buffer[64];
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) return false;
        reply.insert(reply.end(), buffer, buffer + n);
    }
    return reply == expected;
}

class Reactor : public ::testing::Test {
  protected:
    void SetUp() override { CLogger::Initialize(NDiagnostics_Level::None); }
    void TearDown() override {
        // Stops the reactor and closes the sessions' ends of the pairs.
        mCommunicator.Terminate();
        for (int fd : mPeer_Ends) ::close(fd);
        CLogger::Deinitialize();
    }

    // A socket pair: the session's end, and the peer's end (closed by the
    // fixture).
    std::pair<int, int> Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mPeer_Ends.push_back(fds[1]);
        return {fds[0], fds[1]};
    }

    CCommunicator mCommunicator;
    CReactor_Probe mProbe{mCommunicator};
    std::vector<int> mPeer_Ends;
};

TEST_F(Reactor, DescriptorClosedAndReusedDuringAWalkIsServedForItsNewOwner) {
    const auto [lost_end, lost_peer] = Pair();
    CCommunicator::CSession& lost = mProbe.Add_Inbound(1, lost_end);
    mProbe.Register(lost_end, 1);

    mProbe.Begin_Walk();
    // The session is lost and closed during the walk, and a new connection
    // gets the same descriptor number and registers it.
    lost.Invalidate_Session();
    lost.Terminate();
    const auto [reused_end, reused_peer] = Pair();
    ASSERT_EQ(reused_end, lost_end) << "the descriptor was not reused; the scenario did not happen";
    mProbe.Add_Inbound(2, reused_end);
    mProbe.Register(reused_end, 2);
    mProbe.End_Walk();

    ASSERT_TRUE(mProbe.Start_Reactor());
    EXPECT_TRUE(Keepalive_Answered(reused_peer, 11, 5s))
        << "the reused descriptor is not watched for its new session";
}

TEST_F(Reactor, SocketRegisteredAndLostDuringAWalkIsNotWatched) {
    const auto [end, peer] = Pair();
    mProbe.Add_Inbound(1, end);

    mProbe.Begin_Walk();
    // A connect task registers its new connection while the reactor walks,
    // and the handshake fails at once (the peer went away): the session is
    // invalidated before the walk ends. Left watched, the lost descriptor
    // would be read by the reactor while the session's next connect task
    // closes and replaces it.
    mProbe.Register(end, 1);
    mProbe.Unregister(end, 1);
    mProbe.End_Walk();

    EXPECT_FALSE(mProbe.Registered(end))
        << "a descriptor unregistered after its registration is still watched";
}

TEST_F(Reactor, SocketRegisteredWhileTheReactorWaitsIsServedAtOnce) {
    const auto [first_end, first_peer] = Pair();
    const auto [late_end, late_peer] = Pair();
    mProbe.Add_Inbound(1, first_end);
    mProbe.Add_Inbound(2, late_end);
    mProbe.Register(first_end, 1);
    ASSERT_TRUE(mProbe.Start_Reactor());

    // Once the first session's request is answered the reactor goes back to
    // select, which waits a second for the next event; let it get there.
    ASSERT_TRUE(Keepalive_Answered(first_peer, 1, 5s));
    std::this_thread::sleep_for(100ms);

    // Registered while the reactor waits, as a connect task does: without a
    // wake-up it would be watched only after select's second ran out.
    mProbe.Register(late_end, 2);
    EXPECT_TRUE(Keepalive_Answered(late_peer, 2, 500ms))
        << "a socket registered during select waited for the select to time out";
}

}  // namespace
