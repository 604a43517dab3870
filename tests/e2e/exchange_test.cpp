// Node processes on 127.0.0.1 exchanging candidates and best solutions.
#include <sys/wait.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Values whose bits a faulty encoding would change: signed zero, a
// subnormal, the extremes, an infinity and a NaN with a payload.
std::vector<double> Awkward_Values() {
    // The bits are copied into the double because a numeric conversion of the integer would give a
    // large ordinary number. Copied, they form a quiet NaN whose payload is 0x1234.
    double nan_with_payload;
    const uint64_t bits = 0x7FF8000000001234ull;
    std::memcpy(&nan_with_payload, &bits, sizeof bits);
    return {0.0,
            -0.0,
            1.0 / 3.0,
            5e-324,
            DBL_MAX,
            -std::numeric_limits<double>::infinity(),
            nan_with_payload,
            -1e-300,
            42.0};
}

// The result goes into a regular expression, so it must stay free of special characters. A kind
// other than "cand" gets the best-solution text.
const char* Received_Text(const std::string& kind) {
    return kind == "cand" ? "Received a valid candidate of length"
                          : "Received a valid best solution of length";
}

// The tests share two helpers: Mesh starts and links the nodes, and Expect_Delivery sends one
// payload and empties the receiver again. Expect_Delivery assumes that the receiver holds nothing
// when it is called.
class Exchange : public CE2E_Test {
  protected:
    // Nodes that all list the same ports (each leaves itself out).
    std::vector<CNode*> Mesh(size_t count, int level = 4) {
        // The ports are picked before a node exists, because the options of each node name the
        // ports of the others.
        const auto ports = Free_Ports(count);
        std::vector<CNode*> nodes;
        for (size_t i = 0; i < count; ++i) {
            // Add_Node returns a reference to a heap object, so this pointer stays valid while
            // more nodes are added. The names run "a", "b", "c".
            nodes.push_back(&Add_Node(std::string(1, static_cast<char>('a' + i)),
                                      Node_Options(ports[i], ports, level)));
        }
        // The nodes are started before a link is awaited, since a handshake with a process that is
        // not yet running cannot complete.
        for (CNode* node : nodes) node->Bring_Up();
        // Both directions are awaited, because a node logs the completed handshake against the
        // port its peer listens on. Three nodes make six ordered pairs.
        for (CNode* from : nodes)
            for (CNode* to : nodes)
                if (from != to) {
                    EXPECT_TRUE(Wait_Linked(*from, *to)) << from->Name() << " -> " << to->Name();
                }
        return nodes;
    }

    // Broadcast from `from` and check that `to` hands out exactly one payload
    // with the same bits, generation and source.
    void Expect_Delivery(CNode& from, CNode& to, const std::string& kind, uint64_t generation,
                         const std::vector<double>& values, const std::string& source) {
        SCOPED_TRACE(from.Name() + " -> " + to.Name() + " " + kind);
        // Taken before the command is sent, so an equal log line from an earlier delivery cannot
        // satisfy the wait below.
        const size_t offset = to.Offset();
        // The source argument is left out when it is the sender's own GUID, which also exercises
        // the sender's default source.
        const std::string src_arg = source == from.Guid() ? "" : " " + source;
        ASSERT_EQ(from.Command(kind + " " + std::to_string(generation) + " " + Values_Text(values) +
                               src_arg),
                  "0");
        // The sender's "0" says nothing about the other process, so the receiver's log line is
        // awaited before popping. The GUID is quoted because its braces have a meaning in a
        // regular expression.
        ASSERT_TRUE(to.Saw(std::string(Received_Text(kind)) + " " + std::to_string(values.size()) +
                               " generation " + std::to_string(generation) + " from source GUID " +
                               Quote(source) + "$",
                           Default_Timeout, offset));
        const std::string popped = to.Command("pop_" + kind);
        // The answer holds status, length, generation, source, hash and value bits. For {1.0} at
        // generation 1 it reads "0 1 1", the GUID, the hash and "#3FF0000000000000". Comparing
        // bits rather than numbers tells -0.0 from 0.0 and lets a NaN equal itself.
        EXPECT_EQ(popped, "0 " + std::to_string(values.size()) + " " + std::to_string(generation) +
                              " " + source + " " + Fnv_Text(values) + " " + Values_Text(values));
        // 6 is the status expected once nothing is left to pop.
        EXPECT_EQ(to.Command("pop_" + kind), "6") << "delivered more than once";
        // The queue of the other kind must be empty too, so a caller that leaves an item of that
        // kind in the receiver makes this check fail.
        EXPECT_EQ(to.Command(std::string("pop_") + (kind == "cand" ? "best" : "cand")), "6")
            << "delivered into the wrong queue";
    }
};

TEST_F(Exchange, TwoNodesTradeBothKindsBothWaysBitExact) {
    auto nodes = Mesh(2);
    CNode& a = *nodes[0];
    CNode& b = *nodes[1];
    // Mesh has confirmed the connecting side; this confirms the accepting side. The peer's port is
    // matched as plain digits because an outbound connection does not come from the listening
    // port.
    for (CNode* node : nodes) {
        EXPECT_TRUE(node->Saw(R"(DEBUG : Handshake request \(OK\) from 127\.0\.0\.1 \d+$)"))
            << node->Name();
    }
    // This GUID belongs to neither node, so the receiver must report the source carried in the
    // payload, not the node that sent it.
    const std::string foreign_source = "{0123ABCD-4567-89EF-0011-223344556677}";
    // The generations probe the width of the field: 18446744073709551600 is 2^64 - 16 and does not
    // fit a signed 64-bit number, 4294967296 is 2^32 and would become 0 if cut to 32 bits, and 0
    // is the lower end.
    struct TCase {
        CNode* from;
        CNode* to;
        const char* kind;
        uint64_t generation;
        bool own_source;
    } cases[] = {
        {&a, &b, "cand", 18446744073709551600ull, true},
        {&b, &a, "cand", 0, true},
        {&a, &b, "best", 7, false},
        {&b, &a, "best", 4294967296ull, false},
    };
    for (const auto& c : cases)
        Expect_Delivery(*c.from, *c.to, c.kind, c.generation, Awkward_Values(),
                        c.own_source ? c.from->Guid() : foreign_source);
}

TEST_F(Exchange, ThreeNodesEachReceiveFromBothOthers) {
    auto nodes = Mesh(3);
    // The generation identifies the sender: node 1 sends generation 101 with {1.25, -1.0}. Node 0
    // sends {0.25, -0.0}, so its second value also checks that the sign of zero survives.
    for (size_t i = 0; i < nodes.size(); ++i)
        ASSERT_EQ(nodes[i]->Command(
                      "cand " + std::to_string(100 + i) + " " +
                      Values_Text({static_cast<double>(i) + 0.25, -static_cast<double>(i)})),
                  "0");
    for (size_t i = 0; i < nodes.size(); ++i) {
        CNode& to = *nodes[i];
        // Both arrivals are awaited before the drain, which would otherwise return whatever had
        // come in so far.
        for (size_t j = 0; j < nodes.size(); ++j) {
            if (i == j) continue;
            ASSERT_TRUE(to.Saw("Received a valid candidate of length 2 generation " +
                               std::to_string(100 + j) + " from source GUID " +
                               Quote(nodes[j]->Guid()) + "$"))
                << to.Name() << " from " << nodes[j]->Name();
        }
        const auto lines = to.Command_Lines("drain_cand");
        // Two item lines, one per peer, and the closing line with status 0 and the count 2.
        ASSERT_EQ(lines.size(), 3u) << to.Name();
        EXPECT_EQ(lines.back(), "@@ drain_cand 0 2");
        for (size_t k = 0; k + 1 < lines.size(); ++k) {
            // The order of arrival is not fixed, so the sender is worked out from the line. In "@@
            // item cand 2 101 ..." field 4 is 101, which gives node 1. A generation below 100
            // wraps to a huge index, which the next check catches.
            const size_t j = std::stoul(Field(lines[k], 4)) - 100;
            ASSERT_LT(j, nodes.size());
            EXPECT_NE(j, i) << "own candidate came back";
            const std::vector<double> values{static_cast<double>(j) + 0.25,
                                             -static_cast<double>(j)};
            EXPECT_EQ(lines[k], "@@ item cand 2 " + std::to_string(100 + j) + " " +
                                    nodes[j]->Guid() + " " + Fnv_Text(values) + " " +
                                    Values_Text(values));
        }
        // Every node left itself out of the shared list.
        EXPECT_EQ(to.Count("Established connection to 127\\.0\\.0\\.1 " +
                           std::to_string(to.Port()) + "$"),
                  0u);
    }
}

TEST_F(Exchange, NodeThatLeavesPeerOutStillReceivesFromIt) {
    const auto ports = Free_Ports(2);
    // The link is one-way by configuration: a connects to b, while b has no peer to connect to.
    CNode& a = Add_Node("a", Node_Options(ports[0], {ports[1]}));
    CNode& b = Add_Node("b", Node_Options(ports[1], {}));  // lists nobody
    a.Bring_Up();
    b.Bring_Up();
    ASSERT_TRUE(Wait_Linked(a, b));
    Expect_Delivery(a, b, "cand", 11, {1.5, 2.5}, a.Guid());

    // Both commands must succeed although b has no outbound link to send over.
    ASSERT_EQ(b.Command("cand 12 " + Values_Text({3.5})), "0");
    ASSERT_EQ(b.Command("best 12 " + Values_Text({3.5})), "0");
    // A second delivery over the one link shows both reactors are serving.
    Expect_Delivery(a, b, "best", 13, {4.5}, a.Guid());
    // The first 0 is the status and the second says that nothing is waiting. The delivery above
    // has given a stray payload from b time to show up.
    EXPECT_EQ(a.Command("has_cand"), "0 0");
    EXPECT_EQ(a.Command("has_best"), "0 0");
    EXPECT_EQ(a.Count("Accepted new connection from"), 0u);
    EXPECT_EQ(b.Count("Established connection to"), 0u);
}

TEST_F(Exchange, KilledPeerIsReconnectedAfterRestart) {
    auto nodes = Mesh(2);
    CNode& a = *nodes[0];
    CNode& b = *nodes[1];
    Expect_Delivery(a, b, "cand", 1, {1.0}, a.Guid());
    // Copied now, because Bring_Up replaces the stored GUID with that of the new process.
    const std::string old_guid = b.Guid();

    const size_t offset = a.Offset();
    b.Kill();
    // The restart waits until a has noticed the loss, so the handshake awaited below belongs to a
    // new session.
    ASSERT_TRUE(a.Saw("DEBUG : Restarting an outbound session", Default_Timeout, offset));
    b.Bring_Up();
    EXPECT_NE(b.Guid(), old_guid);
    // The offset rules out the handshake logged before the kill. The next wait needs none, because
    // b's log starts empty with its new run.
    ASSERT_TRUE(Wait_Linked(a, b, offset));
    ASSERT_TRUE(Wait_Linked(b, a));
    Expect_Delivery(a, b, "cand", 2, {2.0, -2.0}, a.Guid());
    Expect_Delivery(b, a, "best", 3, {3.0}, b.Guid());
    Expect_Delivery(b, a, "cand", 4, Awkward_Values(), b.Guid());
}

TEST_F(Exchange, AllNodesFinalizeTogether) {
    auto nodes = Mesh(3);
    ASSERT_EQ(nodes[0]->Command("cand 1 " + Values_Text({1.0})), "0");
    std::vector<size_t> offsets;
    // The command goes to the nodes without waiting in between, since finalising depends on word
    // from the peers and waiting for the first answer could block the rest. The offsets are kept
    // so that the answers can be collected afterwards.
    for (CNode* node : nodes) {
        offsets.push_back(node->Offset());
        node->Send("finalize");
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto lines = nodes[i]->Answer("finalize", offsets[i], 30s);
        ASSERT_FALSE(lines.empty()) << nodes[i]->Name() << " did not return from quorvel_finalize";
        EXPECT_EQ(lines.back(), "@@ finalize 0");
    }
    for (CNode* node : nodes) {
        EXPECT_EQ(node->Command("deinit"), "0") << node->Name();
        // Quit returns a raw wait status, or -1 if the node had to be killed, and -1 fails the
        // check below as well.
        const int status = node->Quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << node->Name() << " status " << status;
    }
}

// A peer killed outright never announces its finalisation; its lost inbound
// connection counts as finished at once, instead of after the minute the
// inactivity sweep would take to retire it.
TEST_F(Exchange, FinalizeReturnsSoonAfterAnInboundPeerIsKilled) {
    auto nodes = Mesh(3);
    CNode& a = *nodes[0];
    CNode& killed = *nodes[1];
    CNode& finishing = *nodes[2];
    const size_t a_offset = a.Offset();
    killed.Kill();
    // Finalising starts after a has seen the loss, so the test covers a connection that was
    // already gone by then.
    ASSERT_TRUE(a.Saw("Connection lost in session", Default_Timeout, a_offset));

    const size_t a_from = a.Offset(), f_from = finishing.Offset();
    a.Send("finalize");
    finishing.Send("finalize");
    for (auto [node, from] : {std::pair{&a, a_from}, std::pair{&finishing, f_from}}) {
        // The 15 s limit lies well below the minute of the inactivity sweep, so a node that relied
        // on the sweep would fail here.
        const auto lines = node->Answer("finalize", from, 15s);
        ASSERT_FALSE(lines.empty()) << node->Name() << " still waits for the killed peer";
        EXPECT_EQ(lines.back(), "@@ finalize 0");
    }
}

// Twenty candidates of the largest size a unit can carry, written back to
// back, each from a source of its own so that the queue keeps them all.
TEST_F(Exchange, BurstOfMaximumSizeCandidatesArrivesWholeAndInOrder) {
    constexpr int Count = 20;
    // With the layout of Values_Unit the payload takes 40 + 8 * 8185 = 65520 bytes, and the 9-byte
    // header brings the unit to 65529.
    constexpr size_t Length = 8185;
    auto nodes = Mesh(2);
    CNode& a = *nodes[0];
    CNode& b = *nodes[1];
    const size_t offset = b.Offset();
    const std::string sent =
        a.Command("cand_n 1 " + std::to_string(Length) + " " + std::to_string(Count), 60s);
    std::vector<double> values(Length);
    for (size_t i = 0; i < Length; ++i) values[i] = static_cast<double>(i) + 0.5;
    ASSERT_EQ(Field(sent, 0), "0");
    // The sender reports the hash of what it sent. Matching it against values built here shows
    // that both sides mean the same sequence 0.5, 1.5, 2.5 and so on.
    ASSERT_EQ(Field(sent, 1), Fnv_Text(values));
    // Waiting for the last generation suffices because arrival in order is checked right after.
    // The blank after the number keeps 20 from matching 200.
    ASSERT_TRUE(
        b.Saw("Received a valid candidate of length 8185 generation " + std::to_string(Count) + " ",
              60s, offset));
    const auto received = b.Matches(
        R"(Received a valid candidate of length (\d+) generation (\d+) from source GUID (\S+)$)",
        offset);
    ASSERT_EQ(received.size(), static_cast<size_t>(Count));
    for (size_t k = 0; k < received.size(); ++k) {
        EXPECT_EQ(received[k][1], std::to_string(Length));
        EXPECT_EQ(received[k][2], std::to_string(k + 1)) << "out of order";
        // The sources count up from the sender's GUID: the third candidate, k = 2 and generation
        // 3, has 2 added to the first group.
        EXPECT_EQ(received[k][3], Offset_Guid(a.Guid(), static_cast<uint32_t>(k)));
    }
    EXPECT_EQ(b.Count("Received packet header indicating a PDU larger than maximum size"), 0u);
    const auto lines = b.Command_Lines("drain_cand");
    ASSERT_EQ(lines.size(), static_cast<size_t>(Count + 1));
    EXPECT_EQ(lines.back(), "@@ drain_cand 0 " + std::to_string(Count));
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        // The drain order is not assumed, so the source is derived from the generation. The check
        // for at least 1 keeps generation - 1 from wrapping.
        const uint64_t generation = std::stoull(Field(lines[k], 4));
        ASSERT_GE(generation, 1u);
        // The expected line ends with the hash, which stands in for the 8185 values.
        EXPECT_EQ(lines[k], "@@ item cand 8185 " + std::to_string(generation) + " " +
                                Offset_Guid(a.Guid(), static_cast<uint32_t>(generation - 1)) + " " +
                                Fnv_Text(values));
    }
    // The session survived the burst.
    Expect_Delivery(a, b, "cand", 99, {9.0}, a.Guid());
}

}  // namespace
}  // namespace e2e
