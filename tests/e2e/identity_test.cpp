// What a peer may claim about itself. The protocol has no authentication:
// any host that reaches the port may open a session. These tests show that a
// stranger, or a hostile listed node, still cannot evict, impersonate or
// silence a legitimate peer: a session's GUID is set once by one handshake,
// a reply counts only where one is awaited, the all-zero GUID is no identity,
// an older operating session keeps its GUID, payloads wait for the
// handshake, and the optional allow-list keeps unlisted addresses out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "raw_wire.h"

namespace e2e {
namespace {

class Identity : public CE2E_Test {
  protected:
    // Shakes hands on `peer` as `guid` with `node`: true when the node
    // answers OK with its own GUID.
    static bool Shake(CNode& node, CRaw_Peer& peer, const std::string& guid) {
        return peer.Write(Handshake(1, guid)) && peer.Read(34) == Reply(0, node.Guid());
    }

    // The node still reads `peer`'s session: a keepalive request is answered
    // (keepalive requests of the node's own may come first).
    static bool Answers(CRaw_Peer& peer, uint32_t sequence,
                        std::chrono::milliseconds timeout = 5s) {
        if (!peer.Write(Keepalive(sequence, false))) return false;
        const TBytes answer = Keepalive(sequence, true);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        TBytes seen;
        while (std::chrono::steady_clock::now() < deadline) {
            const TBytes more = peer.Read(1, 100ms);
            seen.insert(seen.end(), more.begin(), more.end());
            if (std::search(seen.begin(), seen.end(), answer.begin(), answer.end()) != seen.end())
                return true;
        }
        return false;
    }

    // `peer`'s candidate of `generation` reaches `node`'s log.
    static bool Delivers(CNode& node, CRaw_Peer& peer, uint64_t generation,
                         const std::string& source) {
        const size_t offset = node.Offset();
        if (!peer.Write(Values_Unit(Op_Candidate, generation, {0.5}, source))) return false;
        return node.Saw("Received a valid candidate of length 1 generation " +
                            std::to_string(generation) + " from source GUID " + Quote(source) + "$",
                        Default_Timeout, offset);
    }

    // `from` broadcasts a candidate of `generation`; `to` receives it.
    static bool Node_Delivers(CNode& from, CNode& to, uint64_t generation) {
        const size_t offset = to.Offset();
        if (from.Command("cand " + std::to_string(generation) + " 1.5") != "0") return false;
        return to.Saw("Received a valid candidate of length 1 generation " +
                          std::to_string(generation) + " from source GUID " + Quote(from.Guid()) +
                          "$",
                      Default_Timeout, offset);
    }
};

// A stranger that shook hands once cannot take over an operating peer's GUID
// with a second handshake, whichever of the two connected first.
TEST_F(Identity, SecondHandshakeCannotTakeOverAnOperatingPeer) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 5));
    node.Bring_Up();
    const std::string holder_guid = Source(0x11);
    for (const bool holder_first : {true, false}) {
        SCOPED_TRACE(holder_first ? "holder connected first" : "stranger connected first");
        CRaw_Peer holder, stranger;
        const std::string stranger_guid = Source(holder_first ? 0x21 : 0x22);
        if (holder_first) {
            ASSERT_TRUE(holder.Connect(node.Port()));
            ASSERT_TRUE(Shake(node, holder, holder_guid));
        }
        ASSERT_TRUE(stranger.Connect(node.Port()));
        ASSERT_TRUE(Shake(node, stranger, stranger_guid));
        if (!holder_first) {
            ASSERT_TRUE(holder.Connect(node.Port()));
            ASSERT_TRUE(Shake(node, holder, holder_guid));
        }

        const size_t offset = node.Offset();
        ASSERT_TRUE(stranger.Write(Handshake(1, holder_guid)));
        EXPECT_TRUE(node.Saw(
            R"(ERROR : Received a second handshake on session \d+ ; terminating connection$)",
            Default_Timeout, offset));
        EXPECT_FALSE(Answers(stranger, 3, 1s)) << "the stranger's session goes on";
        EXPECT_TRUE(Answers(holder, 4)) << "the holder's session was cut off";
        EXPECT_TRUE(Delivers(node, holder, holder_first ? 1 : 2, holder_guid));
        // The claim was refused before it was made: nothing was superseded.
        EXPECT_EQ(node.Count("Superceding session ID", offset), 0u);
    }
}

// A handshake with the all-zero GUID names no peer: it is refused without a
// reply and ends its session; an operating session goes on.
TEST_F(Identity, HandshakeWithTheAllZeroGuidIsRefused) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Bring_Up();
    CRaw_Peer holder, claimant;
    ASSERT_TRUE(holder.Connect(node.Port()));
    ASSERT_TRUE(Shake(node, holder, Source(0x15)));
    const size_t offset = node.Offset();
    ASSERT_TRUE(claimant.Connect(node.Port()));
    ASSERT_TRUE(claimant.Write(Handshake(1, Zero_Guid)));
    EXPECT_TRUE(node.Saw(
        R"(ERROR : Received a handshake with the all-zero GUID on session \d+ ; terminating connection$)",
        Default_Timeout, offset));
    EXPECT_EQ(node.Count("Handshake request \\(OK\\)", offset), 0u);
    EXPECT_FALSE(Answers(claimant, 8, 1s)) << "the session goes on";
    EXPECT_TRUE(Delivers(node, holder, 1, Source(0x15)));
}

// The issue's attack between two real nodes: the stranger learns A's GUID
// from A's own reply, then claims it on its session to B. A must go on
// delivering to B over its one connection.
TEST_F(Identity, StrangerCannotCutALegitimatePeerOff) {
    const auto ports = Free_Ports(2);
    ASSERT_EQ(ports.size(), 2u);
    CNode& b = Add_Node("B", Node_Options(ports[1], {}, 4));
    CNode& a = Add_Node("A", Node_Options(ports[0], {ports[1]}, 4));
    b.Bring_Up();
    a.Bring_Up();
    ASSERT_TRUE(Wait_Linked(a, b));
    ASSERT_TRUE(Node_Delivers(a, b, 1));

    CRaw_Peer spy, stranger;
    ASSERT_TRUE(spy.Connect(a.Port()));
    ASSERT_TRUE(spy.Write(Handshake(1, Source(0x31))));
    const TBytes reply = spy.Read(34);
    ASSERT_EQ(reply.size(), 34u);
    const std::string learned = Guid_Of(reply.data() + 10);
    ASSERT_EQ(learned, a.Guid());

    ASSERT_TRUE(stranger.Connect(b.Port()));
    ASSERT_TRUE(Shake(b, stranger, Source(0x32)));
    const size_t a_offset = a.Offset();
    ASSERT_TRUE(stranger.Write(Handshake(1, learned)));
    std::this_thread::sleep_for(500ms);  // let a takeover, if any, take hold
    for (uint64_t generation = 2; generation < 7; ++generation)
        EXPECT_TRUE(Node_Delivers(a, b, generation)) << "generation " << generation;
    EXPECT_EQ(a.Count("INFO : Established connection to", a_offset), 0u) << "A had to reconnect";
}

// A reply where none was asked for, or one carrying the all-zero GUID, ends
// the session it came on and nothing else: the node's outbound session to a
// peer that is not up yet survives and links once that peer starts.
TEST_F(Identity, HandshakeReplyCountsOnlyWhereOneIsAwaited) {
    struct TCase {
        const char* name;
        bool from_listed_node;  // else from a stranger's inbound connection
        TBytes unit;
        std::string log;
    };
    // A stranger's first unit must be its handshake request.
    const std::string not_awaited =
        R"(ERROR : Received a PDU before the handshake, terminating connection; opcode: 2$)";
    const std::vector<TCase> cases = {
        {"stranger, all-zero GUID", false, Reply(0, Zero_Guid), not_awaited},
        {"stranger, some GUID", false, Reply(0, Source(0x41)), not_awaited},
        {"listed node, all-zero GUID", true, Reply(0, Zero_Guid),
         R"(ERROR : Received a handshake reply with the all-zero GUID from 127\.0\.0\.1 \d+ ; terminating connection$)"},
        {"listed node, a handshake request instead", true, Handshake(1, Source(0x42)),
         R"(ERROR : Received a PDU before the handshake, terminating connection; opcode: 1$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw::CRaw_Listener listed;  // a listed node that never answers by itself
        ASSERT_NE(listed.Port(), 0);
        const uint16_t late_port = Free_Port();
        CNode& late = Add_Node("late", Node_Options(late_port, {}, 4));
        CNode& node = Add_Node("node", Node_Options(0, {listed.Port(), late_port}, 5));
        node.Bring_Up();
        raw::CRaw_Socket link = listed.Accept();
        ASSERT_TRUE(link.Valid());
        ASSERT_EQ(link.Read(35).size(), 35u)
            << "no handshake request";  // the session is Handshaking

        const size_t offset = node.Offset();
        CRaw_Peer stranger;
        if (c.from_listed_node) {
            ASSERT_TRUE(link.Write(c.unit));
        } else {
            ASSERT_TRUE(stranger.Connect(node.Port()));
            ASSERT_TRUE(stranger.Write(c.unit));
        }
        EXPECT_TRUE(node.Saw(c.log, Default_Timeout, offset));
        if (!c.from_listed_node) {
            EXPECT_FALSE(Answers(stranger, 5, 1s));
        }

        late.Bring_Up();
        EXPECT_TRUE(Wait_Linked(node, late, offset)) << "the session to the late node was erased";
        EXPECT_TRUE(Node_Delivers(node, late, 1));
        node.Quit();
        late.Quit();
    }
}

// A hostile listed node that answers with another listed node's GUID does
// not make the node stop sending to that other node, whatever the order of
// the node list.
TEST_F(Identity, ListedNodeCannotClaimAnotherListedNodesGuid) {
    for (const bool hostile_first : {true, false}) {
        SCOPED_TRACE(hostile_first ? "hostile node listed first" : "hostile node listed last");
        raw::CRaw_Listener hostile;
        ASSERT_NE(hostile.Port(), 0);
        CNode& a = Add_Node(hostile_first ? "A1" : "A2", Node_Options(0, {}, 4));
        a.Bring_Up();
        const std::vector<uint16_t> list = hostile_first
                                               ? std::vector<uint16_t>{hostile.Port(), a.Port()}
                                               : std::vector<uint16_t>{a.Port(), hostile.Port()};
        CNode& b = Add_Node(hostile_first ? "B1" : "B2", Node_Options(0, list, 5));
        b.Bring_Up();
        ASSERT_TRUE(Wait_Linked(b, a));
        ASSERT_TRUE(Node_Delivers(b, a, 1));

        raw::CRaw_Socket link = hostile.Accept();
        ASSERT_TRUE(link.Valid());
        ASSERT_EQ(link.Read(35).size(), 35u);
        const size_t offset = b.Offset();
        ASSERT_TRUE(link.Write(Reply(0, a.Guid())));
        EXPECT_TRUE(b.Saw("WARN : Outbound session \\d+ to 127\\.0\\.0\\.1 " +
                              std::to_string(hostile.Port()) + " answered with GUID " +
                              Quote(a.Guid()) + " of outbound session \\d+ ; keeping both apart$",
                          Default_Timeout, offset));
        EXPECT_TRUE(Node_Delivers(b, a, 2)) << "B stopped sending to A";
        link.Close();  // the hostile node leaves
        EXPECT_TRUE(Node_Delivers(b, a, 3)) << "B stopped sending to A for good";
        b.Quit();
        a.Quit();
    }
}

// Anything but a handshake first ends the connection, unanswered: a
// payload (refused by its length alone), a keepalive request (which would
// be answered), a finalise unit (which would take the connection out of
// the handshake deadline's reach). Payloads after a handshake count.
TEST_F(Identity, AnythingButAHandshakeFirstEndsTheConnection) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Bring_Up();
    struct TCase {
        const char* name;
        TBytes first;
        std::string log;
    };
    const std::vector<TCase> cases = {
        {"candidate", Values_Unit(Op_Candidate, 1, {1.0}, Source(0x51)),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 57$"},
        {"best solution", Values_Unit(Op_Best, 3, {3.0}, Source(0x51)),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 57$"},
        {"header announcing more than a handshake", Header(27, Op_Handshake),
         "ERROR : Received packet header indicating a PDU larger than maximum size: 36$"},
        {"keepalive request", Keepalive(6, false),
         "ERROR : Received a PDU before the handshake, terminating connection; opcode: 5$"},
        {"finalise", Finalize(),
         "ERROR : Received a PDU before the handshake, terminating connection; opcode: 6$"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t offset = node.Offset();
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(peer.Write(c.first));
        EXPECT_TRUE(node.Saw(c.log, Default_Timeout, offset));
        EXPECT_TRUE(peer.Wait_Closed()) << "the connection stayed open";
    }
    EXPECT_EQ(node.Command("has_cand"), "0 0");
    EXPECT_EQ(node.Command("has_best"), "0 0");

    CRaw_Peer late;
    ASSERT_TRUE(late.Connect(node.Port()));
    ASSERT_TRUE(Shake(node, late, Source(0x52)));
    EXPECT_TRUE(Delivers(node, late, 4, Source(0x51)));
    EXPECT_EQ(node.Command("has_cand"), "0 1");
}

// The opcode of an unknown unit reaches the log as a number: a peer cannot
// write a line break or an escape sequence into it.
TEST_F(Identity, UnknownOpcodeIsLoggedAsANumber) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Bring_Up();
    for (const uint8_t opcode : {uint8_t{'\n'}, uint8_t{0x1B}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(opcode));
        CRaw_Peer peer;
        ASSERT_TRUE(peer.Connect(node.Port()));
        ASSERT_TRUE(Shake(node, peer, Source(0x60 + opcode)));
        const size_t offset = node.Offset();
        ASSERT_TRUE(peer.Write(Unit(opcode, {0})));
        EXPECT_TRUE(node.Saw("ERROR : Received unknown opcode, terminating connection; opcode: " +
                                 std::to_string(opcode) + "$",
                             Default_Timeout, offset));
        EXPECT_EQ(node.Log().find('\x1B', offset), std::string::npos);
    }
}

// With the allow-list on, only addresses of the node list may connect; a
// refused connection is closed at once and logged once per address and
// minute. Off, any address may connect. The switch takes the usual
// spellings: one the node did not read as "on" would let everyone in.
TEST_F(Identity, AllowListKeepsUnlistedAddressesOut) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"allow-list=true\n", true}, {"allow-list = True\n", true}, {"allow-list=1\n", true},
        {"allow-list=yes\n", true},  {"allow-list=ON\n", true},     {"", false},
        {"allow-list=off\n", false},
    };
    int run = 0;
    for (const auto& [ini, on] : cases) {
        SCOPED_TRACE(*ini ? ini : "no allow-list key");
        raw::CRaw_Listener listed;  // lists 127.0.0.1
        CNode& node =
            Add_Node("node" + std::to_string(++run), Node_Options(0, {listed.Port()}, 4, ini));
        node.Bring_Up();
        const size_t offset = node.Offset();
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
                CRaw_Peer stranger;
                ASSERT_TRUE(stranger.Connect(node.Port(), from));
                if (on) {
                    EXPECT_TRUE(stranger.Wait_Closed(5s)) << from << " was not refused";
                } else {
                    EXPECT_TRUE(Shake(node, stranger, Source(0x70 + attempt))) << from;
                }
            }
        }
        for (const char* from : {"127\\.0\\.0\\.2", "127\\.0\\.0\\.3"}) {
            EXPECT_EQ(
                node.Count(std::string("Refused connection from address not in the node list: ") +
                               from + "$",
                           offset),
                on ? 1u : 0u);
            EXPECT_EQ(node.Count(std::string("Accepted new connection from ") + from + " ", offset),
                      on ? 0u : 3u);
        }
        CRaw_Peer listed_peer;
        ASSERT_TRUE(listed_peer.Connect(node.Port(), "127.0.0.1"));
        EXPECT_TRUE(Shake(node, listed_peer, Source(0x7F))) << "a listed address was refused";
        node.Quit();
    }
}

// A value of the allow-list that is no switch is not guessed: the init
// fails with an Error, and the node never listens.
TEST_F(Identity, UnreadableAllowListFailsTheInit) {
    raw::CRaw_Listener listed;
    CNode& node = Add_Node("node", Node_Options(0, {listed.Port()}, 4, "allow-list = ture\n"));
    node.Spawn();
    EXPECT_EQ(node.Command("init 4"), "4");
    EXPECT_TRUE(
        node.Saw("ERROR : Option 'allow-list' must be true or false \\(yes/no, on/off, "
                 "1/0\\), refusing to initialize: ture$"));
    EXPECT_EQ(node.Command("start"), "3") << "the node started without its allow-list";
    CRaw_Peer stranger;
    EXPECT_FALSE(stranger.Connect(node.Port(), "127.0.0.2"));
}

}  // namespace
}  // namespace e2e
