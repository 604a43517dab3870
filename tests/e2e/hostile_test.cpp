// Peers that try to hold, starve or exhaust a node on purpose: each test
// plays one attack with raw sockets against a real node process and checks
// the bound the node keeps against it.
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

}  // namespace
}  // namespace e2e
