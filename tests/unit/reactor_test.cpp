// The reactor over socket pairs, without a listening socket: inbound
// sessions on one end of each pair, the test speaking for the peer on the
// other. A registry change made during a walk, or while the reactor waits
// for input, must reach the right session at once. An outbound session
// whose peer is a listening socket of the test must greet each of its
// connections once, also when the reactor restarts it while its connect
// task is still on the way.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "communicator/communicator.h"
#include "communicator/session.h"
#include "free_port.h"
#include "joined_unit.h"
#include "logger/logger.h"
#include "pdu/framing.h"
#include "pdu/pdu.h"

using namespace std::chrono_literals;

// Reaches the reactor's private steps, as the reactor itself takes them.
class CReactor_Probe {
  public:
    // Opens the descriptor set, as Start does before any registration.
    explicit CReactor_Probe(CCommunicator& communicator) : mCommunicator(communicator) {
        EXPECT_TRUE(mCommunicator.mSock_Set.Open());
    }

    // An inbound session on `fd`, in the tables but not yet registered.
    // `shaken`: it has shaken hands already (a session answers nothing
    // else first).
    CCommunicator::CSession& Add_Inbound(std::size_t id, int fd, bool shaken = true) {
        CExclusive_Lock tables(mCommunicator.mInbound_Mutex);
        CCommunicator::CSession& session =
            mCommunicator.mInbound_Sessions
                .emplace(std::piecewise_construct, std::forward_as_tuple(id),
                         std::forward_as_tuple(mCommunicator, id, fd))
                .first->second;
        gReactor_Role.Assert_Held();  // no reactor runs yet
        if (shaken)
            session.mRemote_GUID = GUID{0x5EED0000u + static_cast<std::uint32_t>(id), 1, 2, {3}};
        return session;
    }
    // An outbound session to `port` on 127.0.0.1, in the tables, not started.
    CCommunicator::CSession& Add_Outbound(std::size_t id, std::uint16_t port) {
        CExclusive_Lock tables(mCommunicator.mOutbound_Mutex);
        return mCommunicator.mOutbound_Sessions
            .emplace(std::piecewise_construct, std::forward_as_tuple(id),
                     std::forward_as_tuple(mCommunicator, id, std::string("127.0.0.1"), port))
            .first->second;
    }
    // Runs `hold` in the session's connect tasks between the registration
    // and the handshake. Set before the session starts.
    static void Before_Handshake(CCommunicator::CSession& session, std::function<void()> hold) {
        session.mBefore_Handshake = std::move(hold);
    }
    // An outbound session that operates on `fd`, as its handshake leaves it.
    static void Operate(CCommunicator::CSession& session, int fd) {
        session.mSocket = fd;
        session.mState = NSession_State::Operating;
    }
    // An outbound session that sent its handshake on `fd` and waits for the
    // reply.
    static void Handshake_Sent(CCommunicator::CSession& session, int fd) {
        session.mSocket = fd;
        session.mState = NSession_State::Handshaking;
    }
    // An outbound session lost after it carried a payload, with the pause
    // that earlier failed restarts left.
    static void Lose_After_Payload(CCommunicator::CSession& session,
                                   std::chrono::milliseconds pause) {
        session.mState = NSession_State::Pending;
        session.mCarried_Payload = true;
        session.mRestart_Pause = pause;
    }
    void Set_Local_ID(const GUID& guid) { mCommunicator.mLocal_ID = guid; }
    // Loses the session while a unit of which `done` of `expected` bytes
    // went out waits in its outgoing buffer, as a sender leaves it.
    static void Give_Up(CCommunicator::CSession& session, std::size_t done, std::size_t expected) {
        CLock lock(session.mSend_Mutex);
        session.mOutbox.Append(std::make_shared<const std::vector<std::uint8_t>>(expected, 0), true,
                               done);
        session.Invalidate_Session_Locked();
    }
    std::size_t Restart_Requests() {
        CLock registry(mCommunicator.mRegistry_Mutex);
        return mCommunicator.mRestart_Requests.size();
    }
    void Mark_Finalizing() { mCommunicator.mFinalizing = true; }
    // Running as far as a finalising caller can tell, without a reactor
    // thread: the test serves the sockets itself.
    void Mark_Running() { mCommunicator.mRunning = true; }
    // The once-a-second sweep, as a quiet pass runs it.
    void Sweep() {
        int countdown = CCommunicator::Statistics_Period;
        mCommunicator.Periodic_Sweep(countdown, true);
    }
    bool Has_Session(std::size_t id) { return mCommunicator.Find_Session(id) != nullptr; }
    // Accepting on a listening socket of the test, with the pause that
    // earlier descriptor shortages left.
    void Set_Listener(int fd, std::chrono::milliseconds pause) {
        mCommunicator.mListen_Socket = fd;
        mCommunicator.mAccept_Pause = pause;
    }
    void Accept() { mCommunicator.Accept_Connection(); }
    std::chrono::milliseconds Accept_Pause() const { return mCommunicator.mAccept_Pause; }
    void Register(int fd, std::size_t id) { mCommunicator.Register_Socket(fd, id); }
    void Unregister(int fd, std::size_t id) { mCommunicator.Unregister_Socket(fd, id); }
    // Whether the registry watches `fd` or maps it to a session.
    bool Registered(int fd) {
        CLock registry(mCommunicator.mRegistry_Mutex);
        return mCommunicator.mSock_Set.Contains(fd) || mCommunicator.mSocket_Map.count(fd) != 0;
    }

    // A walk over no ready descriptors: what the test does between these two
    // happens while a walk is in progress.
    void Begin_Walk() { mCommunicator.Begin_Walk({}); }
    void End_Walk() { mCommunicator.End_Walk(); }
    // A walk over `fd` found readable, as the reactor makes it.
    void Dispatch(int fd) { mCommunicator.Dispatch_Ready_Sockets({fd}); }
    // The queued invalidations and restarts, as each reactor pass begins.
    void Pass_Start() {
        mCommunicator.Perform_Invalidations();
        mCommunicator.Perform_Restarts();
    }

    // The reactor thread, as Start runs it, without a listening socket.
    bool Start_Reactor() {
        if (!mCommunicator.Open_Wake_Pipe()) return false;
        {
            CLock registry(mCommunicator.mRegistry_Mutex);
            if (!mCommunicator.mSock_Set.Open()) return false;
            if (!mCommunicator.mSock_Set.Add(mCommunicator.mWake_Pipe[0])) return false;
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

// Waits, up to `timeout`, for `fd` to be readable (or closed by its peer).
bool Readable_Within(int fd, std::chrono::milliseconds timeout) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(timeout.count())) > 0;
}

// A connection accepted on `listener` within `timeout`; -1 when none came.
int Accept_Within(int listener, std::chrono::milliseconds timeout) {
    return Readable_Within(listener, timeout) ? ::accept(listener, nullptr, nullptr) : -1;
}

// Reads `fd` into `bytes` until they number `at_least`, or until the peer
// closes; false when neither happened within `timeout`.
bool Read_Into(int fd, std::vector<std::uint8_t>& bytes, std::size_t at_least,
               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < at_least) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!Readable_Within(fd, left)) continue;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) return n == 0;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return true;
}

// Holds the first thread that calls Hold until Open, for 10 s at most; later
// callers go straight on.
class CGate {
  public:
    void Hold() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mHeld) return;
        mHeld = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, 10s, [this] { return mOpen; });
    }
    bool Wait_Held(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [this] { return mHeld; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
    bool mOpen = false;
};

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

    // An outbound session 1 operating on a socket pair, and the peer's end.
    std::pair<CCommunicator::CSession&, int> Operating_Outbound() {
        const auto [end, peer] = Pair();
        CCommunicator::CSession& session = mProbe.Add_Outbound(1, 1);
        CReactor_Probe::Operate(session, end);
        return {session, peer};
    }

    // A socket listening on 127.0.0.1 (closed by the fixture); -1 when none
    // could be had.
    int Listen(std::uint16_t& port) {
        port = test_support::Free_Port();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        mPeer_Ends.push_back(fd);
        const sockaddr_in address = test_support::Loopback_Address(port);
        if (port == 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            return -1;
        }
        return fd;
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
    // the wait for input, which lasts a second; let it get there.
    ASSERT_TRUE(Keepalive_Answered(first_peer, 1, 5s));
    std::this_thread::sleep_for(100ms);

    // Registered while the reactor waits, as a connect task does: without a
    // wake-up the poll backend would watch it only after that second ran out.
    mProbe.Register(late_end, 2);
    EXPECT_TRUE(Keepalive_Answered(late_peer, 2, 500ms))
        << "a socket registered during the wait waited for the wait to time out";
}

TEST_F(Reactor, SessionLostBeforeItsHandshakeGreetsItsNextConnectionOnce) {
    std::uint16_t port = 0;
    const int listener = Listen(port);
    ASSERT_GE(listener, 0);
    CCommunicator::CSession& session = mProbe.Add_Outbound(1, port);
    // The first connect task stops between registering its connection and
    // greeting the peer; the later ones go straight on. The session keeps
    // the gate for as long as its tasks may reach it.
    const auto gate = std::make_shared<CGate>();
    CReactor_Probe::Before_Handshake(session, [gate] { gate->Hold(); });
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(gate->Wait_Held(10s)) << "the connect task never registered its connection";

    // The peer closes the connection as soon as it has accepted it, and the
    // reactor's walk finds the registered socket closed.
    const int first = Accept_Within(listener, 5s);
    ASSERT_GE(first, 0);
    ::close(first);
    ASSERT_TRUE(Readable_Within(session.Get_Socket(), 5s));
    mProbe.Dispatch(session.Get_Socket());

    // The reactor's next pass, on a thread of its own: a restart waits for
    // the old task. The task goes on once that pass is over, or once the
    // restart it made has connected to the peer again.
    auto pass = std::async(std::launch::async, [this] { mProbe.Pass_Start(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pass.wait_for(0s) != std::future_status::ready && !Readable_Within(listener, 10ms) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    gate->Open();
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);

    // Passes until the lost session has connected again.
    int second = -1;
    while (second < 0 && std::chrono::steady_clock::now() < deadline + 10s) {
        mProbe.Pass_Start();
        second = Accept_Within(listener, 10ms);
    }
    ASSERT_GE(second, 0) << "the lost session was never restarted";
    mPeer_Ends.push_back(second);

    pdu::CHandshake greeting;
    greeting.Set_GUID(mCommunicator.Get_Local_ID());
    const std::vector<std::uint8_t> handshake = Bytes(std::move(greeting));
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(Read_Into(second, received, handshake.size(), 5s));
    // Terminate waits for the connect task and closes the connection, so
    // whatever was written on it has arrived before its end.
    session.Terminate();
    EXPECT_TRUE(Read_Into(second, received, SIZE_MAX, 5s));
    EXPECT_EQ(received, handshake)
        << "the new connection was not greeted exactly once: " << received.size() << " bytes for a "
        << handshake.size() << "-byte handshake";
}

// While the node finalises, a lost session keeps its state (it is not
// restarted) but is lost all the same: a broadcast must pass it by. Were it
// written, a peer that stopped reading would hold that session's send lock
// for the broadcast's whole deadline, while the reactor, sweeping the ended
// session, waits for that lock.
TEST_F(Reactor, BroadcastPassesBySessionLostWhileTheNodeFinalises) {
    const auto [session, peer] = Operating_Outbound();
    mProbe.Mark_Finalizing();
    session.Invalidate_Session();
    ASSERT_TRUE(session.Is_Lost());
    ASSERT_EQ(session.Get_Session_State(), NSession_State::Operating);

    const std::vector<double> values{1.0, 2.0};
    const GUID source{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    mCommunicator.Broadcast_Candidate(values, 7, source);
    pollfd watch{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&watch, 1, 0), 0) << "a lost session was written to";
}

// A handshake request that names this node itself (it reached itself under
// another address) is answered, so that its connecting side gives up, and
// the session ends here: it never operates.
TEST_F(Reactor, HandshakeFromThisNodeItselfEndsTheSession) {
    const GUID self{0xAB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    mProbe.Set_Local_ID(self);
    const auto [end, peer] = Pair();
    CCommunicator::CSession& session = mProbe.Add_Inbound(1, end);
    mProbe.Register(end, 1);
    pdu::CHandshake request;
    request.Set_GUID(self);
    const std::vector<std::uint8_t> bytes = Bytes(std::move(request));
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    mProbe.Dispatch(end);
    EXPECT_TRUE(session.Is_Lost()) << "the session to this node itself goes on";
    EXPECT_NE(session.Get_Session_State(), NSession_State::Operating);
    std::uint64_t outbound = 0, inbound = 0;
    mCommunicator.Get_Peer_Count(outbound, inbound);
    EXPECT_EQ(inbound, 0u) << "this node counts itself as a peer";
}

// A reply is taken only by an outbound session waiting for it: one that
// comes after the peer's finalize unit, in the same pass, must not bring the
// Terminated session back to Operating.
TEST_F(Reactor, ReplyAfterFinalizeDoesNotRevivePeer) {
    const GUID self{0xAB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const GUID other{0xCD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    mProbe.Set_Local_ID(self);
    const auto [end, peer] = Pair();
    CCommunicator::CSession& session = mProbe.Add_Outbound(1, 1);
    CReactor_Probe::Handshake_Sent(session, end);
    mProbe.Register(end, 1);
    std::vector<std::uint8_t> bytes = Bytes(pdu::CFinalize(true));
    pdu::CHandshake_Reply reply(NResponse_Code::OK);
    reply.Set_GUID(other);
    const std::vector<std::uint8_t> late = Bytes(std::move(reply));
    bytes.insert(bytes.end(), late.begin(), late.end());
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    mProbe.Dispatch(end);
    EXPECT_NE(session.Get_Session_State(), NSession_State::Operating);
    std::uint64_t outbound = 0, inbound = 0;
    mCommunicator.Get_Peer_Count(outbound, inbound);
    EXPECT_EQ(outbound, 0u) << "a finalised peer operates again";
}

// The handshake deadline is for accepted connections: an outbound session
// still trying to reach a peer that is not up yet is kept, however long
// that takes, or a peer that comes up late would never be connected.
TEST_F(Reactor, OutboundSessionStillConnectingOutlivesTheHandshakeDeadline) {
    mProbe.Add_Outbound(1, 1);  // not started: no connection yet, as a connect task retrying
    const auto [end, peer] = Pair();
    mProbe.Add_Inbound(2, end, false);         // accepted, never shakes hands
    std::this_thread::sleep_for(10s + 200ms);  // past the 10 s deadline
    mProbe.Sweep();
    EXPECT_FALSE(mProbe.Has_Session(2)) << "an accepted connection outlived its deadline";
    EXPECT_TRUE(mProbe.Has_Session(1)) << "a connecting outbound session was retired";
}

// A connection that carried a payload proved itself: when it is lost, it is
// made again at once, whatever pause earlier failures had built up.
TEST_F(Reactor, ProvenSessionIsReconnectedWithoutPause) {
    std::uint16_t port = 0;
    ASSERT_GE(Listen(port), 0);
    CCommunicator::CSession& session = mProbe.Add_Outbound(1, port);
    CReactor_Probe::Lose_After_Payload(session, 400ms);
    ASSERT_TRUE(session.Restart());
    EXPECT_EQ(session.Get_Restart_Pause(), 0ms) << "the back-off was not reset";
}

// A good accept ends a shortage: the next one starts its pause from the
// bottom of the ladder again.
TEST_F(Reactor, GoodAcceptResetsTheAcceptPause) {
    std::uint16_t port = 0;
    const int listener = Listen(port);
    ASSERT_GE(listener, 0);
    mProbe.Set_Listener(listener, 800ms);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    mPeer_Ends.push_back(client);
    const sockaddr_in address = test_support::Loopback_Address(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(Readable_Within(listener, 5s));
    mProbe.Accept();
    EXPECT_EQ(mProbe.Accept_Pause(), 0ms);
    mProbe.Set_Listener(-1, 0ms);
}

// The finalize unit of the last inbound peer wakes the finalising caller at
// once; no sweep runs here (there is no reactor thread) that could wake it
// a second later instead.
TEST_F(Reactor, LastPeersFinalizeWakesTheFinalisingCaller) {
    const auto [end, peer] = Pair();
    mProbe.Add_Inbound(1, end);
    mProbe.Register(end, 1);
    mProbe.Mark_Running();
    auto finalize =
        std::async(std::launch::async, [this] { mCommunicator.Finalize_Communication(); });
    EXPECT_EQ(finalize.wait_for(200ms), std::future_status::timeout) << "the peer has not finished";
    const std::vector<std::uint8_t> bytes = Bytes(pdu::CFinalize(true));
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    mProbe.Dispatch(end);
    EXPECT_EQ(finalize.wait_for(10s), std::future_status::ready)
        << "the finalising caller was not woken by the peer's finalize unit";
    mCommunicator.Terminate();  // ends the wait should it still go on
}

// A session lost twice before the reactor restarts it (its receive path and
// a caller's write both fail) asks for one restart, not two: a second
// restart would wait for the first one's connect task on the reactor thread.
TEST_F(Reactor, SessionLostTwiceIsRestartedOnce) {
    const auto [session, peer] = Operating_Outbound();
    session.Invalidate_Session();
    session.Invalidate_Session();
    EXPECT_EQ(mProbe.Restart_Requests(), 1u);
}

// Nothing may follow half a unit on a connection: a unit given up after part
// of it went out shuts the connection down, so the peer sees its end at once
// also when no restart closes it (the node is finalising).
TEST_F(Reactor, HalfWrittenUnitEndsTheConnection) {
    const auto [session, peer] = Operating_Outbound();
    mProbe.Mark_Finalizing();
    CReactor_Probe::Give_Up(session, 10, 100);
    ASSERT_TRUE(Readable_Within(peer, 5s)) << "the connection of a half-written unit stays open";
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
