// Peers that try to hold, starve or exhaust a node on purpose: each test
// plays one attack with raw sockets against a real node process and checks
// the bound the node keeps against it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class Hostile : public CE2E_Test {
  protected:
    CNode& Node(std::string extra_ini = "", int level = 5) {
        CNode& node = Add_Node("node", Node_Options(0, {}, level, std::move(extra_ini)));
        node.Bring_Up();
        EXPECT_FALSE(node.Guid().empty());
        return node;
    }

    // Shakes hands as `guid`; true once the node answered OK.
    static bool Shake_Hands_Quietly(CNode& node, CRaw_Peer& peer, const std::string& guid) {
        return peer.Write(Handshake(1, guid)) &&
               peer.Read(Reply(0, node.Guid()).size()) == Reply(0, node.Guid());
    }

    // Shakes hands as `guid`; true once the node answered OK and put the
    // session into operation.
    static bool Shake_Hands(CNode& node, CRaw_Peer& peer, const std::string& guid) {
        const size_t offset = node.Offset();
        if (!peer.Write(Handshake(1, guid))) return false;
        const TBytes expected = Reply(0, node.Guid());
        return peer.Read(expected.size()) == expected &&
               node.Saw(R"(Setting inbound session \d+ state to <operating>$)", Default_Timeout,
                        offset);
    }
};

// Drains a queue of the node; returns the "item ..." lines.
std::vector<std::string> Drain(CNode& node, const std::string& kind) {
    auto lines = node.Command_Lines("drain_" + kind, 60s);
    if (!lines.empty()) lines.pop_back();
    return lines;
}

size_t Count_Of(const std::vector<std::string>& items, const std::string& source) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(), [&](const auto& item) {
        return item.find(source) != std::string::npos;
    }));
}

// A peer inventing a fresh source GUID for every unit, on one connection,
// while a legitimate peer sends on another: the flood pushes out only its
// own payloads, never the other connection's, and pops serve both
// connections in turn.
TEST_F(Hostile, ASourceFloodEvictsOnlyItsOwnPayloads) {
    CNode& node = Node("", 3);
    const std::string legitimate_source = Source(0x1E6);
    CRaw_Peer legitimate;
    ASSERT_TRUE(legitimate.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, legitimate, Source(0x1E7)));
    CRaw_Peer flood;
    ASSERT_TRUE(flood.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, flood, Source(0xF10)));
    for (const uint8_t opcode : {Op_Candidate, Op_Best}) {
        TBytes mine;
        for (uint64_t generation = 1; generation <= 5; ++generation)
            mine = Concat({mine, Values_Unit(opcode, generation, {1.5}, legitimate_source)});
        ASSERT_TRUE(legitimate.Write(Concat({mine, Keepalive(1, false)})));
        ASSERT_EQ(legitimate.Read(Keepalive(1, true).size()), Keepalive(1, true));
        // Four times the queue's bound of sources.
        TBytes burst;
        for (int k = 0; k < 4096; ++k)
            burst = Concat({burst, Values_Unit(opcode, 7, {2.5}, Source(0x40000 + k))});
        ASSERT_TRUE(flood.Write(Concat({burst, Keepalive(2, false)})));
        ASSERT_EQ(flood.Read(Keepalive(2, true).size(), 60s), Keepalive(2, true));
    }
    for (const std::string kind : {"cand", "best"}) {
        SCOPED_TRACE(kind);
        // The first ten pops: the two connections take turns.
        std::vector<std::string> first;
        for (int k = 0; k < 10; ++k) first.push_back(node.Command("pop_" + kind));
        EXPECT_EQ(Count_Of(first, legitimate_source), 5u)
            << "the connection with one source did not get every other turn";
        const auto rest = Drain(node, kind);
        EXPECT_EQ(Count_Of(rest, legitimate_source), 0u);
        EXPECT_LE(rest.size(), 256u) << "one connection kept more than its share of sources";
    }
}

// Maximum-size payloads under many sources: each queue keeps what fits in
// its byte budget ("queue-budget-mb"), whatever was sent.
TEST_F(Hostile, QueuesKeepWithinTheirByteBudget) {
    CNode& node = Node("queue-budget-mb = 2\n", 3);
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands_Quietly(node, peer, Source(0xF11)));
    const std::vector<double> values(8185, 0.75);  // the largest a unit carries
    for (const uint8_t opcode : {Op_Candidate, Op_Best}) {
        for (int k = 0; k < 200; ++k) {
            ASSERT_TRUE(peer.Write(Values_Unit(opcode, static_cast<uint64_t>(k % 10), values,
                                               Source(0x50000 + k / 10))));
        }
    }
    ASSERT_TRUE(peer.Write(Keepalive(3, false)));
    ASSERT_EQ(peer.Read(Keepalive(3, true).size(), 60s), Keepalive(3, true));
    // 2 MiB hold 31 such payloads; 200 were sent to each queue.
    for (const std::string kind : {"cand", "best"}) {
        const auto items = Drain(node, kind);
        EXPECT_GE(items.size(), 20u) << kind;
        EXPECT_LE(items.size(), 32u) << kind << ": more than the budget holds";
    }
}

// A peer that stays connected without finalising (as one still optimising
// would) holds quorvel_finalize forever; the bounded form gives up on it,
// and still returns as soon as the peer does finalise.
TEST_F(Hostile, BoundedFinalizeGivesUpOnAPeerThatNeverFinalizes) {
    CNode& node = Node();
    CRaw_Peer peer;
    ASSERT_TRUE(peer.Connect(node.Port()));
    ASSERT_TRUE(Shake_Hands(node, peer, Source(0x51)));

    EXPECT_EQ(node.Command("finalize_for 300"), "6");
    ASSERT_TRUE(peer.Write(Keepalive(1, false)));
    EXPECT_EQ(node.Command("finalize_for 0"), "6");

    ASSERT_TRUE(peer.Write(Finalize()));
    // Generous: the peer's finalize unit has to be read first.
    EXPECT_EQ(node.Command("finalize_for 60000", 90s), "0");
    EXPECT_EQ(node.Command("finalize"), "0");
}

// The header forbids overlapping quorvel_init and quorvel_deinit, but a
// program that overlaps them must get result codes, not a crash: an init
// that logs through the logger a deinit is freeing, or a deinit that
// tears down what an init is building.
TEST_F(Hostile, OverlappingInitAndDeinitNeverCrash) {
    CNode& node = Add_Node("node", Node_Options(0, {}, 4));
    node.Spawn();
    const std::string answer = node.Command("init_race 1000 4", 60s);
    EXPECT_EQ(Field(answer, 0), "0")
        << "inits and deinits that succeeded do not pair up: " << answer;
    EXPECT_EQ(Death_Of(node.Pid()), "");
    // Still usable afterwards.
    EXPECT_EQ(node.Command("init 4"), "0");
    EXPECT_EQ(node.Command("start"), "0");
}

}  // namespace
}  // namespace e2e
