// How a node recovers from links that die without a word, and what it says
// about each end: an outbound session whose peer went silent is probed,
// ended and made again; every lost connection is logged with its reason; a
// second claim of a GUID stands beside the first instead of locking its
// owner out; a node listed twice is connected to once; and finalisation
// neither forgets a peer that reconnects nor a session that comes up late.
// Peers are raw sockets written by hand, against node processes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_wire.h"

namespace e2e {
namespace {

// Short, so that a dead link is found in seconds here; the default is 12.
const std::string Short_Timeout = "[network]\npeer-timeout=3\n";

std::string Loss_Line(const std::string& reason) {
    return R"(INFO : Connection lost in session (\d+) ; )" + reason + "$";
}

// The operating peer counts (outbound, inbound) of a node.
std::pair<int, int> Peers(CNode& node) {
    const std::string answer = node.Command("peers");
    return {std::atoi(Field(answer, 1).c_str()), std::atoi(Field(answer, 2).c_str())};
}

// Reads units off `link` until one with `opcode` comes (true) or the time
// runs out.
bool Await_Unit(raw::CRaw_Socket& link, uint8_t opcode, std::chrono::milliseconds timeout,
                raw::TUnit* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        raw::TUnit unit;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!link.Read_Unit(unit, std::max(left, std::chrono::milliseconds(1)))) return false;
        if (unit.mOpcode == opcode) {
            if (found) *found = unit;
            return true;
        }
    }
    return false;
}

using Recovery = CE2E_Test;

// A listed peer that accepts the connection and then never says a word
// again (its reset was lost, its host froze) must not hold the session for
// good: before the fix an outbound session sent no keepalive requests and
// waited for the handshake reply for ever, which is how a link stayed
// broken after a partition. The session asks, gives up, says why, and
// connects again.
TEST_F(Recovery, OutboundSessionToASilentPeerIsProbedEndedAndMadeAgain) {
    struct TCase {
        const char* mName;
        bool mReply;  // the peer answers the handshake, then goes silent
    } cases[] = {{"silent before the handshake reply", false},
                 {"silent after the handshake reply", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.mName);
        raw::CRaw_Listener silent;
        ASSERT_NE(silent.Port(), 0);
        CNode& node = Add_Node("node", Node_Options(0, {silent.Port()}, 5, Short_Timeout));
        node.Bring_Up();
        raw::CRaw_Socket first = silent.Accept();
        ASSERT_TRUE(first.Valid());
        if (c.mReply) {
            ASSERT_TRUE(first.Answer_Handshake(Source(0x51)));
            EXPECT_TRUE(Await_Unit(first, Op_Keepalive, 10s)) << "no keepalive request came";
        } else {
            raw::TUnit request;
            ASSERT_TRUE(first.Read_Unit(request));
            ASSERT_EQ(request.mOpcode, Op_Handshake);
        }
        // Nothing is answered: the session ends and a new connection comes.
        raw::CRaw_Socket second = silent.Accept(30s);
        EXPECT_TRUE(second.Valid()) << "the node never connected again";
        EXPECT_TRUE(node.Saw(Loss_Line(R"(timeout \(nothing heard for 3 s\))"), 5s));
        EXPECT_TRUE(second.Answer_Handshake(Source(0x52)));
        EXPECT_TRUE(node.Saw("Handshake complete with 127\\.0\\.0\\.1 " +
                             std::to_string(silent.Port()) + "$"));
        node.Quit();
    }
}

// Every end of a connection says why, in the line that reports it.
TEST_F(Recovery, EveryLostConnectionSaysWhy) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5, Short_Timeout));
    node.Bring_Up();
    struct TCase {
        const char* mName;
        void (*mEnd)(raw::CRaw_Socket& link);
        std::string mReason;
    } cases[] = {
        {"peer closes", [](raw::CRaw_Socket& link) { link.Close(); }, "end of stream"},
        {"peer resets",
         [](raw::CRaw_Socket& link) {
             const linger abort_on_close{1, 0};
             setsockopt(link.Fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
             link.Close();
         },
         R"(reset \(ECONNRESET\))"},
        {"peer sends garbage",
         [](raw::CRaw_Socket& link) {
             link.Write(Unit(Op_Keepalive, {1, 2, 3, 4, 0}, 0x1234));
         },
         "protocol error"},
        {"peer goes silent", [](raw::CRaw_Socket&) {}, R"(timeout \(nothing heard for 3 s\))"},
    };
    int k = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.mName);
        raw::CRaw_Socket link;
        ASSERT_TRUE(link.Connect(node.Port()));
        ASSERT_TRUE(link.Shake_Hands(Source(0x60 + ++k)));
        const size_t offset = node.Offset();
        c.mEnd(link);
        EXPECT_TRUE(node.Saw(Loss_Line(c.mReason), 15s, offset));
    }
}

// A second inbound session that claims a GUID another inbound session holds
// stands beside it: an inbound session only feeds the queues, so neither
// needs to go. Refusing the second claim locked the GUID's owner out for as
// long as a stranger (or the owner's own dead connection) held it. The
// conflict is logged once, the older session is probed at once, and the
// peer counts as one.
TEST_F(Recovery, SecondClaimOfAGuidStandsBesideTheFirst) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5));
    node.Bring_Up();
    const std::string guid = Source(0x71);
    raw::CRaw_Socket older, newer, third;
    ASSERT_TRUE(older.Connect(node.Port()));
    ASSERT_TRUE(older.Shake_Hands(guid));
    const size_t offset = node.Offset();
    ASSERT_TRUE(newer.Connect(node.Port()));
    ASSERT_TRUE(newer.Shake_Hands(guid)) << "the second claim was refused";
    EXPECT_TRUE(node.Saw(R"(WARN : Inbound session \d+ from 127\.0\.0\.1 )" +
                         std::to_string(newer.Local_Port()) + " claims GUID " + Quote(guid) +
                         R"( of inbound session \d+ ; keeping both$)"));
    EXPECT_TRUE(Await_Unit(older, Op_Keepalive, 3s)) << "the older session was not probed";
    ASSERT_TRUE(third.Connect(node.Port()));
    ASSERT_TRUE(third.Shake_Hands(guid));
    EXPECT_EQ(node.Count("claims GUID", offset), 1u) << "the conflict is logged once";
    EXPECT_EQ(Peers(node), std::make_pair(0, 1)) << "one peer, however many sessions";
    uint64_t generation = 0;
    for (raw::CRaw_Socket* link : {&older, &newer, &third}) {
        ++generation;
        const size_t before = node.Offset();
        ASSERT_TRUE(link->Write(Values_Unit(Op_Candidate, generation, {0.5}, guid)));
        EXPECT_TRUE(node.Saw(
            "Received a valid candidate of length 1 generation " + std::to_string(generation) + " ",
            Default_Timeout, before))
            << "session " << generation << " stopped delivering";
    }
}

// A node listed twice gets one session, with one warning, and is not
// reconnected to in a loop.
TEST_F(Recovery, RepeatedNodeListEntryIsConnectedOnce) {
    const auto ports = Free_Ports(2);
    CNode& peer = Add_Node("peer", Node_Options(ports[1], {}, 4));
    CNode& node = Add_Node("node", Node_Options(ports[0], {ports[1], ports[1]}, 4));
    peer.Bring_Up();
    node.Bring_Up();
    ASSERT_TRUE(Wait_Linked(node, peer));
    std::this_thread::sleep_for(3s);  // long enough for a loop to show
    EXPECT_EQ(peer.Count("Accepted new connection from"), 1u);
    EXPECT_EQ(node.Count("WARN : .*listed more than once"), 1u);
    EXPECT_EQ(Peers(node).first, 1);
}

// A session that completes its handshake while its node finalises is sent
// the finalise unit at once; before, the peer waited for it until the node
// deinitialised.
TEST_F(Recovery, SessionThatComesUpDuringFinalisationIsToldAtOnce) {
    raw::CRaw_Listener late;
    ASSERT_NE(late.Port(), 0);
    CNode& node = Add_Node("node", Node_Options(0, {late.Port()}, 5));
    node.Bring_Up();
    raw::CRaw_Socket link = late.Accept();
    ASSERT_TRUE(link.Valid());
    raw::TUnit request;
    ASSERT_TRUE(link.Read_Unit(request));
    ASSERT_EQ(request.mOpcode, Op_Handshake);
    const size_t offset = node.Offset();
    ASSERT_EQ(node.Command("finalize_async"), "0");
    EXPECT_TRUE(node.Saw("@@ finalize 0$", Default_Timeout, offset));
    ASSERT_TRUE(link.Write(Reply(0, Source(0x81))));
    EXPECT_TRUE(Await_Unit(link, Op_Finalize, 5s)) << "the finalise unit never came";
}

// A peer whose connection drops while the node finalises, and that comes
// back within the reconnect window, is waited for: its last payload and its
// finalise unit are not lost to a caller that deinitialises at once.
TEST_F(Recovery, FinalisationWaitsForAPeerThatReconnects) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5));
    node.Bring_Up();
    const std::string guid = Source(0x91);
    raw::CRaw_Socket first;
    ASSERT_TRUE(first.Connect(node.Port()));
    ASSERT_TRUE(first.Shake_Hands(guid));
    const size_t offset = node.Offset();
    ASSERT_EQ(node.Command("finalize_async"), "0");
    first.Close();
    ASSERT_TRUE(node.Saw(R"(DEBUG : Closing ended session id \d+$)", Default_Timeout, offset));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(node.Count("^@@ finalize ", offset), 0u) << "finalisation forgot the peer";
    raw::CRaw_Socket again;
    ASSERT_TRUE(again.Connect(node.Port()));
    ASSERT_TRUE(again.Shake_Hands(guid));
    ASSERT_TRUE(again.Write(Values_Unit(Op_Candidate, 9, {0.25}, guid)));
    ASSERT_TRUE(again.Write(Finalize()));
    EXPECT_TRUE(node.Saw("@@ finalize 0$", Default_Timeout, offset));
    EXPECT_EQ(node.Count("Received a valid candidate of length 1 generation 9 ", offset), 1u);
}

// Without a reconnect the wait is bounded: a peer that dropped and never
// came back holds finalisation for the reconnect window, not for ever.
TEST_F(Recovery, FinalisationWaitForALostPeerIsBounded) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5));
    node.Bring_Up();
    raw::CRaw_Socket link;
    ASSERT_TRUE(link.Connect(node.Port()));
    ASSERT_TRUE(link.Shake_Hands(Source(0xA1)));
    const size_t offset = node.Offset();
    ASSERT_EQ(node.Command("finalize_async"), "0");
    link.Close();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(node.Saw("@@ finalize 0$", 30s, offset));
    std::printf("finalisation returned %lld ms after the peer's connection dropped\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count()));
}

}  // namespace
}  // namespace e2e
